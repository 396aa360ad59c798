#!/usr/bin/env python3
"""What a hostile local program can do to the engine over the session bus (run inside
dbus-run-session): every string is held to its limit before anything reads it, a refusal quotes at
most a short excerpt, and the calls that sign in, link or unlink are answered for the program's
window alone, while status, settings and Quit stay open to scripts. The engine survives the
largest inputs with its memory back where it was.

The window the engine trusts is the executable "orvalo-presence" beside its own: the test runs a
copy of the engine from a folder of its own, beside a copy of this Python named so, which makes
the window's calls. Calls from this script are a script's.

usage: engine_calls_test.py ENGINE APP_ID CLIENT_ID"""

import json
import os
import shutil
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
DENIED = "org.freedesktop.DBus.Error.AccessDenied"
ONLY_WINDOW = "Only the Orvalo Presence window may sign in, link or unlink this computer."
INVALID_LINK = "The saved Orvalo account link is invalid."
CODE_FORMAT = "Enter the 12-character code from /presence."
TOO_LONG_CALLBACKS = "The sign-in answer handed over is too long to be one."

ENGINE, APP_ID, CLIENT_ID = sys.argv[1:4]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
failures = []


def check(condition, what):
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        failures.append(what)


def wait_until(predicate, seconds, what):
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


def answer_of(call):
    """The call's one result as ("ok", value), or the error's (name, sentence)."""
    try:
        reply = call()
        return ("ok", reply.unpack()[0] if reply.n_children() else None)
    except GLib.Error as error:
        remote = Gio.DBusError.get_remote_error(error)
        prefix = f"GDBus.Error:{remote}: "
        message = error.message
        return (remote, message[len(prefix):] if message.startswith(prefix) else message)


def call(method, signature=None, *args):
    """A call from this script."""
    parameters = GLib.Variant(f"({signature})", args) if signature else None
    return answer_of(lambda: bus.call_sync(NAME, PATH, IFACE, method, parameters, None,
                                           Gio.DBusCallFlags.NO_AUTO_START, 60000, None))


def set_property(name, value):
    return answer_of(lambda: bus.call_sync(
        NAME, PATH, "org.freedesktop.DBus.Properties", "Set",
        GLib.Variant("(ssv)", (IFACE, name, GLib.Variant("s", value))), None,
        Gio.DBusCallFlags.NO_AUTO_START, 60000, None))


def prop(name):
    return bus.call_sync(NAME, PATH, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (IFACE, name)), None,
                         Gio.DBusCallFlags.NO_AUTO_START, -1, None).unpack()[0]


def owner_pid(name):
    try:
        return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                             GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE, -1,
                             None).unpack()[0]
    except GLib.Error:
        return None


# The window's side: the same call, made by a process whose executable is the window beside the
# engine. It reads one call a line ([method, signature, args]) and writes its answer a line.
WINDOW_SCRIPT = r"""
import json, sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
for line in sys.stdin:
    method, signature, args = json.loads(line)
    parameters = GLib.Variant(f"({signature})", tuple(args)) if signature else None
    try:
        reply = bus.call_sync("%s", "%s", "%s", method, parameters, None,
                              Gio.DBusCallFlags.NO_AUTO_START, 60000, None)
        answer = ["ok", reply.unpack()[0] if reply.n_children() else None]
    except GLib.Error as error:
        remote = Gio.DBusError.get_remote_error(error)
        prefix = f"GDBus.Error:{remote}: "
        answer = [remote, error.message[len(prefix):] if error.message.startswith(prefix)
                  else error.message]
    print(json.dumps(answer), flush=True)
""" % (NAME, PATH, IFACE)


