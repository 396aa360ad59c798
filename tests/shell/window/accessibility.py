"""The window through a screen reader's eyes, over a private AT-SPI bus."""

import os
import subprocess

from .servers import ui_server
from .session import check, Failure, pixel, wait_for

AT_SPI_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
FOCUS_RING = (0x58, 0x65, 0xF2)  # the page's Discord accent


def near_colour(colour, expected):
    """Within one step per channel: the ring is blended at its edges and over the panels."""
    return all(abs(a - b) <= 1 for a, b in zip(colour, expected))


# What a screen reader must find on each screen: role, name, and what it reads there (the checked
# state of a switch, the text of the live region, the value of the progress bar). AT-SPI here has
# no switch role: WebKitGTK shows a switch as a checkable toggle button whose ARIA role says
# "switch", which is how screen readers tell the two apart.
A11Y_SCREENS = {
    "link": [
        ("push button", "Now Playing", None),
        ("push button", "Discord card", None),
        ("push button", "Private listening", None),
        ("push button", "Settings", None),
        ("toggle button", "Discord presence", {"checked": True, "xml-roles": "switch"}),
        ("push button", "Connect Discord", None),
        ("status bar", "", {"live": "polite", "text":
                            "Discord not connected. Connect your Discord account to publish Rich Presence."}),
    ],
    "player": [
        ("push button", "Now Playing", None),
        ("push button", "Discord card", None),
        ("push button", "Private listening", None),
        ("push button", "Settings", None),
        ("toggle button", "Discord presence", {"checked": True, "xml-roles": "switch"}),
        ("heading", "Night Drive", None),
        ("progress bar", "Track progress", {"value": {"now": 61.0, "max": 200.0, "text": "1:01 of 3:20"}}),
        ("toggle button", "High-quality audio", {"checked": False, "xml-roles": "switch"}),
        ("push button", "Unlink", None),
        ("status bar", "", {"live": "polite", "text": "Live on Discord. This track is live on your "
                            "Discord profile. Night Drive by Lumen Park, paused at 1:01 of 3:20."}),
    ],
}

# The accessible action on a control, and what follows: the command the harness logged, the
# control's checked state afterwards, and the live region's text afterwards.
A11Y_ACTIONS = {
    "link": [
        ("toggle button", "Discord presence", "set_presence_enabled", False,
         "Presence off. Discord presence is off."),
    ],
    "player": [
        ("toggle button", "High-quality audio", "get_audio_ticket", True, None),
        ("push button", "Unlink", "unlink_presence", None,
         "Discord not connected. Connect your Discord account to publish Rich Presence."),
    ],
}


