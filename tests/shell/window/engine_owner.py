"""A program that takes the engine's name before the window starts is not taken for the engine:
the window says which program holds the name, forwards it nothing, and looks again until the
name is free, then starts its engine."""

import os
import subprocess
import sys

from .session import check, output_of, wait_for

ENGINE_NAME = "app.orvalo.Presence.Engine"

# Owns the engine's name and records every call of the engine's interface that reaches it.
IMPOSTOR = r"""
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def note(connection, message, incoming):
    if incoming and message.get_interface() == "app.orvalo.Presence.Engine":
        print("call " + message.get_member(), flush=True)
    return message
bus.add_filter(note)
Gio.bus_own_name_on_connection(bus, "%s", Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                               lambda *a: print("owned", flush=True), lambda *a: sys.exit(1))
GLib.MainLoop().run()
""" % ENGINE_NAME


def owner_executable(session):
    result = session.run(["busctl", "--user", "call", "org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", "s", ENGINE_NAME], 30)
    if result.returncode != 0:
        return None
    pid = result.stdout.split()[-1]
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def case_engine_name_taken(session, args):
    session.start_display()
    impostor = subprocess.Popen([sys.executable, "-c", IMPOSTOR], env=session.env,
                                stdout=subprocess.PIPE, text=True)
    session.processes.append(impostor)
    check(impostor.stdout.readline().strip() == "owned", "the stand-in program owns the name")

    app = session.spawn([args.app])
    session.window()
    said = ("Another program holds Orvalo Presence's engine name "
            f"(pid {impostor.pid}, {os.path.realpath(sys.executable)}).")
    wait_for(lambda: said in output_of(app), 60, "the window to say who holds the engine's name")

    # The page has asked for its status and its start-up records by now; none of it went to the
    # program holding the name.
    impostor.terminate()
    heard, _ = impostor.communicate(timeout=10)
    check("call " not in heard, f"the window called the program holding the name: {heard!r}")

    # The name is free: the window looks again and starts its own engine.
    engine = os.path.join(os.path.dirname(os.path.realpath(args.app)), "orvalo-presence-engine")
    wait_for(lambda: owner_executable(session) == engine, 60, "the window's engine to take the name")
