"""The settings view of the real window on the real engine it starts from the build tree, on the
case's private session bus: a switch worked in the window reaches the engine's property and the
files it keeps, and a property set from outside the window reaches the switch."""

import configparser
import os
import shlex
import subprocess

from .accessibility import AccessibleWindow, a11y_bus
from .session import check, close_window, wait_for

ENGINE = ("app.orvalo.Presence.Engine", "/app/orvalo/Presence/Engine",
          "app.orvalo.Presence.Engine")
APP_ID = "app.orvalo.Presence"


def engine_property(session, name):
    """The engine's property as gdbus prints it: "true" or "false"."""
    result = session.run(["gdbus", "call", "--session", "--dest", ENGINE[0], "--object-path",
                          ENGINE[1], "--method", "org.freedesktop.DBus.Properties.Get", ENGINE[2],
                          name], 30)
    check(result.returncode == 0, f"reading {name} failed: {result.stderr.strip()}")
    # (<true>,)
    return result.stdout.strip().removeprefix("(<").removesuffix(">,)")


def set_engine_property(session, name, value):
    """Sets the property as a script or the desktop would, past the window."""
    result = session.run(["gdbus", "call", "--session", "--dest", ENGINE[0], "--object-path",
                          ENGINE[1], "--method", "org.freedesktop.DBus.Properties.Set", ENGINE[2],
                          name, f"<{value}>"], 30)
    check(result.returncode == 0, f"setting {name} failed: {result.stderr.strip()}")


def settings_file_says(session, key):
    """The key's value in the engine's settings file, or None where the file or key is missing."""
    path = os.path.join(session.env["XDG_CONFIG_HOME"], APP_ID, "settings.ini")
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    if not parser.read(path):
        return None
    return parser.get("Presence", key, fallback=None)


def login_entry(session):
    return os.path.join(session.env["XDG_CONFIG_HOME"], "autostart", f"{APP_ID}.desktop")


def check_login_entry(session, engine):
    """The login entry exists, passes the desktop's validator and runs the engine that wrote it,
    the build tree's own."""
    path = login_entry(session)
    check(os.path.exists(path), "no login entry")
    valid = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True,
                           timeout=30)
    check(valid.returncode == 0, f"the login entry is not valid: {valid.stdout}{valid.stderr}")
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(path)
    command = shlex.split(parser.get("Desktop Entry", "Exec"))
    check(command[0] == engine, f"the login entry runs {command}, not the build tree's {engine}")


def engine_running(session):
    result = session.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                          "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.NameHasOwner", ENGINE[0]], 30)
    check(result.returncode == 0, f"asking the bus failed: {result.stderr.strip()}")
    return result.stdout.strip() == "(true,)"


