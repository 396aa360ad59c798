"""One instance: a second launch hands its URL to the running one and ends, a launch by a URL
brings the window up and delivers it, a forwarding launch starts no engine and refuses an address
that is not UTF-8, an event sent before the page listened reaches it, and a callback brings the
window to the front."""

import json
import os
import subprocess

from .session import SCREEN_H, SCREEN_W, check, fake_opener, wait_for

def case_second_launch(session, args):
    session.start_display()
    url = (f"discord-{args.client_id}:/authorize/callback?code=abc&state=xyz")
    # The program itself: the second launch hands over and ends, the first keeps its one window.
    session.spawn([args.app])
    wid = session.window()
    second = session.run([args.app, url], 60)
    check(second.returncode == 0, f"second launch ended with {second.returncode}: {second.stderr}")
    # The running instance has handled the URL once its page says what became of it (no sign-in
    # was pending); a window it opened for the URL would be there by then.
    wait_for(lambda: "sign-in was in progress" in session.window_text(wid, "second-launch.png"), 60,
             "the running instance to answer the callback on its page")
    check(len(session.windows()) == 1, "a second window appeared")

    # The harness logs what reaches the running instance's callback handler.
    session.spawn([args.harness, "ui"])
    wait_for(lambda: any(e["kind"] == "call" for e in session.log()), 60, "the harness page")
    check_second_launch_delivers(session, args, url)


def check_second_launch_delivers(session, args, url):
    second = session.run([args.harness, "ui", url], 60)
    check(second.returncode == 0, f"second harness launch ended with {second.returncode}")
    deliveries = wait_for(lambda: [e for e in session.log() if e["kind"] == "urls"], 30,
                          "the URL to reach the running instance")
    check(json.loads(deliveries[0]["payload"]) == [url],
          f"delivered {deliveries[0]['payload']!r}")


def case_launch_with_url(session, args):
    """Opened by the browser while not running: the window comes up and the URL is delivered."""
    session.start_display()
    url = f"discord-{args.client_id}:/authorize/callback?code=abc&state=xyz"
    session.spawn([args.harness, "ui", url])
    session.window()
    deliveries = wait_for(lambda: [e for e in session.log() if e["kind"] == "urls"], 60,
                          "the URL to be delivered")
    check(json.loads(deliveries[0]["payload"]) == [url],
          f"delivered {deliveries[0]['payload']!r}")
    wait_for(lambda: any(e.get("command") == "presence_status" for e in session.log()), 60,
             "the page to start")


def case_forwarding_launch(session, args):
    """A launch that only hands its URL to the running instance starts no engine of its own: it
    opens no network connection and no Discord socket and makes no keyring call. What it sent
    and connected to is read from strace, whose trace does show the hand-over itself."""
    session.start_display()
    session.spawn([args.app])
    session.window()
    url = f"discord-{args.client_id}:/authorize/callback?code=abc&state=xyz"
    trace = os.path.join(session.root, "forwarding.trace")
    second = session.run(["strace", "-f", "-qq", "-s", "65536", "-o", trace,
                          "-e", "trace=connect,sendmsg,sendto,write,writev", args.app, url], 60)
    check(second.returncode == 0, f"the forwarding launch ended with {second.returncode}: "
                                  f"{second.stderr}")
    with open(trace, errors="replace") as f:
        lines = f.read().splitlines()
    check(any("org.gtk.Application" in line for line in lines),
          "the trace does not show the URL being handed over")
    found = {
        "a network connection": [l for l in lines if "connect(" in l and "AF_INET" in l],
        "a Discord socket": [l for l in lines if "discord-ipc" in l],
        "a keyring call": [l for l in lines if "org.freedesktop.secrets" in l or
                           "org.freedesktop.Secret." in l],
    }
    for what, evidence in found.items():
        check(not evidence, f"the forwarding launch made {what}:\n" + "\n".join(evidence[:3]))
    check(len(session.windows()) == 1, "a second window appeared")

    # An address that is not UTF-8 cannot travel to the running instance: the launch refuses it
    # with one line and a failure status, rather than a GLib critical and success.
    bad = f"discord-{args.client_id}:/authorize/callback?code=ab".encode() + b"\xff&state=xyz"
    refused = subprocess.run([os.fsencode(args.app), bad], env=session.env, capture_output=True,
                             timeout=60)
    said = refused.stderr.decode(errors="replace").splitlines()
    check(refused.returncode != 0, f"the launch with a non-UTF-8 address ended with 0: {said}")
    check(len(said) == 1 and "not valid UTF-8" in said[0], f"it said {said}")
    check(len(session.windows()) == 1, "a second window appeared")


def case_late_listener(session, args):
    """An event sent before the page listened is delivered once it does: launched by a callback
    for which no sign-in is pending, the program reports the failure before its page has even
    loaded, and the page still hears it."""
    session.start_display()
    fake_opener(session)  # the probe page also starts a sign-in of its own later
    url = f"discord-{args.client_id}:/authorize/callback?code=abc&state=xyz"
    session.spawn([args.harness, "probe", url])
    event = session.probe("event", 60)
    check(event["payload"] == {"error": "No Discord sign-in was in progress.", "ok": False},
          f"event: {event}")


def stacked_top_down(session):
    """The screen's top-level windows, the topmost first."""
    ids = []
    for line in session.x("xwininfo", "-root", "-children").splitlines():
        line = line.strip()
        if line.startswith("0x"):
            ids.append(int(line.split()[0], 16))
    return ids


def case_present_on_callback(session, args):
    """A callback brings the window to the front, above whatever covered it."""
    session.start_display()
    session.spawn([args.harness, "ui"])
    ours = int(session.window())
    cover = session.spawn(["xmessage", "-geometry", f"{SCREEN_W}x{SCREEN_H}+0+0", "covering"])
    covering = int(wait_for(lambda: session.windows("xmessage"), 30, "the covering window")[0])

    def above(a, b):
        order = stacked_top_down(session)
        return a in order and b in order and order.index(a) < order.index(b)
    wait_for(lambda: above(covering, ours), 30, "the covering window to lie on top")
    url = f"discord-{args.client_id}:/authorize/callback?code=abc&state=xyz"
    second = session.run([args.harness, "ui", url], 60)
    check(second.returncode == 0, f"second launch ended with {second.returncode}")
    wait_for(lambda: above(ours, covering), 30, "the window to come to the front")
    check(cover.poll() is None, "the covering window went away")
