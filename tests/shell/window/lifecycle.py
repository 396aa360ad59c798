"""Starting and ending: no display, quitting by the window and by signals with status 0 and no
crash, what the page stores lasting across a restart, and a device token an older page stored
leaving WebKit's files once the engine keeps the link."""

import os
import signal
import stat
import subprocess
import time

from .servers import network_stand_in
from .session import Failure, check, close_window, output_of, wait_for

def case_no_display(session, args):
    result = session.run([args.app], 60, {"DISPLAY": ":31999"})
    check(result.returncode != 0, "started without a display")
    check("Orvalo Presence could not start" in result.stderr,
          f"unexpected message: {result.stderr!r}")


# Cycles of start and quit; each takes a few seconds, so the case stays well under a minute.
QUIT_CYCLES = 12
CRASH_WORDS = ("Segmentation fault", "Aborted", "core dumped", "AddressSanitizer",
               "ThreadSanitizer", "runtime error:", "terminate called")


def case_quiet_quit(session, args):
    """Closing the window, SIGTERM and SIGINT each end the program with status 0 and no crash,
    whatever its engine is doing at that moment: the quit comes at a different point of the
    start-up (keyring read, worker start, page load) in each cycle."""
    session.start_display()
    ways = ("close the window", "SIGTERM", "SIGINT")
    for cycle in range(QUIT_CYCLES):
        program = session.spawn([args.app])
        wid = session.window()
        time.sleep((cycle * 0.13) % 1.2)
        way = ways[cycle % len(ways)]
        if way == "close the window":
            close_window(session, wid)
        else:
            program.send_signal(signal.SIGTERM if way == "SIGTERM" else signal.SIGINT)
        try:
            status = program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure(f"cycle {cycle}: the program did not end after: {way}")
        said = output_of(program)
        check(status == 0, f"cycle {cycle} ({way}): exit status {status}:\n{said}")
        check(not any(word in said for word in CRASH_WORDS),
              f"cycle {cycle} ({way}): the program reported a crash:\n{said}")
        wait_for(lambda: not session.windows(), 30, "the window to close")


def case_persistence(session, args):
    session.start_display()
    stand_in = network_stand_in(session.root)
    env = {"ORVALO_HARNESS_CA": stand_in.ca_bundle, "ORVALO_PROBE_PORT": str(stand_in.port)}
    # The web data (local storage) and cache (artwork, what was played) are the owner's alone:
    # a missing folder is made so, one left open by an older version is closed.
    data = os.path.join(session.env["XDG_DATA_HOME"], "app.orvalo.PresenceHarness")
    cache = os.path.join(session.env["XDG_CACHE_HOME"], "app.orvalo.PresenceHarness")
    os.makedirs(data)
    os.chmod(data, 0o755)
    try:
        first = session.spawn([args.harness, "probe"], env)
        check(session.probe("storage")["previous"] is None, "fresh storage was not empty")
        for folder in (data, cache):
            mode = stat.S_IMODE(os.stat(folder).st_mode)
            check(mode == 0o700, f"{folder} has mode {mode:o}")
        session.probe("still-here")
        session.end_harness(first, "first")

        session.spawn([args.harness, "probe"], env)
        check(session.probe("storage")["previous"] == "kept",
              "local storage did not survive a restart")
    finally:
        stand_in.stop()


def case_persistence_refused(session, args):
    """A data folder that cannot be made private (a symbolic link stands in its place): the page
    runs with website data kept in memory, so nothing is written where the link leads and nothing
    outlives the run."""
    session.start_display()
    stand_in = network_stand_in(session.root)
    env = {"ORVALO_HARNESS_CA": stand_in.ca_bundle, "ORVALO_PROBE_PORT": str(stand_in.port)}
    data = os.path.join(session.env["XDG_DATA_HOME"], "app.orvalo.PresenceHarness")
    elsewhere = os.path.join(session.root, "elsewhere")
    os.makedirs(elsewhere)
    os.chmod(elsewhere, 0o755)
    os.makedirs(os.path.dirname(data), exist_ok=True)
    os.symlink(elsewhere, data)
    try:
        first = session.spawn([args.harness, "probe"], env)
        check(session.probe("storage")["previous"] is None, "fresh storage was not empty")
        session.probe("still-here")
        session.end_harness(first, "first")

        session.spawn([args.harness, "probe"], env)
        check(session.probe("storage")["previous"] is None, "local storage outlived the run")
        check(os.listdir(elsewhere) == [], f"written where the link leads: {os.listdir(elsewhere)}")
        mode = stat.S_IMODE(os.stat(elsewhere).st_mode)
        check(mode == 0o755, f"the link's target changed to mode {mode:o}")
        check(os.path.islink(data), "the link was replaced")
    finally:
        stand_in.stop()


def files_holding(folder, token):
    """Files under the folder whose bytes hold the token, as UTF-8 or as UTF-16 (WebKit keeps
    local storage values in UTF-16)."""
    forms = (token.encode(), token.encode("utf-16-le"))
    found = []
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(form in data for form in forms):
                found.append(os.path.relpath(path, folder))
    return found


def case_legacy_token_cleared(session, args):
    """A device token an earlier version of the page kept in local storage is handed to the
    engine; once the engine keeps the link itself, no copy stays in WebKit's files on disk."""
    session.start_display()
    stand_in = network_stand_in(session.root)
    token = "legacyCopy" + "Q7" * 20
    data = os.path.join(session.env["XDG_DATA_HOME"], "app.orvalo.PresenceHarness")
    link_folder = os.path.join(session.root, "link")
    try:
        first = session.spawn([args.harness, "probe"],
                              {"ORVALO_HARNESS_CA": stand_in.ca_bundle,
                               "ORVALO_PROBE_PORT": str(stand_in.port),
                               "ORVALO_PROBE_LEGACY_TOKEN": token})
        session.probe("legacy-stored")
        session.probe("storage")
        session.end_harness(first, "first")
        check(files_holding(data, token), "the old page's token never reached the disk")

        second = session.spawn([args.harness, "ui"], {"ORVALO_HARNESS_TOKEN_FOLDER": link_folder})
        wait_for(lambda: any(e.get("command") == "restore_presence_device" for e in session.log()),
                 60, "the page to hand over the old token")
        wait_for(lambda: any(e.get("command") == "presence_link_place" for e in session.log()),
                 60, "the page to ask where the link lasts")
        wait_for(lambda: not files_holding(data, token), 30,
                 "the token to leave WebKit's files")
        session.end_harness(second, "second")
        check(not files_holding(data, token),
              f"WebKit's files still hold the token: {files_holding(data, token)}")
        check(files_holding(link_folder, token), "the engine did not keep the link")
    finally:
        stand_in.stop()
