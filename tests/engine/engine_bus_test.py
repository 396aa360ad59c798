#!/usr/bin/env python3
"""The engine process on a private session bus (run inside tests/support/private-session), without
any display, beside an empty keyring: its name, properties, sentences and signals, one engine per session, Quit,
the end of an engine started for a window when that window's name goes, even by SIGKILL, and the
user's settings as writable properties, with keep-running keeping the engine past its window.

With the program itself (APP, in builds that have the window), also its --private verb.

usage: engine_bus_test.py ENGINE APP_ID CLIENT_ID [APP]"""

import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "app.orvalo.Presence.Engine"
PATH = "/app/orvalo/Presence/Engine"
IFACE = "app.orvalo.Presence.Engine"
FAILED = "app.orvalo.Presence.Engine.Error.Failed"

ENGINE, APP_ID, CLIENT_ID = sys.argv[1:4]
APP = sys.argv[4] if len(sys.argv) > 4 else None
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
failures = []


def check(condition, what):
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        failures.append(what)


def owner_pid(name):
    try:
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                              GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE, -1, None)
        return reply.unpack()[0]
    except GLib.Error:
        return None


def wait_until(predicate, seconds, what):
    """Runs the main context while waiting, so that signals are delivered."""
    deadline = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)
    raise SystemExit(f"FAIL: {what} within {seconds} s")


def call(method, args=None):
    """The method's one result, or the error's (name, sentence)."""
    try:
        reply = bus.call_sync(NAME, PATH, IFACE, method, args, None,
                              Gio.DBusCallFlags.NO_AUTO_START, 30000, None)
        return ("ok", reply.unpack()[0] if reply.n_children() else None)
    except GLib.Error as error:
        remote = Gio.DBusError.get_remote_error(error)
        prefix = f"GDBus.Error:{remote}: "
        message = error.message
        return (remote, message[len(prefix):] if message.startswith(prefix) else message)


def prop(name):
    reply = bus.call_sync(NAME, PATH, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (IFACE, name)), None,
                          Gio.DBusCallFlags.NO_AUTO_START, -1, None)
    return reply.unpack()[0]


def start_engine(*flags):
    return subprocess.Popen([ENGINE, *flags], env=ENV, stdin=subprocess.DEVNULL)


# How long the test waits for anything the engine does (to start, answer, end): only a bound on
# what never comes, since a sanitized engine on a busy machine takes seconds just to start.
WITHIN = 60


def ending(engine, limit=WITHIN):
    """The engine's exit status and the seconds it took to end, or None (then it is killed)."""
    began = time.monotonic()
    try:
        status = engine.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        engine.kill()
        engine.wait()
        status = None
    return status, time.monotonic() - began


# Below the session's private home, which goes with the session.
home = tempfile.mkdtemp(prefix="engine-", dir=os.environ["HOME"])
ENV = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
ENV.update(HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
           XDG_CACHE_HOME=f"{home}/cache", XDG_STATE_HOME=f"{home}/state", PATH="/usr/bin:/bin")

# --- the engine alone, without a display
engine = start_engine()
wait_until(lambda: owner_pid(NAME) == engine.pid, WITHIN, "the engine owns its name")
check(True, "the engine without a display owns its name")

# The saved link is read first (a keyring may ask to be unlocked); with none, the engine asks for one.
wait_until(lambda: prop("State") == "needsDiscordToken", WITHIN, "the engine to finish reading the saved link")
status = json.loads(prop("Status"))
check(prop("State") == "needsDiscordToken" and status["state"] == "needsDiscordToken",
      f"State and Status agree on the first status: {status}")
check(call("PresenceStatus") == ("ok", prop("Status")), "PresenceStatus answers the Status property")
check(prop("NowPlaying") == "" and prop("Enabled") is True and prop("Paired") is False,
      "NowPlaying empty, Enabled, not Paired")

# The preview's record: nothing sent to Discord yet, and the card in its usual form.
check(call("PresenceCard") == ("ok", '{"activity":null,"held":false,"memberListShows":"orvalo","keptOff":null,"refused":null}'),
      f"PresenceCard answers the card's record: {call('PresenceCard')}")


def set_prop(name, value, signature="s"):
    try:
        bus.call_sync(NAME, PATH, "org.freedesktop.DBus.Properties", "Set",
                      GLib.Variant("(ssv)", (IFACE, name, GLib.Variant(signature, value))), None,
                      Gio.DBusCallFlags.NO_AUTO_START, 30000, None)
        return ("ok", None)
    except GLib.Error as error:
        remote = Gio.DBusError.get_remote_error(error)
        prefix = f"GDBus.Error:{remote}: "
        return (remote, error.message[len(prefix):] if error.message.startswith(prefix) else error.message)


