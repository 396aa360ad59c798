"""A page whose web process ends: loaded again a few times, then the error page."""

import os
import signal
import time

from .session import (FELL_BACK, RELOADED, SIDEBAR, check, output_of, pixel, wait_for,
                      web_processes)

GAVE_UP = "Orvalo Presence: the page's process keeps ending; showing the error page"


def case_page_crash(session, args):
    """A page process that dies after the page loaded: the page is loaded again, a few times in a
    row; after that the window shows the error page instead of staying blank."""
    session.start_display()
    harness = session.spawn([args.harness, "ui"])
    wid = session.window()

    def polls():
        return sum(1 for e in session.log()
                   if e["kind"] == "call" and e["command"] == "presence_status")

    def kill_page(gone):
        pages = wait_for(lambda: [p for p in web_processes(harness) if p not in gone], 60,
                         "a web process for the page")
        for pid in pages:
            os.kill(pid, signal.SIGKILL)
        return gone + pages

    wait_for(lambda: polls() >= 2, 60, "the page to poll presence_status")
    killed = kill_page([])
    # The page comes back in a new process: it polls again and shows the link screen.
    after_kill = polls()
    wait_for(lambda: polls() >= after_kill + 3, 60, "the reloaded page to poll again")
    time.sleep(1.0)
    shot = session.screenshot("page-crash-reloaded.png")
    x, y, _, _ = session.geometry(wid)
    check(pixel(shot, x + 20, y + 300) == SIDEBAR, "the reloaded page does not show its sidebar")

    # Two more endings are reloaded; the fourth in a row leaves the error page, which has no
    # script and so never calls the bridge.
    for _ in range(2):
        seen = polls()
        killed = kill_page(killed)
        wait_for(lambda: polls() > seen, 60, "the page to come back")
    killed = kill_page(killed)
    wait_for(lambda: GAVE_UP in output_of(harness), 30, "the error page")
    wait_for(lambda: [p for p in web_processes(harness) if p not in killed], 60,
             "the error page's process")
    time.sleep(2.0)
    settled = polls()
    time.sleep(2.0)
    check(polls() == settled, "the page still runs after the error page was shown")
    text = session.window_text(wid, "page-crash-error.png")
    check("stopped working" in text, f"the error page reads {text!r}")
    said = [line for line in output_of(harness).splitlines()
            if line.startswith((RELOADED, GAVE_UP, FELL_BACK))]
    check(said == [RELOADED] * 3 + [GAVE_UP], f"said {said}")
