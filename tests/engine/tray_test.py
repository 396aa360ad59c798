#!/usr/bin/env python3
"""The engine's tray item on a private session bus (run inside dbus-run-session), against a
stand-in StatusNotifierWatcher that checks what a real one checks: no watcher, nothing registered;
a watcher that comes later gets the item; the item's icon, title and one-line tooltip; the menu's
layout and its events driven as a host drives them; the item going while a window is open, unless
the user keeps it; and Quit from the menu ending the engine as the bus's Quit does.

usage: tray_test.py ENGINE APP_ID [PICTURE]

PICTURE, when given, is a PNG drawn from what the watcher read: the item's tooltip and its menu as
a tray host would show them (the README's picture)."""

import os
import shutil
import stat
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
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

ENGINE, APP_ID = sys.argv[1:3]
PICTURE = sys.argv[3] if len(sys.argv) > 3 else None
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
failures = []


def check(condition, what):
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        failures.append(what)


def pump():
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_until(predicate, seconds, what):
    """Runs the main context while waiting, so that the stand-in answers and signals arrive."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        pump()
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise SystemExit(f"FAIL: {what} within {seconds} s")


def has_owner(name):
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", GLib.Variant("(s)", (name,)), None,
                          Gio.DBusCallFlags.NONE, -1, None)
    return reply.unpack()[0]


def item_names():
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "ListNames", None, None, Gio.DBusCallFlags.NONE, -1, None)
    return [n for n in reply.unpack()[0] if n.startswith("org.kde.StatusNotifierItem-")]


WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  </interface>
</node>"""


class Watcher:
    """What KDE's watcher does with a registration: a path means the caller's own connection; a
    name must have an owner on the bus, or the call fails; an item whose name goes is dropped."""

    def __init__(self):
        self.items = []      # registered, in order, as "bus-name/path"
        self.history = []    # ("registered" | "unregistered", item)
        self.watches = {}
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.object = bus.register_object("/StatusNotifierWatcher", info, self.on_call,
                                          self.on_get, None)
        self.owner = Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                                    Gio.BusNameOwnerFlags.NONE, None, None)
        wait_until(lambda: has_owner("org.kde.StatusNotifierWatcher"), 10, "the watcher's name")

    def close(self):
        Gio.bus_unown_name(self.owner)
        bus.unregister_object(self.object)
        for watch in self.watches.values():
            Gio.bus_unwatch_name(watch)

    def on_get(self, connection, sender, path, iface, prop):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", self.items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[prop]

    def on_call(self, connection, sender, path, iface, method, params, invocation):
        if method != "RegisterStatusNotifierItem":
            invocation.return_value(None)
            return
        service = params.unpack()[0]
        if service.startswith("/"):
            name, object_path = sender, service
        else:
            name, object_path = service, "/StatusNotifierItem"
        if not has_owner(name):
            invocation.return_dbus_error("org.freedesktop.DBus.Error.ServiceUnknown",
                                         f"{name} is not on the bus")
            return
        item = name + object_path
        if item not in self.items:
            self.items.append(item)
            self.history.append(("registered", item))
            self.watches[item] = Gio.bus_watch_name_on_connection(
                bus, name, Gio.BusNameWatcherFlags.NONE, None,
                lambda _c, _n, item=item: self.drop(item))
        invocation.return_value(None)

    def drop(self, item):
        if item in self.items:
            self.items.remove(item)
            self.history.append(("unregistered", item))
            Gio.bus_unwatch_name(self.watches.pop(item))


def item_prop(item, prop, iface=ITEM_IFACE, path=None):
    name, _, object_path = item.partition("/")
    reply = bus.call_sync(name, path or "/" + object_path, "org.freedesktop.DBus.Properties",
                          "Get", GLib.Variant("(ss)", (iface, prop)), None,
                          Gio.DBusCallFlags.NO_AUTO_START, 10000, None)
    return reply.unpack()[0]


def item_call(item, path, iface, method, args, reply_type=None):
    name = item.partition("/")[0]
    reply = bus.call_sync(name, path, iface, method, args,
                          GLib.VariantType(reply_type) if reply_type else None,
                          Gio.DBusCallFlags.NO_AUTO_START, 10000, None)
    return reply.unpack()