# The card's two choices: checked, saved to the settings file, and in force at once.
SETTINGS = f"{home}/config/{APP_ID}/settings.ini"
check((prop("MemberListShows"), prop("WhenPaused")) == ("orvalo", "keep"),
      "without a settings file the card's choices are the defaults")
for name, bad, sentence in (
        ("MemberListShows", "Artist", "The setting \u201cmemberListShows\u201d takes orvalo, artist or title."),
        ("MemberListShows", "", "The setting \u201cmemberListShows\u201d takes orvalo, artist or title."),
        ("WhenPaused", "clear", "The setting \u201cwhenPaused\u201d takes keep or clear-after-5-min.")):
    answer = set_prop(name, bad)
    check(answer == (FAILED, sentence), f"{name}={bad!r} is refused with a sentence: {answer}")
check((prop("MemberListShows"), prop("WhenPaused")) == ("orvalo", "keep") and
      not os.path.exists(SETTINGS), "a refused value changes and saves nothing")
check(set_prop("MemberListShows", "artist") == ("ok", None) and
      set_prop("WhenPaused", "clear-after-5-min") == ("ok", None), "the two choices are set")
check((prop("MemberListShows"), prop("WhenPaused")) == ("artist", "clear-after-5-min"),
      "the properties read the new choices back")
check(json.loads(call("PresenceCard")[1])["memberListShows"] == "artist",
      "the card's record has the new choice in force")
saved = open(SETTINGS).read()
check("MemberListShows=artist" in saved and "WhenPaused=clear-after-5-min" in saved,
      f"the choices are in the settings file: {saved!r}")

# The hide list and the private session: kept tidy, checked, saved.
check((prop("HiddenTexts"), prop("PrivateUntil")) == ([], 0), "nothing hidden and no private session at first")
check(set_prop("HiddenTexts", [" Björk ", "BJÖRK", "", "Song 2"], "as") == ("ok", None),
      "the hide list is set")
check(prop("HiddenTexts") == ["Björk", "Song 2"], f"the hide list is kept trimmed without repeats: {prop('HiddenTexts')}")
answer = set_prop("PrivateUntil", -2, "x")
check(answer == (FAILED, "The setting \u201cprivateUntil\u201d takes 0 (off), -1 (until turned off) or a time in Unix seconds."),
      f"a private session's end before -1 is refused: {answer}")
check(set_prop("PrivateUntil", -1, "x") == ("ok", None) and prop("PrivateUntil") == -1,
      "a private session until turned off is set")
saved = open(SETTINGS).read()
check("HiddenTexts=Björk;Song 2;" in saved and "PrivateUntil=-1" in saved,
      f"the hide list and the session are in the settings file: {saved!r}")

changes = []
bus.signal_subscribe(NAME, "org.freedesktop.DBus.Properties", "PropertiesChanged", PATH, None,
                     Gio.DBusSignalFlags.NONE,
                     lambda *a: changes.append(a[5].unpack()[1]), )
answer = call("SetPresenceEnabled", GLib.Variant("(b)", (False,)))
check(answer[0] == "ok" and json.loads(answer[1])["enabled"] is False,
      f"SetPresenceEnabled(false) answers the new status: {answer}")
wait_until(lambda: any(c.get("Enabled") is False for c in changes), WITHIN, "PropertiesChanged")
check(prop("State") == "disabled" and prop("Message") == "Discord presence is off.",
      "the properties follow the switch")
call("SetPresenceEnabled", GLib.Variant("(b)", (True,)))

bad = call("RestorePresenceDevice", GLib.Variant("(s)", ("short",)))
check(bad ==
      (FAILED, "The saved Orvalo account link is invalid."),
      f"a bad token is refused with the page's sentence: {bad}")
check(call("GetAudioTicket")[0] == FAILED, "the audio ticket without a link fails with a sentence")

# A sign-in's answer is the window's to hand over (engine_calls_test.py makes the window's calls).
url = f"discord-{CLIENT_ID}:/authorize/callback?code=abc&state=xyz"
check(call("DeliverCallbacks", GLib.Variant("(s)", (json.dumps([url]),))) ==
      ("org.freedesktop.DBus.Error.AccessDenied",
       "Only the Orvalo Presence window may sign in, link or unlink this computer."),
      "DeliverCallbacks from a script is refused")