class AccessibleWindow:
    """The window's accessibility tree as a screen reader reads it."""

    def __init__(self):
        # Debian's python3-pyatspi; imported only here, once the private accessibility bus runs,
        # because the import connects to it.
        import pyatspi
        from gi.repository import GLib
        self.pyatspi = pyatspi
        self.GLib = GLib

    def _walk(self, node):
        yield node
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                yield from self._walk(child)

    def _document(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for app in (desktop.getChildAtIndex(i) for i in range(desktop.childCount)):
            if app is None:
                continue
            for node in self._walk(app):
                if node.getRoleName() == "document web" and node.name == "Orvalo Presence":
                    return node
        return None

    def find(self, role, name, timeout=60):
        def search():
            try:
                document = self._document()
                if document is None:
                    return None
                for node in self._walk(document):
                    if node.getRoleName() == role and node.name == name:
                        return node
            except self.GLib.Error:
                pass  # a node the page replaced while the walk read it: look again
            return None
        return wait_for(search, timeout, f"a {role} named {name!r} in the accessibility tree")

    def focused(self):
        """The innermost node holding the keyboard focus, as (role, name)."""
        document = self._document()
        found = None
        for node in self._walk(document) if document is not None else ():
            if node.getState().contains(self.pyatspi.STATE_FOCUSED):
                found = (node.getRoleName(), node.name)
        return found

    def roles(self):
        document = self._document()
        return [] if document is None else [
            f"{n.getRoleName()} {n.name!r}" for n in self._walk(document)]

    def reads(self, node):
        """What the checks compare: checked state, live politeness, text, value text."""
        node.clearCache()
        out = {"checked": node.getState().contains(self.pyatspi.STATE_CHECKED)}
        attributes = dict(a.split(":", 1) for a in node.getAttributes())
        out["live"] = attributes.get("live")
        out["xml-roles"] = attributes.get("xml-roles")
        try:
            out["text"] = node.queryText().getText(0, -1)
        except NotImplementedError:
            out["text"] = None
        try:
            value = node.queryValue()
            # WebKitGTK hands the words of the value over as an attribute, where screen readers
            # look for them; the Value interface carries the numbers.
            out["value"] = {"now": value.currentValue, "max": value.maximumValue,
                            "text": attributes.get("valuetext")}
        except NotImplementedError:
            out["value"] = None
        out["focusable"] = node.getState().contains(self.pyatspi.STATE_FOCUSABLE)
        return out

    def act(self, node):
        action = node.queryAction()
        check(action.nActions >= 1, f"{node.getRoleName()} {node.name!r} has no action")
        check(action.doAction(0), f"the action on {node.name!r} was refused")


def a11y_bus(session):
    """A private accessibility bus for this session, started before anything asks for one (the
    system's activation would start it with the runner's HOME and share it across sessions)."""
    session.spawn([AT_SPI_BUS_LAUNCHER, "--launch-immediately"])
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def owned():
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner",
                              GLib.Variant("(s)", ("org.a11y.Bus",)), None,
                              Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]
    wait_for(owned, 30, "the accessibility bus")


