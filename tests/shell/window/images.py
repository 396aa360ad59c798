"""What the window shows: its geometry and size hints, the link screen, the page fitting 700x470
with every sentence whole, and the same window in a Wayland session."""

import os
import subprocess
import time

from .instance import check_second_launch_delivers
from .servers import ui_server
from .session import (CONTENT, HEIGHT, SCREEN_H, SCREEN_W, SIDEBAR, WIDTH, NestedWaylandSession,
                      Picture, WaylandSession, check, in_session, pixel, thread_names, wait_for,
                      web_processes)

SWITCH_ON = (0x34, 0xC7, 0x59)


def case_window(session, args):
    session.start_display()
    app = session.spawn([args.app])
    wid = session.window()
    # WebKit's memory-pressure monitor polls the system's memory all day; the program keeps it off.
    wait_for(lambda: web_processes(app), 30, "the page's web process")
    check("PressureMonitor" not in thread_names(app.pid),
          f"WebKit's memory-pressure monitor runs: {thread_names(app.pid)}")
    x, y, w, h = session.geometry(wid)
    check((w, h) == (WIDTH, HEIGHT), f"window is {w}x{h}, expected {WIDTH}x{HEIGHT}")
    check(abs(x - (SCREEN_W - WIDTH) // 2) <= 1 and abs(y - (SCREEN_H - HEIGHT) // 2) <= 1,
          f"window at {x},{y} is not centred")
    hints = session.x("xprop", "-id", wid, "WM_NORMAL_HINTS")
    check(f"minimum size: {WIDTH} by {HEIGHT}" in hints and
          f"maximum size: {WIDTH} by {HEIGHT}" in hints,
          f"the size hints allow resizing:\n{hints}")


def case_link_screen(session, args):
    session.start_display()
    session.spawn([args.harness, "ui"])
    session.window()
    # The page asks for the status once it is up, and it restored nothing on a fresh profile.
    wait_for(lambda: sum(1 for e in session.log()
                         if e["kind"] == "call" and e["command"] == "presence_status") >= 1,
             60, "the page to ask for presence_status")
    check(not any(e.get("command") == "restore_presence_device" for e in session.log()),
          "a fresh profile restored a device token")
    time.sleep(1.0)  # let the first frames settle before the picture
    shot = session.screenshot("link-screen.png")
    x, y, w, h = session.page_box(shot)
    check((w, h) == (WIDTH, HEIGHT), f"window is {w}x{h}")
    colour = pixel(shot, x + 20, y + 300)
    check(colour == SIDEBAR, f"sidebar colour {colour} is not #252527")
    # Under Wayland the page was found by its sidebar's colour, so the check above holds by
    # construction there: the content column's corner, found by position alone, is what shows
    # the page drawn in place at its size.
    colour = pixel(shot, x + w - 10, y + h - 8)
    check(colour == CONTENT, f"content colour {colour} is not #1c1c1e")
    print(f"screenshot: {shot}")


def case_fits(session, args):
    """Player, link and settings screens at 700x470 in the real window: every named element
    inside."""
    session.start_display()
    pages = ui_server("fit-bridge.js")
    os.makedirs(args.artifacts, exist_ok=True)
    try:
        for screen in ("player", "link", "settings"):
            url = f"http://127.0.0.1:{pages.port}/index.html?screen={screen}"
            harness = session.spawn([args.harness, "ui"], {"ORVALO_HARNESS_PAGE_URL": url})
            wid = session.window()
            report = session.probe(f"fit-{screen}")
            x, y, w, h = session.geometry(wid)
            check((w, h) == (WIDTH, HEIGHT), f"window is {w}x{h}")
            check((report["width"], report["height"]) == (WIDTH, HEIGHT),
                  f"the page is {report['width']}x{report['height']}")
            print(f"{screen}: root font size {report['fontSize']}")
            for name, box in report["boxes"].items():
                inside = (box["left"] >= 0 and box["top"] >= 0 and box["right"] <= WIDTH and
                          box["bottom"] <= HEIGHT)
                # Titles and authors may end in an ellipsis; a sentence is read whole.
                whole = not box["cut"] or name in ("#track-title", "#track-author")
                check(box["drawn"] and inside and whole,
                      f"{screen}: {name} is not wholly on screen: {box}")
            if screen == "player":
                # The long folder is shortened in the middle; the whole of it is the tooltip.
                row = report["boxes"]["#link-place-message"]
                check("\u2026" in row["text"] and row["text"].endswith("/app.orvalo.Presence (no keyring found)")
                      and len(row["title"]) == 190 and row["title"].endswith("/app.orvalo.Presence"),
                      f"the link row shows {row['text']!r} with the tooltip {row['title']!r}")
            check(not report["scrolls"], f"{screen}: the content scrolls "
                  f"({report['scrollHeight']} px in {report['clientHeight']} px)")
            shot = os.path.join(args.artifacts, f"window-{screen}-{WIDTH}x{HEIGHT}.png")
            subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", shot],
                           env=session.env, check=True, timeout=60)
            print(f"screenshot: {shot}")
            session.end_harness(harness, screen)
    finally:
        pages.stop()


@in_session(WaylandSession)
def case_wayland_link_screen(session, args):
    """The window in a Wayland session: the link screen as on X11, and URL delivery."""
    case_link_screen(session, args)
    check_second_launch_delivers(
        session, args, f"discord-{args.client_id}:/authorize/callback?code=abc&state=xyz")


@in_session(NestedWaylandSession)
def case_wayland_clicks(session, args):
    """A click in a Wayland session reaches the page: it turns the presence switch off."""
    session.start_display()
    session.spawn([args.harness, "ui"])
    session.window()
    switch = wait_for(lambda: Picture(session.screenshot("switch-on.png")).bounding_box(SWITCH_ON),
                      60, "the presence switch to show as on")
    x, y, w, h = switch
    session.click(x + w // 2, y + h // 2)
    wait_for(lambda: any(e.get("command") == "set_presence_enabled" for e in session.log()), 30,
             "the click to reach the page")
    wait_for(lambda: Picture(session.screenshot("switch-off.png")).bounding_box(SWITCH_ON) is None,
             30, "the switch to show as off")