# A call's answer frees the call: thousands of them leave the engine's memory where it was. (The
# sanitizers hold freed memory back on purpose, so only the plain build can tell.)
if not os.environ.get("ENGINE_SANITIZED"):
    def resident_kb():
        with open(f"/proc/{engine.pid}/status", encoding="utf-8") as status_file:
            return next(int(line.split()[1]) for line in status_file if line.startswith("VmRSS:"))

    def cards(count):
        for _ in range(count):
            call("PresenceCard")

    cards(500)
    before = resident_kb()
    cards(5000)
    grown = resident_kb() - before
    check(grown < 2048, f"5000 answered calls leave the engine's memory as it was (grew {grown} kB)")

# --- one engine per session
started = time.monotonic()
second = subprocess.run([ENGINE], env=ENV, stdin=subprocess.DEVNULL, timeout=WITHIN)
check(second.returncode == 0, f"a second engine ends with status 0 (status {second.returncode}, "
                              f"after {time.monotonic() - started:.2f} s)")
check(owner_pid(NAME) == engine.pid, "the first engine keeps the name")
# The user unit's two instances name themselves; anything else is a usage error.
for flag, expected in (("--unit=window", 0), ("--unit=background", 0), ("--unit=other", 2)):
    ended = subprocess.run([ENGINE, flag], env=ENV, stdin=subprocess.DEVNULL, timeout=30,
                           capture_output=True)
    check(ended.returncode == expected, f"an engine started with {flag} while one runs ends with "
                                        f"status {expected} (status {ended.returncode})")

check(call("Quit") == ("ok", None), "Quit answers")
check(engine.wait(timeout=WITHIN) == 0, "Quit ends the engine with status 0")

# --- the next engine starts with the saved choices
engine = start_engine()
wait_until(lambda: owner_pid(NAME) == engine.pid, WITHIN, "the next engine owns its name")
wait_until(lambda: prop("MemberListShows") == "artist", WITHIN, "the saved choice read at start")
check(prop("WhenPaused") == "clear-after-5-min" and
      json.loads(call("PresenceCard")[1])["memberListShows"] == "artist",
      "the next engine starts with the saved choices in force")
check((prop("HiddenTexts"), prop("PrivateUntil")) == (["Björk", "Song 2"], -1),
      "the next engine starts with the hide list and the private session")
# A hand edit of the file is noticed: the property and the card follow it.
with open(SETTINGS, encoding="utf-8") as text:
    edited = text.read().replace("MemberListShows=artist", "MemberListShows=title")
with open(SETTINGS, "w", encoding="utf-8") as text:
    text.write(edited)
wait_until(lambda: prop("MemberListShows") == "title", 5, "MemberListShows to follow a hand edit")
check(json.loads(call("PresenceCard")[1])["memberListShows"] == "title",
      "a hand edit of the settings file is in force on the bus and in the card")
check(call("Quit") == ("ok", None) and engine.wait(timeout=WITHIN) == 0, "the next engine quits")

# --- an engine started for a window ends when the window's name goes, however the window ends
def open_window():
    """A stand-in window: a process that owns the application's name."""
    window = subprocess.Popen([sys.executable, "-c", f"""
import gi, sys
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "{APP_ID}", Gio.BusNameOwnerFlags.NONE, None,
                 lambda *a: print("owned", flush=True), lambda *a: sys.exit(1))
loop.run()
"""], stdout=subprocess.PIPE, text=True)
    check(window.stdout.readline().strip() == "owned", "a stand-in window owns the application's name")
    return window


window = open_window()
engine = start_engine("--for-window")
wait_until(lambda: owner_pid(NAME) == engine.pid, WITHIN, "the window's engine owns its name")
os.kill(window.pid, signal.SIGKILL)
window.wait()
status, took = ending(engine)
check(status == 0, f"the engine ended {took:.2f} s after its window was killed (status {status})")

# A window that ends before its engine has looked for it: named by its bus connection, the engine
# ends at once; started by the bus without a name, it ends when nobody calls it.
def window_connection():
    """The unique bus name of the stand-in window that owns the application's name."""
    return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", GLib.Variant("(s)", (APP_ID,)), None,
                         Gio.DBusCallFlags.NONE, -1, None).unpack()[0]


