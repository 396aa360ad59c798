"""The window as the desktop's media player: an MPRIS client on the session bus, as GNOME's media
keys and media widget are, reads the track the page shows and switches the high-quality audio with
PlayPause, Play, Pause and Stop; the page's switch follows, and the player reports what the page's
switch then says. It draws media-widget.png in the artifacts from what the client read, as a
desktop's media widget shows it (the README's picture)."""

import os
import subprocess

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from .servers import ui_server  # noqa: E402
from .session import check, wait_for  # noqa: E402

PLAYER_NAME = "org.mpris.MediaPlayer2.app.orvalo.PresenceHarness"
PLAYER_PATH = "/org/mpris/MediaPlayer2"
ROOT = "org.mpris.MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"


class MediaClient:
    """What a media widget does: reads the properties, calls the methods, hears PropertiesChanged."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.changes = []
        self.subscription = self.bus.signal_subscribe(
            None, "org.freedesktop.DBus.Properties", "PropertiesChanged", PLAYER_PATH, PLAYER,
            Gio.DBusSignalFlags.NONE,
            lambda _c, _s, _p, _i, _n, params: self.changes.append(params.unpack()[1]), )

    def pump(self):
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)

    def owned(self):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner",
                                   GLib.Variant("(s)", (PLAYER_NAME,)), None,
                                   Gio.DBusCallFlags.NONE, -1, None)
        return reply.unpack()[0]

    def get(self, iface, name):
        reply = self.bus.call_sync(PLAYER_NAME, PLAYER_PATH, "org.freedesktop.DBus.Properties",
                                   "Get", GLib.Variant("(ss)", (iface, name)), None,
                                   Gio.DBusCallFlags.NO_AUTO_START, 10000, None)
        return reply.unpack()[0]

    def call(self, method):
        self.bus.call_sync(PLAYER_NAME, PLAYER_PATH, PLAYER, method, None, None,
                           Gio.DBusCallFlags.NO_AUTO_START, 10000, None)

    def status_becomes(self, status, what):
        def seen():
            self.pump()
            return (self.get(PLAYER, "PlaybackStatus") == status and
                    any(change.get("PlaybackStatus") == status for change in self.changes))
        wait_for(seen, 30, what)


def draw(picture, identity, metadata, status):
    """The player as a desktop's media widget draws it: the program, the track, the one button."""
    os.makedirs(os.path.dirname(picture), exist_ok=True)
    # Pause while it plays (two bars), play while it is stopped (a triangle).
    button = ("rectangle 336,48 342,72 rectangle 350,48 356,72" if status == "Playing"
              else "polygon 338,48 338,72 358,60")
    subprocess.run([
        "convert", "-size", "380x120", "xc:#1c1c1e",
        "-fill", "#3a3a3f", "-draw", "roundrectangle 10,10 370,110 10,10",
        "-fill", "#5b8def", "-draw", "roundrectangle 22,22 98,98 8,8",
        "-fill", "#b0b0b8", "-font", "DejaVu-Sans", "-pointsize", "11",
        "-annotate", "+112+34", f"{identity} \u00b7 {status}",
        "-fill", "white", "-font", "DejaVu-Sans-Bold", "-pointsize", "15",
        "-annotate", "+112+58", metadata["xesam:title"],
        "-font", "DejaVu-Sans", "-pointsize", "13",
        "-annotate", "+112+78", ", ".join(metadata["xesam:artist"]),
        "-fill", "#b0b0b8", "-pointsize", "11", "-annotate", "+112+96", metadata["xesam:album"],
        "-fill", "white", "-draw", button, picture], check=True, timeout=60)


def case_media_keys(session, args):
    session.start_display()
    pages = ui_server("player-bridge.js")
    try:
        harness = session.spawn([args.harness, "ui"], {
            "ORVALO_HARNESS_PAGE_URL": f"http://127.0.0.1:{pages.port}/index.html"})
        session.window()
        client = MediaClient()
        wait_for(client.owned, 30, "the window to own its media player name")
        check((client.get(ROOT, "Identity"), client.get(ROOT, "DesktopEntry")) ==
              ("Orvalo Presence", "app.orvalo.PresenceHarness"),
              "Identity and DesktopEntry name the program")
        abilities = {name: client.get(PLAYER, name) for name in (
            "CanPlay", "CanPause", "CanControl", "CanGoNext", "CanGoPrevious", "CanSeek")}
        check(abilities == {"CanPlay": True, "CanPause": True, "CanControl": True,
                            "CanGoNext": False, "CanGoPrevious": False, "CanSeek": False},
              f"it plays and pauses, and goes nowhere else: {abilities}")

        # The track the page shows, as the widget reads it.
        metadata = wait_for(lambda: (m := client.get(PLAYER, "Metadata")).get("xesam:title") and m,
                            30, "the page's track in Metadata")
        check({key: metadata.get(key) for key in (
            "xesam:title", "xesam:artist", "xesam:album", "mpris:length")} == {
            "xesam:title": "Night Drive", "xesam:artist": ["Lumen Park"],
            "xesam:album": "Afterglow", "mpris:length": 200000000},
            f"Metadata names the track: {metadata}")
        check(metadata.get("mpris:trackid", "").startswith("/") and
              metadata["mpris:trackid"] != "/org/mpris/MediaPlayer2/TrackList/NoTrack",
              f"the track has an id of its own: {metadata.get('mpris:trackid')}")
        check(client.get(PLAYER, "PlaybackStatus") == "Stopped",
              "with the switch off the player is Stopped")

        # The media key: the page's switch turns on, the player asks for its ticket as a click
        # would, and the widget hears Playing because the switch says so.
        asked = sum(1 for e in session.log() if e.get("command") == "get_audio_ticket")
        client.call("PlayPause")
        client.status_becomes("Playing", "PlayPause to turn the page's switch on")
        wait_for(lambda: sum(1 for e in session.log() if e.get("command") == "get_audio_ticket")
                 > asked, 30, "the page to start the high-quality audio")
        draw(os.path.join(args.artifacts, "media-widget.png"), client.get(ROOT, "Identity"),
             client.get(PLAYER, "Metadata"), client.get(PLAYER, "PlaybackStatus"))
        client.changes.clear()
        client.call("PlayPause")
        client.status_becomes("Stopped", "PlayPause again to turn it off")
        for method, status in (("Play", "Playing"), ("Pause", "Stopped"), ("Play", "Playing"),
                               ("Stop", "Stopped")):
            client.changes.clear()
            client.call(method)
            client.status_becomes(status, f"{method} to leave the player {status}")
        # Calls that change nothing leave it as it is.
        client.call("Pause")
        client.call("Next")
        client.pump()
        check(client.get(PLAYER, "PlaybackStatus") == "Stopped", "Pause when off stays Stopped")

        session.end_harness(harness, "media")
        wait_for(lambda: not client.owned(), 30, "the player's name to go with the window")
        client.bus.signal_unsubscribe(client.subscription)
    finally:
        pages.stop()