class Window:
    def __init__(self, executable):
        self.process = subprocess.Popen([executable, "-c", WINDOW_SCRIPT], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def call(self, method, signature=None, *args):
        self.process.stdin.write(json.dumps([method, signature, list(args)]) + "\n")
        self.process.stdin.flush()
        return tuple(json.loads(self.process.stdout.readline()))

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


home = tempfile.mkdtemp(prefix="engine-calls-")
folder = os.path.join(home, "bin")
os.makedirs(folder)
engine_copy = os.path.join(folder, "orvalo-presence-engine")
shutil.copy2(ENGINE, engine_copy)
window_executable = os.path.join(folder, "orvalo-presence")
shutil.copy2(os.path.realpath(sys.executable), window_executable)
# A stranger: the same Python under another name, in the same folder.
stranger_executable = os.path.join(folder, "orvalo-presence-helper")
shutil.copy2(os.path.realpath(sys.executable), stranger_executable)

ENV = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
ENV.update(HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
           XDG_CACHE_HOME=f"{home}/cache", XDG_STATE_HOME=f"{home}/state", PATH="/usr/bin:/bin")
engine = subprocess.Popen([engine_copy], env=ENV, stdin=subprocess.DEVNULL)
wait_until(lambda: owner_pid(NAME) == engine.pid, 20, "the engine owns its name")
wait_until(lambda: prop("State") == "needsDiscordToken", 20, "the engine to read the saved link")
# The worker asks the service nothing while presence is off, so a link made here stays local.
check(call("SetPresenceEnabled", "b", False)[0] == "ok", "presence switched off by a script")

events = []
for member in ("CallbackAccepted", "SignInResult"):
    bus.signal_subscribe(NAME, IFACE, member, PATH, None, Gio.DBusSignalFlags.NONE,
                         lambda c, s, p, i, m, params: events.append((m, params.unpack())))

TOKEN = "T" * 40
CALLBACK = json.dumps([f"discord-{CLIENT_ID}:/authorize/callback?code=abc&state=xyz"])

# --- the calls that sign in, link or unlink: refused for a script, and for a program that is
# not the window even beside it
stranger = Window(stranger_executable)
for method, signature, args in (
        ("StartDiscordOauth", None, ()),
        ("DeliverCallbacks", "s", (CALLBACK,)),
        ("RestorePresenceDevice", "s", (TOKEN,)),
        ("PairPresence", "s", ("ABCD-EF01-2345",)),
        ("UnlinkPresence", None, ())):
    for who, answer in (("a script", call(method, signature, *args)),
                        ("another program", stranger.call(method, signature, *args))):
        check(answer == (DENIED, ONLY_WINDOW), f"{method} from {who} is refused: {answer}")
stranger.close()
time.sleep(0.5)  # a CallbackAccepted would have arrived by now
GLib.MainContext.default().iteration(False)
check(events == [] and prop("Paired") is False,
      f"the refused calls changed nothing (signals {events}, paired {prop('Paired')})")

# --- status, settings and Quit stay open to scripts
check(call("PresenceStatus")[0] == "ok" and call("GetSettings")[0] == "ok" and
      call("SetSetting", "ss", "memberListShows", '"title"')[0] == "ok",
      "a script reads the status and the settings, and changes a setting")

# --- the window's calls are answered
window = Window(window_executable)
check(window.call("DeliverCallbacks", "s", CALLBACK) == ("ok", None),
      "the window's DeliverCallbacks is answered")
wait_until(lambda: len(events) >= 2, 15, "the sign-in's two signals")
check(events[0] == ("CallbackAccepted", ('{"completions":1}',)) and events[1][0] == "SignInResult"
      and json.loads(events[1][1][0]) == {"error": "No Discord sign-in was in progress.",
                                          "ok": False},
      f"the window's delivery starts a completion: {events}")
answer = window.call("RestorePresenceDevice", "s", TOKEN)
check(answer[0] == "ok" and json.loads(answer[1])["state"] == "disabled",
      f"the window restores a link where none is held: {answer}")
wait_until(lambda: prop("Paired") is True, 10, "Paired to follow the restore")
answer = window.call("RestorePresenceDevice", "s", "U" * 64)
check(answer == (FAILED, "This computer is already linked. Unlink it before restoring another "
                         "link."), f"a restore over the link held is refused: {answer}")

# --- every string held to its limit before anything reads it; refusals quote a short excerpt
KEY_8MB = "k" * (8 << 20)
NESTED = "[" * 130000 + "]" * 130000
CALLBACKS_32MB = json.dumps(["x" * (32 << 20)])


def resident_kb():
    with open(f"/proc/{engine.pid}/status", encoding="utf-8") as status_file:
        return next(int(line.split()[1]) for line in status_file if line.startswith("VmRSS:"))


def excerpt_of(text):
    return "\u201c" + text + "\u201d"


CASES = (
    # (what, caller, method, signature, args, expected answer)
    ("an 8 MB setting name", call, "SetSetting", "ss", (KEY_8MB, "true"),
     (FAILED, "That setting name is too long: " + excerpt_of("k" * 24 + "\u2026") + ".")),
    ("a 65-byte setting name", call, "SetSetting", "ss", ("n" * 65, "true"),
     (FAILED, "That setting name is too long: " + excerpt_of("n" * 24 + "\u2026") + ".")),
    # Cut inside a character, the excerpt ends at the character before.
    ("a long name of two-byte letters", call, "SetSetting", "ss", ("\u00e9" * 40, "true"),
     (FAILED, "That setting name is too long: " + excerpt_of("\u00e9" * 12 + "\u2026") + ".")),
    ("a line break in a long value", call, "SetSetting", "ss",
     ("memberListShows", "a\nb" + "c" * 5000),
     (FAILED, "That setting value is too long: " + excerpt_of("a b" + "c" * 21 + "\u2026") + ".")),
    ("254 KB of nested JSON as a value", call, "SetSetting", "ss", ("memberListShows", NESTED),
     (FAILED, "That setting value is too long: " + excerpt_of("[" * 24 + "\u2026") + ".")),
    ("32 MiB of sign-in callbacks", window.call, "DeliverCallbacks", "s", (CALLBACKS_32MB,),
     (FAILED, TOO_LONG_CALLBACKS)),
    ("64 KiB and one byte of callbacks from a script", call, "DeliverCallbacks", "s",
     ("x" * (64 * 1024 + 1),), (FAILED, TOO_LONG_CALLBACKS)),
    ("an 8 MB device token", window.call, "RestorePresenceDevice", "s", ("A" * (8 << 20),),
     (FAILED, INVALID_LINK)),
    ("a 129-byte device token", call, "RestorePresenceDevice", "s", ("A" * 129,),
     (FAILED, INVALID_LINK)),
    ("an 8 MB pairing code", window.call, "PairPresence", "s", ("0" * (8 << 20),),
     (FAILED, CODE_FORMAT)),
    ("a pairing code of 13 characters", call, "PairPresence", "s", ("ABCDEF0123456",),
     (FAILED, CODE_FORMAT)),
)

# The engine's memory before the inputs and after them, twice over; the sanitizers hold freed
# memory back on purpose, so only the plain build can tell. GLib's bus connection keeps its read
# buffer at the size of the largest message it has read, for the connection's life, so the
# largest one goes first and is counted in where the memory was.
measured = not os.environ.get("ENGINE_SANITIZED")
window.call("DeliverCallbacks", "s", CALLBACKS_32MB)
before = resident_kb() if measured else 0
for attempt in (1, 2):
    for what, caller, method, signature, args, expected in CASES:
        answer = caller(method, signature, *args)
        check(answer == expected, f"{what} is refused before it is read ({attempt}): "
                                  f"{answer[0]} {answer[1][:120]!r}")
answer = set_property("MemberListShows", "m" * (8 << 20))
check(answer == (FAILED, "That setting value is too long: " + excerpt_of("m" * 24 + "\u2026") + "."),
      f"an 8 MB property value is refused: {answer[0]} {answer[1][:120]!r}")
check(engine.poll() is None and call("PresenceStatus")[0] == "ok",
      "the engine survives every input above and answers")
check(prop("MemberListShows") == "title" and prop("Paired") is True,
      "the refused inputs changed nothing")
if measured:
    grown = resident_kb() - before
    check(grown < 2048, f"the engine's memory is back within 2 MB (grew {grown} kB)")

window.close()
check(call("Quit") == ("ok", None) and engine.wait(timeout=10) == 0, "Quit from a script ends it")
shutil.rmtree(home, ignore_errors=True)

if failures:
    print(f"\n{len(failures)} check(s) failed")
    sys.exit(1)
print("\nall checks passed")