window = open_window()
gone_window = window_connection()
window.kill()
window.wait()
wait_until(lambda: owner_pid(APP_ID) is None, WITHIN, "the stand-in window's name to go")
for flags in (("--for-window=" + gone_window,), ("--for-window",)):
    status, _ = ending(start_engine(*flags))
    check(status == 0, f"an engine started with {flags} for a window already gone ends (status {status})")

# --- the user's settings, as writable properties and as the settings view's methods
def set_prop(name, value):
    """None, or the error's (name, sentence)."""
    try:
        bus.call_sync(NAME, PATH, "org.freedesktop.DBus.Properties", "Set",
                      GLib.Variant("(ssv)", (IFACE, name, GLib.Variant("b", value))), None,
                      Gio.DBusCallFlags.NO_AUTO_START, 30000, None)
        return None
    except GLib.Error as error:
        remote = Gio.DBusError.get_remote_error(error)
        prefix = f"GDBus.Error:{remote}: "
        return (remote, error.message[len(prefix):] if error.message.startswith(prefix)
                else error.message)


def settings():
    answer = call("GetSettings")
    check(answer[0] == "ok", f"GetSettings answers: {answer}")
    return json.loads(answer[1])


window = open_window()
engine = start_engine("--for-window")
wait_until(lambda: owner_pid(NAME) == engine.pid, WITHIN, "the window's engine owns its name")
# The card's choices were set above; the switches have not been touched yet.
start = settings()
check({k: start[k] for k in ("startAtLogin", "keepRunning", "problem")} ==
      {"startAtLogin": False, "keepRunning": False, "problem": None},
      f"the switches start as the defaults: {start}")
check(prop("KeepRunning") is False and prop("StartAtLogin") is False, "both properties read off")

changes.clear()
check(set_prop("KeepRunning", True) is None, "Properties.Set KeepRunning true is taken")
wait_until(lambda: any(c.get("KeepRunning") is True for c in changes), WITHIN,
           "PropertiesChanged for KeepRunning")
check(prop("KeepRunning") is True and settings()["keepRunning"] is True,
      "KeepRunning reads back on, as the property and in the view's record")
ini = f"{home}/config/{APP_ID}/settings.ini"
check(os.path.exists(ini), "the choice is saved in settings.ini")

answer = call("SetSetting", GLib.Variant("(ss)", ("keepRunning", '"yes"')))
check(answer == (FAILED, "The setting \u201ckeepRunning\u201d takes true or false."),
      f"a value of the wrong kind is refused with the sentence: {answer}")
answer = call("SetSetting", GLib.Variant("(ss)", ("startAtLogin", "true")))
entry = f"{home}/config/autostart/{APP_ID}.desktop"
check(answer[0] == "ok" and json.loads(answer[1])["startAtLogin"] is True
      and os.path.exists(entry), f"SetSetting startAtLogin writes the login entry: {answer}")
with open(entry, encoding="utf-8") as text:
    execs = [line[len("Exec="):] for line in text.read().splitlines() if line.startswith("Exec=")]
# A path with spaces stands quoted, as desktop entries quote arguments.
check(len(execs) == 1 and shlex.split(execs[0]) == [os.path.realpath(ENGINE)],
      f"the login entry runs this engine by its absolute path: {execs}")
wait_until(lambda: prop("StartAtLogin") is True, WITHIN, "StartAtLogin follows SetSetting")
check(set_prop("StartAtLogin", False) is None and not os.path.exists(entry),
      "Properties.Set StartAtLogin false removes the login entry")

# Keep-running: the engine started for the window outlives it, and goes on serving.
os.kill(window.pid, signal.SIGKILL)
window.wait()
time.sleep(3)  # longer than an engine following its window takes to end
check(engine.poll() is None and owner_pid(NAME) == engine.pid,
      "with KeepRunning on, the engine outlives the window that started it")
check(call("PresenceStatus")[0] == "ok", "and still answers")

# A settings file the user broke is left alone: the change is refused with its sentence.
with open(ini, "w", encoding="utf-8") as broken:
    broken.write("[Presence\nkeep_running=maybe\n")
refused = set_prop("KeepRunning", False)
check(refused is not None and refused[0] == FAILED and refused[1],
      f"a broken settings.ini refuses Properties.Set with a sentence: {refused}")
with open(ini, encoding="utf-8") as text:
    check(text.read() == "[Presence\nkeep_running=maybe\n", "the broken file is kept as written")
record = settings()
check(isinstance(record["problem"], str) and record["problem"],
      f"the view's record carries the sentence: {record}")