def engine_prop(name):
    reply = bus.call_sync(NAME, PATH, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (IFACE, name)), None,
                          Gio.DBusCallFlags.NO_AUTO_START, 10000, None)
    return reply.unpack()[0]


def set_engine_prop(name, value):
    bus.call_sync(NAME, PATH, "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", (IFACE, name, value)), None,
                  Gio.DBusCallFlags.NO_AUTO_START, 10000, None)


def draw(picture, tooltip, rows):
    """The item as a panel draws it: its icon in the tray, the tooltip above, the menu open."""
    convert = shutil.which("convert")
    if convert is None:
        print("note: no ImageMagick, no picture", flush=True)
        return
    os.makedirs(os.path.dirname(picture), exist_ok=True)
    draw = ["-fill", "#2f2f33", "-draw", "rectangle 0,250 420,280",
            "-fill", "#5b8def", "-draw", "roundrectangle 380,253 404,277 5,5",
            "-fill", "#3a3a3f", "-draw", "roundrectangle 150,10 410,62 6,6",
            "-fill", "white", "-font", "DejaVu-Sans-Bold", "-pointsize", "13",
            "-annotate", "+162+32", tooltip[2],
            "-font", "DejaVu-Sans", "-pointsize", "12", "-annotate", "+162+52", tooltip[3],
            "-fill", "#3a3a3f", "-draw", f"roundrectangle 190,80 410,{90 + 26 * len(rows)} 6,6"]
    y = 88
    for kind, label, toggle_type, toggle_state in rows:
        if kind == "separator":
            draw += ["-fill", "#5a5a60", "-draw", f"line 200,{y + 12} 400,{y + 12}"]
        else:
            mark = ("\u2713 " if toggle_state == 1 else "    ") if toggle_type == "checkmark" else ""
            draw += ["-fill", "white", "-annotate", f"+204+{y + 17}", mark + label]
        y += 26
    subprocess.run([convert, "-size", "420x280", "xc:#1c1c1e", *draw, picture], check=True,
                   timeout=60)
    print(f"note: drew {picture}", flush=True)


def registered():
    return watcher.items[-1] if watcher.items else None


def unregistered_since(mark):
    return [item for what, item in watcher.history[mark:] if what == "unregistered"]


# The engine in a folder of its own, with a stand-in window beside it that says it was started.
home = tempfile.mkdtemp(prefix="tray-")
folder = os.path.join(home, "bin")
os.makedirs(folder)
engine_copy = os.path.join(folder, "orvalo-presence-engine")
shutil.copy2(ENGINE, engine_copy)
window_marker = os.path.join(home, "window-started")
window = os.path.join(folder, "orvalo-presence")
with open(window, "w") as script:
    script.write(f"#!/bin/sh\necho \"$0 $*\" >> '{window_marker}'\n")
os.chmod(window, stat.S_IRWXU)

ENV = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
ENV.update(HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
           XDG_CACHE_HOME=f"{home}/cache", XDG_STATE_HOME=f"{home}/state", PATH="/usr/bin:/bin")
engine = subprocess.Popen([engine_copy], env=ENV, stdin=subprocess.DEVNULL)
wait_until(lambda: has_owner(NAME), 20, "the engine owns its name")
wait_until(lambda: engine_prop("State") == "needsDiscordToken", 20, "the engine's first status")

# --- no tray on the desktop: nothing is registered, and the engine runs on
pump()
time.sleep(0.3)
pump()
check(item_names() == [] and engine.poll() is None,
      f"without a watcher the engine owns no item name and runs on: {item_names()}")

# --- a watcher that appears later gets the item
watcher = Watcher()
item = wait_until(registered, 10, "the engine registers its item with the watcher that appeared")
check(item.startswith("org.kde.StatusNotifierItem-") and item.endswith("/StatusNotifierItem"),
      f"the item is registered under a name of its own: {item}")