class SettingsView:
    """The view's switches as a screen reader finds them, worked by the keyboard or the pointer."""

    def __init__(self, session, tree, wid):
        self.session, self.tree, self.wid = session, tree, wid

    def switch(self, name):
        return self.tree.find("toggle button", name)

    def reads_on(self, name):
        # The view draws a switch again as each answer comes in, so it is looked up each time,
        # and one replaced while it was read is read again.
        try:
            return self.tree.reads(self.switch(name))["checked"]
        except self.tree.GLib.Error:
            return None

    def enabled(self, name):
        try:
            return self.switch(name).getState().contains(self.tree.pyatspi.STATE_ENABLED)
        except self.tree.GLib.Error:
            return False

    def focused(self):
        try:
            return self.tree.focused()
        except self.tree.GLib.Error:
            return None  # a node the page replaced while the walk read it

    def wait_reads(self, name, on, why):
        wait_for(lambda: self.reads_on(name) is on, 30,
                 f"{name!r} to read {'on' if on else 'off'} {why}")

    def focus_by_tab(self, role, name, key="Tab"):
        """Moves the focus with Tab (or shift+Tab) until it reaches the control; the way stays
        inside the page, since leaving it moves the focus out of what the reader sees."""
        self.session.x("xdotool", "windowfocus", "--sync", self.wid)
        for _ in range(12):
            now = self.focused()
            if now == (role, name):
                return
            self.session.x("xdotool", "key", key)
            # One Tab at a time: the next goes once this one moved the focus.
            wait_for(lambda: self.focused() not in (now, None), 10,
                     f"Tab to move the focus from {now}")
        check(False, f"Tab never reached {role} {name!r}")

    def click(self, name):
        box = self.switch(name).queryComponent().getExtents(self.tree.pyatspi.DESKTOP_COORDS)
        self.session.x("xdotool", "mousemove", "--sync", str(box.x + box.width // 2),
                       str(box.y + box.height // 2), "click", "1")


KEEP_RUNNING = "Keep Discord updated after I close this window"
START_AT_LOGIN = "Start at login"


def case_settings_engine(session, args):
    """The real window and its engine: the settings view opened from the keyboard; Keep Discord
    updated turned on with a click and Start at login with the keyboard, each reaching the
    engine's property and its file; the properties then set from outside, and the open view's
    switches follow; a login entry the desktop hid reads off when the view opens again."""
    session.start_display()
    session.private_activation()
    session.env.pop("NO_AT_BRIDGE", None)
    a11y_bus(session)
    tree = AccessibleWindow()
    program = session.spawn([args.app])
    wid = session.window()
    view = SettingsView(session, tree, wid)
    engine = os.path.join(os.path.dirname(os.path.realpath(args.app)), "orvalo-presence-engine")

    tree.find("push button", "Settings")  # the page is up
    view.focus_by_tab("push button", "Settings")
    session.x("xdotool", "key", "Return")
    wait_for(lambda: view.focused() == ("push button", "Back"), 30, "the settings view to open")
    for name in (KEEP_RUNNING, START_AT_LOGIN):
        # Enabled once the engine's record is in; both off on a fresh account.
        wait_for(lambda: view.enabled(name), 30, f"{name!r} to take input")
        view.wait_reads(name, False, "on a fresh account")
    check(engine_property(session, "KeepRunning") == "false", "KeepRunning starts true")
    check(engine_property(session, "StartAtLogin") == "false", "StartAtLogin starts true")
    check(not os.path.exists(login_entry(session)), "a login entry exists before any was asked")

    view.click(KEEP_RUNNING)
    view.wait_reads(KEEP_RUNNING, True, "after the click")
    check(engine_property(session, "KeepRunning") == "true",
          "the engine's KeepRunning is still false after the switch turned on")
    check(settings_file_says(session, "KeepRunning") == "true",
          f"settings.ini says KeepRunning={settings_file_says(session, 'KeepRunning')}")

    # The click left the focus on the switch; Start at login comes just before it.
    wait_for(lambda: view.focused() == ("toggle button", KEEP_RUNNING), 30,
             "the focus to stay on the switch clicked")
    view.focus_by_tab("toggle button", START_AT_LOGIN, "shift+Tab")
    session.x("xdotool", "key", "space")
    view.wait_reads(START_AT_LOGIN, True, "after the space key")
    check(engine_property(session, "StartAtLogin") == "true",
          "the engine's StartAtLogin is still false after the switch turned on")
    check_login_entry(session, engine)
    check(settings_file_says(session, "StartAtLogin") == "true",
          f"settings.ini says StartAtLogin={settings_file_says(session, 'StartAtLogin')}")

    # Set from outside, as a script would: the open view follows, both ways.
    for prop, switch, on in (("KeepRunning", KEEP_RUNNING, False),
                             ("StartAtLogin", START_AT_LOGIN, False),
                             ("StartAtLogin", START_AT_LOGIN, True)):
        word = "true" if on else "false"
        set_engine_property(session, prop, word)
        view.wait_reads(switch, on, f"after {prop} was set {word} from outside")
        kept = settings_file_says(session, prop)
        check(kept == word, f"settings.ini says {prop}={kept} after it was set {word}")
        if prop == "StartAtLogin" and on:
            check_login_entry(session, engine)
        elif prop == "StartAtLogin":
            check(not os.path.exists(login_entry(session)),
                  "the login entry stayed after StartAtLogin was set false")

    # The desktop's own tools switch the entry off behind the engine's back: the view, opened
    # again, shows it off.
    with open(login_entry(session), "a") as entry:
        entry.write("Hidden=true\n")
    session.x("xdotool", "key", "Escape")
    wait_for(lambda: view.focused() == ("push button", "Settings"), 30, "the view to close")
    session.x("xdotool", "key", "Return")
    wait_for(lambda: view.focused() == ("push button", "Back"), 30, "the view to open again")
    view.wait_reads(START_AT_LOGIN, False, "once the desktop hid the login entry")
    check(engine_property(session, "StartAtLogin") == "false",
          "the engine's StartAtLogin reads true for a hidden login entry")

    # Keep-running is off: closing the window ends the engine too.
    close_window(session, wid)
    check(program.wait(timeout=30) == 0, "the window did not end with status 0")
    wait_for(lambda: not engine_running(session), 30, "the engine to end with its window")