def check_screen(session, tree, screen, wid):
    controls = A11Y_SCREENS[screen]
    for role, name, expected in controls:
        node = tree.find(role, name)
        reads = tree.reads(node)
        print(f"{screen}: {role} {name!r} reads {reads}")
        for key, value in (expected or {}).items():
            # The live region and the states follow the page's polls: wait for them to settle.
            wait_for(lambda: tree.reads(node)[key] == value, 30,
                     f"{role} {name!r} to read {key} {value!r} (reads {tree.reads(node)})")
        if role in ("push button", "toggle button"):
            check(reads["focusable"], f"{role} {name!r} cannot take the keyboard focus")
    # Tab from the keyboard walks the controls in the order the table lists them, which is the
    # order they are drawn in, and the focused one wears the accent ring: the pixel just left of
    # it, halfway down, is the accent's colour.
    session.x("xdotool", "windowfocus", "--sync", wid)
    shot = os.path.join(session.root, "focus.png")
    for role, name, _ in controls:
        if role in ("push button", "toggle button"):
            session.x("xdotool", "key", "Tab")
            wait_for(lambda: tree.focused() == (role, name), 30,
                     f"Tab to reach {role} {name!r}")
            box = tree.find(role, name).queryComponent().getExtents(tree.pyatspi.DESKTOP_COORDS)
            at = (box.x - 3, box.y + box.height // 2)

            def ring():
                subprocess.run(["import", "-window", "root", shot], env=session.env, check=True,
                               timeout=60)
                return near_colour(pixel(shot, *at), FOCUS_RING)
            wait_for(ring, 30, f"the focus ring of {name!r} at {at}")
    for role, name, command, checked, announced in A11Y_ACTIONS[screen]:
        before = sum(1 for e in session.log() if e.get("command") == command)
        node = tree.find(role, name)
        tree.act(node)
        wait_for(lambda: sum(1 for e in session.log() if e.get("command") == command) > before,
                 30, f"the page to call {command} after the action on {name!r}")
        if checked is not None:
            wait_for(lambda: tree.reads(node)["checked"] == checked, 30,
                     f"{name!r} to read checked {checked}")
        if announced is not None:
            region = tree.find("status bar", "")
            wait_for(lambda: tree.reads(region)["text"] == announced, 30,
                     f"the live region to read {announced!r} (reads {tree.reads(region)['text']!r})")


# The settings view as a screen reader meets it: each control by role and name, each switch with
# the line that describes it.
A11Y_SETTINGS = [
    ("push button", "Back", None),
    ("toggle button", "Start at login",
     "Keeps Discord showing your track from the moment you log in, without opening this window."),
    ("toggle button", "Keep Discord updated after I close this window",
     "Closing the window leaves your track on Discord. High-quality audio plays only while the "
     "window is open."),
    ("push button", "Quit Orvalo Presence", "Stops updating Discord and clears your track from it."),
]


def check_settings_view(session, tree):
    """Opens the settings from the toolbar through its accessible action, reads every control,
    works Start at login, and goes back, with the focus where the user left."""
    def logged(command):
        return sum(1 for e in session.log() if e.get("command") == command)

    def act_on_leaving(name):
        # Settings and Back hide themselves as they act, so the answer to the action may find
        # the object gone; whether it acted is seen in what follows.
        try:
            tree.act(tree.find("push button", name))
        except tree.GLib.Error as error:
            print(f"settings: the answer to the action on {name!r} was lost: {error}")

    act_on_leaving("Settings")
    wait_for(lambda: logged("presence_settings") > 0, 30, "the page to ask for the settings")
    wait_for(lambda: tree.focused() == ("push button", "Back"), 30, "the focus to move to Back")
    # The switches are drawn again once the engine's answer is in (keep-running on): the
    # accessible objects read before that may be gone.
    wait_for(lambda: tree.reads(tree.find("toggle button", A11Y_SETTINGS[2][1]))["checked"], 30,
             "the settings to arrive")
    for role, name, description in A11Y_SETTINGS:
        node = tree.find(role, name)
        reads = tree.reads(node)
        print(f"settings: {role} {name!r} reads {reads}, described as {node.description!r}")
        check(reads["focusable"], f"{role} {name!r} cannot take the keyboard focus")
        if role == "toggle button":
            check(reads["xml-roles"] == "switch", f"{name!r} is not read as a switch")
        if description is not None:
            check(node.description == description, f"{name!r} is described as {node.description!r}")
    start = tree.find("toggle button", "Start at login")
    check(tree.reads(start)["checked"] is False, "Start at login reads on before it was worked")
    tree.act(start)
    wait_for(lambda: logged("set_presence_setting") > 0, 30, "the page to change Start at login")
    wait_for(lambda: tree.reads(tree.find("toggle button", "Start at login"))["checked"] is True, 30,
             "Start at login to read on")
    act_on_leaving("Back")
    wait_for(lambda: tree.focused() == ("push button", "Settings"), 30,
             "the focus to come back to Settings")


def case_accessible(session, args):
    """A screen reader's view of the real window: each control by role and name, Tab through
    them with the focus ring drawn, the switches and Unlink worked through their accessible
    actions, the status sentence read from the live region."""
    session.start_display()
    session.env.pop("NO_AT_BRIDGE", None)
    a11y_bus(session)
    tree = AccessibleWindow()
    pages = ui_server("player-bridge.js")
    try:
        for screen, extra in (("link", {}), ("player", {
                "ORVALO_HARNESS_PAGE_URL": f"http://127.0.0.1:{pages.port}/index.html"})):
            harness = session.spawn([args.harness, "ui"], extra)
            wid = session.window()
            try:
                check_screen(session, tree, screen, wid)
                if screen == "player":
                    check_settings_view(session, tree)
            except Failure:
                print(f"{screen}: the tree holds", *tree.roles(), sep="\n  ")
                raise
            session.end_harness(harness, screen)
    finally:
        pages.stop()