check(call("Quit") == ("ok", None) and engine.wait(timeout=WITHIN) == 0,
      "Quit ends a keep-running engine")
os.remove(ini)

# A window that named its connection: kept running past it, the engine follows the next window,
# and ends with that one once keep-running is off again.
window = open_window()
engine = start_engine("--for-window=" + window_connection())
wait_until(lambda: owner_pid(NAME) == engine.pid, WITHIN, "the named window's engine owns its name")
check(set_prop("KeepRunning", True) is None, "keep-running on for the named window's engine")
window.kill()
window.wait()
time.sleep(3)  # longer than an engine following its window takes to end
check(engine.poll() is None, "the engine outlives the window that named its connection")
window = open_window()
check(set_prop("KeepRunning", False) is None, "keep-running off with the next window open")
window.kill()
window.wait()
status, took = ending(engine)
check(status == 0, f"the engine ended {took:.2f} s after the next window (status {status})")
os.remove(ini)

# --- an engine the bus starts for a script's call serves it, and runs on with no window to follow
services = os.path.join(os.environ["XDG_DATA_HOME"], "dbus-1", "services")
os.makedirs(services, exist_ok=True)
with open(os.path.join(services, f"{NAME}.service"), "w", encoding="utf-8") as entry:
    entry.write(f"[D-BUS Service]\nName={NAME}\nExec={shlex.quote(ENGINE)} --for-window\n")
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "ReloadConfig", None, None, Gio.DBusCallFlags.NONE, -1, None)
woken = bus.call_sync(NAME, PATH, IFACE, "PresenceStatus", None, None, Gio.DBusCallFlags.NONE,
                      30000, None)
check(json.loads(woken.unpack()[0])["state"], "a call starts the engine through the bus and is answered")
first = owner_pid(NAME)
time.sleep(3)  # longer than an engine waits for its window or a call
check(first is not None and owner_pid(NAME) == first,
      "the engine a script woke runs on past the wait for a window")
check(call("Quit") == ("ok", None), "and quits when told")
wait_until(lambda: owner_pid(NAME) is None, WITHIN, "the woken engine to end")
# A look at its state only (a status bar's script) starts it for the answer, then lets it end.
looked = bus.call_sync(NAME, PATH, "org.freedesktop.DBus.Properties", "Get",
                       GLib.Variant("(ss)", (IFACE, "State")), None, Gio.DBusCallFlags.NONE,
                       30000, None)
check(looked.unpack()[0] != "", "a property read starts the engine through the bus and is answered")
wait_until(lambda: owner_pid(NAME) is None, WITHIN, "the engine started only for a property read to end")
check(True, "an engine started only for a property read ends on its own")
os.remove(os.path.join(services, f"{NAME}.service"))

# --- `orvalo-presence --private=...` sets the session through the engine, starting one if needed
if APP:
    def private(choice):
        """The verb's status and what it wrote on stderr. Through a file: an engine it starts
        inherits the stream and would hold a pipe open."""
        with tempfile.TemporaryFile("w+") as said:
            done = subprocess.run([APP, f"--private={choice}"], env=ENV, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=said, timeout=30)
            said.seek(0)
            return done.returncode, said.read()

    check(owner_pid(NAME) is None, "no engine runs before --private")
    done = private("on")
    check(done[0] == 0 and owner_pid(NAME) is not None and prop("PrivateUntil") == -1,
          f"--private=on starts an engine and makes it private until turned off: {done}")
    started = owner_pid(NAME)
    before = int(time.time())
    done = private("1h")
    until = prop("PrivateUntil")
    check(done[0] == 0 and before + 3600 <= until <= int(time.time()) + 3600,
          f"--private=1h makes the running engine private for an hour: {done}, {until}")
    refused = private("soon")
    check(refused[0] != 0 and "--private takes 1h, until-tomorrow, on or off" in refused[1]
          and prop("PrivateUntil") == until, f"--private=soon is refused and changes nothing: {refused}")
    done = private("off")
    check(done[0] == 0 and prop("PrivateUntil") == 0 and owner_pid(NAME) == started,
          f"--private=off ends the session on the same engine: {done}")
    check(call("Quit") == ("ok", None), "the engine --private started quits when told")
    wait_until(lambda: owner_pid(NAME) is None, 10, "the engine --private started to end")

if failures:
    print(f"\n{len(failures)} check(s) failed")
    sys.exit(1)
print("\nall checks passed")