tooltip = item_prop(item, "ToolTip")
check((item_prop(item, "IconName"), item_prop(item, "Title"), item_prop(item, "Menu"),
       item_prop(item, "Status")) == (APP_ID, "Orvalo Presence", "/MenuBar", "Active"),
      "the item shows the program's icon and title, Active, with its menu at /MenuBar")
check(tooltip[0] == APP_ID and tooltip[2] == "Orvalo Presence" and tooltip[3] == "Not linked",
      f"the tooltip says the state in one line: {tooltip}")

# --- the menu, as a host reads it
revision, layout = item_call(item, "/MenuBar", MENU_IFACE, "GetLayout",
                             GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
root_id, root_props, children = layout
rows = [(props.get("type", "standard"), props.get("label"), props.get("toggle-type"),
         props.get("toggle-state")) for _id, props, _children in children]
check(root_id == 0 and root_props.get("children-display") == "submenu" and rows == [
    ("standard", "Open Orvalo Presence", None, None),
    ("standard", "Discord presence", "checkmark", 1),
    ("standard", "Private for an hour", None, None),
    ("separator", None, None, None),
    ("standard", "Quit Orvalo Presence", None, None)],
    f"GetLayout lists open, the presence switch (on), the private hour, a separator and quit: "
    f"{rows}")
ids = {props.get("label"): item_id for item_id, props, _children in children}
if PICTURE:
    draw(PICTURE, tooltip, rows)
check(item_prop(item, "Version", MENU_IFACE, "/MenuBar") == 3, "the menu speaks version 3")
only_labels = item_call(item, "/MenuBar", MENU_IFACE, "GetLayout",
                        GLib.Variant("(iias)", (0, 1, ["label"])), "(u(ia{sv}av))")[1]
check(all(set(props) <= {"label"} for _i, props, _c in only_labels[2]),
      "GetLayout gives only the properties asked for")
try:
    item_call(item, "/MenuBar", MENU_IFACE, "Event",
              GLib.Variant("(isvu)", (99, "clicked", GLib.Variant("i", 0), 0)))
    check(False, "an event for an item the menu does not have fails")
except GLib.Error:
    check(engine.poll() is None, "an event for an item the menu does not have fails, and only that")

# The check item switches Discord presence; the item and the menu follow the engine.
updates = []
menu_signal = bus.signal_subscribe(item.partition("/")[0], MENU_IFACE, "ItemsPropertiesUpdated",
                                   "/MenuBar", None, Gio.DBusSignalFlags.NONE,
                                   lambda *a: updates.append(a[5].unpack()), None)
tooltips = []
tip_signal = bus.signal_subscribe(item.partition("/")[0], ITEM_IFACE, "NewToolTip",
                                  "/StatusNotifierItem", None, Gio.DBusSignalFlags.NONE,
                                  lambda *a: tooltips.append(a), None)
item_call(item, "/MenuBar", MENU_IFACE, "Event",
          GLib.Variant("(isvu)", (ids["Discord presence"], "clicked", GLib.Variant("i", 0), 0)))
wait_until(lambda: engine_prop("Enabled") is False, 10, "the menu switches Discord presence off")
wait_until(lambda: updates and tooltips, 10, "the menu and the tooltip announce the change")
check(updates[-1][0] == [(ids["Discord presence"], {"toggle-state": 0})],
      f"ItemsPropertiesUpdated unchecks the switch: {updates}")
check(item_prop(item, "ToolTip")[3] == "Presence off", "the tooltip says Presence off")
item_call(item, "/MenuBar", MENU_IFACE, "EventGroup",
          GLib.Variant("(a(isvu))", ([(ids["Discord presence"], "clicked", GLib.Variant("i", 0),
                                       0)],)))
wait_until(lambda: engine_prop("Enabled") is True, 10, "EventGroup switches it on again")
check(item_prop(item, "ToolTip")[3] == "Not linked", "switched on without a link: Not linked")
bus.signal_unsubscribe(menu_signal)
bus.signal_unsubscribe(tip_signal)

# An hour of private listening, kept as the PrivateUntil setting is.
before = int(time.time())
item_call(item, "/MenuBar", MENU_IFACE, "Event",
          GLib.Variant("(isvu)", (ids["Private for an hour"], "clicked", GLib.Variant("i", 0), 0)))
wait_until(lambda: engine_prop("PrivateUntil") != 0, 10, "the menu starts a private hour")
after = int(time.time())
until = engine_prop("PrivateUntil")
check(before + 3600 <= until <= after + 3600, f"private until an hour from the click: {until}")
with open(f"{home}/config/{APP_ID}/settings.ini") as kept:
    check(f"PrivateUntil={until}" in kept.read(), "the private hour is saved with the settings")
set_engine_prop("PrivateUntil", GLib.Variant("x", 0))

# --- Activate and the menu's first row open the window beside the engine
item_call(item, "/StatusNotifierItem", ITEM_IFACE, "Activate", GLib.Variant("(ii)", (0, 0)))
wait_until(lambda: os.path.exists(window_marker), 10, "Activate starts the window")
with open(window_marker) as started:
    check(started.read().split() == [window], "the window beside the engine starts, alone")
os.remove(window_marker)
item_call(item, "/MenuBar", MENU_IFACE, "Event",
          GLib.Variant("(isvu)", (ids["Open Orvalo Presence"], "clicked", GLib.Variant("i", 0), 0)))
wait_until(lambda: os.path.exists(window_marker), 10, "Open Orvalo Presence starts the window")

# --- a window open: the item goes, unless the user keeps it
mark = len(watcher.history)
window_name = Gio.bus_own_name_on_connection(bus, APP_ID, Gio.BusNameOwnerFlags.NONE, None, None)
wait_until(lambda: not watcher.items, 10, "the item goes while a window is open")
check(unregistered_since(mark) == [item] and item_names() == [],
      "the item's name is given up, so the watcher drops it")
set_engine_prop("TrayWithWindow", GLib.Variant("b", True))
with_window = wait_until(registered, 10, "the item comes back when kept with the window")
check(with_window != item and engine_prop("TrayWithWindow") is True,
      f"kept with the window, the item shows again under a fresh name: {with_window}")
settings = open(f"{home}/config/{APP_ID}/settings.ini").read()
check("TrayWithWindow=true" in settings, f"the choice is saved in settings.ini: {settings!r}")
set_engine_prop("TrayWithWindow", GLib.Variant("b", False))
wait_until(lambda: not watcher.items, 10, "the item goes again when not kept with the window")
Gio.bus_unown_name(window_name)
item = wait_until(registered, 10, "the item comes back when the window closes")

# --- a watcher that restarts (the desktop's panel crashed) gets the item again
watcher.close()
wait_until(lambda: not has_owner("org.kde.StatusNotifierWatcher"), 10, "the watcher goes")
wait_until(lambda: item_names() == [], 10, "without a watcher the item name is given up")
watcher = Watcher()
item = wait_until(registered, 10, "the item registers with the watcher that came back")
check(item_prop(item, "Title") == "Orvalo Presence", "the item is served again")

# --- Quit from the menu ends the engine as the bus's Quit does
quitting = []
quit_signal = bus.signal_subscribe(NAME, IFACE, "Quitting", PATH, None, Gio.DBusSignalFlags.NONE,
                                   lambda *a: quitting.append(a), None)
_r, layout = item_call(item, "/MenuBar", MENU_IFACE, "GetLayout",
                       GLib.Variant("(iias)", (0, -1, ["label"])), "(u(ia{sv}av))")
quit_id = next(i for i, props, _c in layout[2] if props.get("label") == "Quit Orvalo Presence")
item_call(item, "/MenuBar", MENU_IFACE, "Event",
          GLib.Variant("(isvu)", (quit_id, "clicked", GLib.Variant("i", 0), 0)))
try:
    status = engine.wait(timeout=20)
except subprocess.TimeoutExpired:
    engine.kill()
    status = None
pump()
check(status == 0 and quitting, f"Quit Orvalo Presence ends the engine with Quitting: {status}")
wait_until(lambda: not watcher.items, 10, "the item goes with the engine")
bus.signal_unsubscribe(quit_signal)

shutil.rmtree(home, ignore_errors=True)
if failures:
    print(f"{len(failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
