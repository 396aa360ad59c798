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

    def said(line):
        return output_of(harness).count(line)

    def end_page(gone):
        """Ends the one web process the page runs in, which is up (the page asked from it), and
        returns it with those ended before."""
        pages = wait_for(lambda: [p for p in web_processes(harness) if p not in gone], 60,
                         "a web process for the page")
        check(len(pages) == 1, f"the page has more than one web process: {pages}")
        os.kill(pages[0], signal.SIGKILL)
        return gone + pages

    def comes_back(reloads_before):
        """Waits for the page to ask for the status from its new process, as a page does once at
        load. A question counted before the window said it loaded the page again may be the ended
        process's, still in flight when it was killed; none comes after that line, so the next one
        is the new page's. Moving on before
        it would end the next process while it starts, and a sandboxed web process that dies
        before it reports its pid makes WebKit abort the whole window."""
        wait_for(lambda: said(RELOADED) > reloads_before, 60, "the window to load the page again")
        seen = polls()
        wait_for(lambda: polls() > seen, 60, "the page to come back")

    wait_for(lambda: polls() >= 1, 60, "the page to ask for presence_status")
    killed = end_page([])
    comes_back(0)
    # The page comes back in a new process and shows the link screen with its sidebar.
    x, y, _, _ = session.geometry(wid)
    wait_for(lambda: pixel(session.screenshot("page-crash-reloaded.png"), x + 20, y + 300) ==
             SIDEBAR, 30, "the reloaded page to show its sidebar")

    # Two more endings are reloaded; the fourth in a row leaves the error page, which has no
    # script and so never calls the bridge.
    for reloads in (1, 2):
        killed = end_page(killed)
        comes_back(reloads)
    killed = end_page(killed)
    wait_for(lambda: said(GAVE_UP) > 0, 30, "the error page")
    wait_for(lambda: [p for p in web_processes(harness) if p not in killed], 60,
             "the error page's process")
    time.sleep(2.0)
    settled = polls()
    time.sleep(2.0)
    check(polls() == settled, "the page still runs after the error page was shown")
    text = session.window_text(wid, "page-crash-error.png")
    check("stopped working" in text, f"the error page reads {text!r}")
    lines = [line for line in output_of(harness).splitlines()
             if line.startswith((RELOADED, GAVE_UP, FELL_BACK))]
    check(lines == [RELOADED] * 3 + [GAVE_UP], f"said {lines}")
