"""What the page may reach and see: the bridge, the network policy and the content security
policy (the probe page), frames that try to leave, and the page's process in WebKit's sandbox where
bubblewrap works, with the reasons it runs without it elsewhere, said on stderr and in the
window."""

import os
import signal
import threading
import time

from .servers import PROBE_DIR, LoopbackServer, Reply, network_stand_in, read_served
from .session import (FELL_BACK, RELOADED, UNCONFINED, WIDTH, Failure, check, fake_opener,
                      output_of, own_mount_namespace, thread_names, wait_for, web_processes)

# The window's own line, over the page's top right, while the page runs without the sandbox.
NOTICE = "Running without the web sandbox"
# WebKit's name for the thread of a web process that receives the window's messages (WebKit 2.50).
IPC_RECEIVER = "ReceiveQueue"


def notice_shown(session, name, expected):
    """Whether the window's own line about the missing sandbox shows over the page's top right.
    A line that should show is read again until it does (a loaded machine draws it late), for up
    to 20 s; one that should not is read once the first frames have settled."""
    deadline = time.monotonic() + (20 if expected else 0)
    while True:
        time.sleep(1.0)  # let the frames settle before the picture
        text = session.window_text(session.window(), name, (WIDTH - 300, 0, 300, 60))
        shown = NOTICE.lower() in text.lower()
        if shown == expected or time.monotonic() >= deadline:
            return shown


def case_probe(session, args):
    session.start_display()
    stand_in = network_stand_in(session.root)
    opened = fake_opener(session)
    try:
        # The user chose one of WebKit's settings; the window sets the other for itself.
        session.spawn([args.harness, "probe"],
                      {"ORVALO_HARNESS_CA": stand_in.ca_bundle,
                       "ORVALO_PROBE_PORT": str(stand_in.port), "JSC_useDFGJIT": "0"})
        session.window()

        bridge = session.probe("bridge")
        check(bridge["secure"] is True, "the page is not a secure context")
        check(bridge["status"]["ok"] and bridge["status"]["value"]["state"] == "needsDiscordToken",
              f"presence_status: {bridge['status']}")
        check(bridge["unknown"] == {"ok": False, "type": "string",
                                    "error": "Unknown command: no_such_command"},
              f"unknown command: {bridge['unknown']}")
        check(bridge["badArgs"] == {"ok": False, "type": "string", "error":
                                    'Invalid arguments for set_presence_enabled: "enabled" must be a boolean'},
              f"bad arguments: {bridge['badArgs']}")

        network = session.probe("network")
        check(network["socket"]["ok"], f"wss was refused: {network['socket']}")
        check(network["image"]["ok"] and network["image"]["width"] == 1,
              f"https image did not load: {network['image']}")
        for name in ("fetch", "xhr", "plainHttp"):
            check(not network[name]["ok"], f"{name} to the network succeeded: {network[name]}")
        check(network["popupOpened"] is False, "window.open opened a window")
        check(stand_in.received("/ws-probe") and stand_in.received("/image-probe.png"),
              f"stand-in saw {stand_in.paths}")

        # The policy closes <base>, plugins and frames by name, even for the page's own files,
        # which default-src 'self' alone would allow, and forms.
        policy = session.probe("policy")
        for directive, target in (("base-uri", "orvalo://localhost/"),
                                  ("object-src", "orvalo://localhost/"),
                                  ("frame-src", "orvalo://localhost/"),
                                  ("form-action", f"https://127.0.0.1:{stand_in.port}")):
            blocked = policy["refused"].get(directive, [])
            check(any(uri.startswith(target) for uri in blocked),
                  f"{directive} did not refuse {target}: refused {policy['refused']}")
        check(policy["baseURI"] == "orvalo://localhost/index.html",
              f"a <base> element moved the page's base to {policy['baseURI']}")

        audio = session.probe("audio")
        check(audio["state"] == "running", f"Web Audio did not start: {audio}")
        check(session.probe("storage")["previous"] is None, "fresh storage was not empty")

        signin = session.probe("signin")
        check(signin["result"] == {"ok": True, "value": None}, f"start_discord_oauth: {signin}")
        wait_for(lambda: os.path.exists(opened), 30, "the browser opener to run")
        with open(opened, "rb") as f:
            opener_args = f.read().split(b"\0")[:-1]
        check(len(opener_args) == 1 and opener_args[0].startswith(
            f"https://127.0.0.1:9/oauth2/authorize?client_id={args.client_id}".encode()),
            "the opener did not get the authorization address as its one argument")
        # What the window set for its own web processes stays out of the browser; what the user
        # set reaches it.
        with open(opened + ".env") as f:
            names = {line.split("=", 1)[0] for line in f.read().splitlines() if "=" in line}
        check("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR" not in names,
              "the browser inherited the window's memory-pressure setting")
        check("JSC_useDFGJIT" in names, "the browser lost the user's JavaScriptCore setting")

        still = session.probe("still-here")
        check(still["href"] == "orvalo://localhost/index.html", f"the page navigated: {still}")
        for refused in ("/fetch-probe", "/xhr-probe", "/http-probe", "/frame-probe", "/form-probe",
                        "/popup-probe", "/navigate-probe", "/subframe-navigate-probe"):
            check(not stand_in.received(refused), f"the page reached {refused}")

        # A second launch with a callback for the pending sign-in but the wrong state: the
        # completion runs in the first instance and its event reaches the page.
        url = f"discord-{args.client_id}://authorize/callback?code=abc&state=wrong"
        second = session.run([args.harness, "probe", url], 60)
        check(second.returncode == 0, f"second launch ended with {second.returncode}")
        event = session.probe("event", 30)
        check(event["payload"] == {"error": "Discord sign-in state did not match. Try again.",
                                   "ok": False}, f"event: {event}")

        # A sign-in declined at Discord ends the page's wait at once, with a reason.
        declined = f"discord-{args.client_id}://authorize/callback?error=access_denied&state=x"
        check(session.run([args.harness, "probe", declined], 60).returncode == 0,
              "the launch with a declined sign-in failed")
        wait_for(lambda: any(e["kind"] == "probe" and e["data"].get("name") == "event" and
                             e["data"]["payload"] == {"error": "Discord sign-in was cancelled.",
                                                      "ok": False}
                             for e in session.log()), 30, "the cancelled sign-in's event")
    finally:
        stand_in.stop()


def case_sandbox(session, args):
    """Where bubblewrap works, the page's process runs in its own mount namespace, where none of
    the user's files in $HOME, the keyring's files and socket, nor the session bus socket exist."""
    session.start_display()
    home = session.env["HOME"]
    private = [os.path.join(home, "private-marker"), os.path.join(home, "Documents", "letter.txt"),
               os.path.join(session.env["XDG_DATA_HOME"], "keyrings", "login.keyring"),
               os.path.join(session.env["XDG_RUNTIME_DIR"], "keyring", "control")]
    for path in private:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("not for the page")
    harness = session.spawn([args.harness, "ui"])
    wait_for(lambda: any(e["kind"] == "call" for e in session.log()), 60, "the harness page")
    pages = web_processes(harness)
    check(pages, "no web process runs under the harness")
    bus = session.env.get("DBUS_SESSION_BUS_ADDRESS", "")
    bus_path = bus.split("path=", 1)[1].split(",")[0] if "path=" in bus else None
    for pid in pages:
        check(own_mount_namespace(pid), f"web process {pid} shares the user's mount namespace")
        root = f"/proc/{pid}/root"
        # Its root is readable from here: the system's libraries are there, the user's files not.
        check(os.path.isdir(root + "/usr/lib"), f"cannot look into web process {pid}'s root")
        for path in private + ([bus_path] if bus_path else []):
            check(not os.path.exists(root + path), f"web process {pid} sees {path}")
    check(UNCONFINED not in output_of(harness) and FELL_BACK not in output_of(harness),
          f"the harness said it runs unconfined:\n{output_of(harness)}")
    check(not notice_shown(session, "sandbox-confined.png", False),
          "the window says it runs without the sandbox")


def case_sandbox_unavailable(session, args):
    """Where the probe fails, the page runs as before and one line says why; inside Flatpak the
    probe is not needed."""
    session.start_display()
    hangs = os.path.join(session.root, "bwrap-hangs")
    with open(hangs, "w") as f:
        f.write("#!/bin/sh\nexec sleep 60\n")
    os.chmod(hangs, 0o755)
    flatpak_info = os.path.join(session.root, "flatpak-info")
    with open(flatpak_info, "w") as f:
        f.write("[Application]\nname=app.orvalo.Presence\n")
    missing = os.path.join(session.root, "no-such-bwrap")
    rows = [  # probe settings, confined, the reason printed
        ({"ORVALO_HARNESS_BWRAP": missing}, False, f"{missing} is not installed"),
        ({"ORVALO_HARNESS_BWRAP": "/bin/false"}, False,
         "/bin/false cannot set up a sandbox here"),
        ({"ORVALO_HARNESS_BWRAP": hangs}, False, f"{hangs} did not finish within 2 s"),
        ({"ORVALO_HARNESS_BWRAP": missing, "ORVALO_HARNESS_FLATPAK_INFO": flatpak_info}, True,
         None),
    ]
    for index, (env, confined, reason) in enumerate(rows):
        harness = session.spawn([args.harness, "ui"], env)
        wait_for(lambda: any(e["kind"] == "call" for e in session.log()), 60, "the harness page")
        pages = web_processes(harness)
        check(pages, f"{env}: no web process runs under the harness")
        check(all(own_mount_namespace(pid) == confined for pid in pages),
              f"{env}: the web process is {'not ' if confined else ''}confined")
        said = [line for line in output_of(harness).splitlines() if line.startswith(UNCONFINED)]
        expected = [UNCONFINED + reason] if reason else []
        check(said == expected, f"{env}: said {said}, expected {expected}")
        # Not only stderr: the window itself says so, over the page.
        check(notice_shown(session, f"sandbox-unavailable-{index}.png", not confined) == (not confined),
              f"{env}: the window's line about the sandbox is {'' if confined else 'not '}shown")
        session.end_harness(harness, index)


def gated_page():
    """Serves served/gated.html in two parts: the first at once, the rest once the returned gate
    is set."""
    gate = threading.Event()
    first, rest = read_served("gated.html").split(b"<!-- gate -->")

    def respond(request):
        # HTTP/1.0 without a length: the page ends when the connection closes. WebKit parses
        # nothing of a page while it holds only a few hundred bytes of it (the first part alone
        # never ran): the first part is padded past that.
        request.send_response(200)
        request.send_header("Content-Type", "text/html")
        request.end_headers()
        request.wfile.write(first + b" " * 1024)
        request.wfile.flush()
        gate.wait(60)
        try:
            request.wfile.write(rest)
        except OSError:
            pass  # the reader of a page whose process was ended went away
        return None

    return LoopbackServer(respond), gate


def case_sandbox_fallback(session, args):
    """A confined page process that ends before any load began in it, as one that cannot work in
    the sandbox does: the page starts once more, unconfined, one line on stderr says so, and so
    does the window.

    The process is killed as soon as it talks to the window (its thread that receives the
    window's messages runs) and well before it can begin a load, which waits on the window's
    messages. Any earlier, before it reported itself to the window, and WebKit itself stops the
    program; a fixed pause after the process appears cannot tell the two apart on a busy
    machine."""
    session.start_display()
    harness = session.spawn([args.harness, "ui"])
    # Watched closely, not at wait_for's pace: a load can begin a few tenths of a second after
    # the process appears.
    deadline = time.monotonic() + 60

    def soon(what):
        check(time.monotonic() < deadline, f"timed out waiting for {what}")
        time.sleep(0.001)

    while not (confined := web_processes(harness)):
        soon("the page's web process")
    check(len(confined) == 1, f"more than one web process for one page: {confined}")
    (page,) = confined

    def talking():
        try:
            return IPC_RECEIVER in thread_names(page)
        except FileNotFoundError:
            raise Failure("the page's process ended before it talked to the window")

    while not talking():
        soon("the page's process to talk to the window")
    os.kill(page, signal.SIGKILL)

    def said_lines():
        return [line for line in output_of(harness).splitlines()
                if line.startswith((FELL_BACK, UNCONFINED, RELOADED))]

    # Every end of the page's process is answered: the window says how it starts the page again.
    wait_for(lambda: harness.poll() is not None or said_lines(), 60,
             "the window to answer the end of the page's process")
    check(harness.poll() is None,
          f"the program ended with the page's process:\n{output_of(harness)}")
    said = said_lines()
    check(len(said) == 1 and said[0].startswith(FELL_BACK),
          f"the page's process was killed after its load began, or the window said {said}")
    pages = wait_for(lambda: web_processes(harness), 30, "the page's second process")
    check(not any(own_mount_namespace(pid) for pid in pages),
          "the page's second process is still confined")
    check(notice_shown(session, "sandbox-fallback.png", True),
          "the window does not say that the page runs without the sandbox")


def case_sandbox_recovery(session, args):
    """A confined page process that dies once its page began loading: the sandbox worked, so the
    page is loaded again in it, never unconfined."""
    session.start_display()
    page, gate = gated_page()
    try:
        harness = session.spawn([args.harness, "ui"], {"ORVALO_HARNESS_PAGE_URL": page.origin + "/"})
        # The page's first script ran, so the window has heard that the load began (what its
        # process tells the window arrives in order); the rest of the page is still held back.
        session.probe("started")
        confined = web_processes(harness)
        check(confined and all(own_mount_namespace(pid) for pid in confined),
              f"the first web process is not confined: {confined}")
        for pid in confined:
            os.kill(pid, signal.SIGKILL)
        gate.set()
        session.probe("loaded")
        pages = wait_for(lambda: [p for p in web_processes(harness) if p not in confined], 30,
                         "a new web process")
        check(all(own_mount_namespace(pid) for pid in pages),
              "the page's second process runs without the sandbox")
        said = [line for line in output_of(harness).splitlines()
                if line.startswith((FELL_BACK, UNCONFINED, RELOADED))]
        check(said == [RELOADED], f"said {said}")
        check(not notice_shown(session, "sandbox-recovery.png", False),
              "the window says it runs without the sandbox")
    finally:
        gate.set()
        page.stop()


def frame_server(port):
    """Serves served/frame-host.html (its frame aimed at the stand-in on `port`) and probe/'s
    frame.html and frame.js."""
    host = read_served("frame-host.html").replace(b"PORT", str(port).encode())

    def respond(request):
        name = request.path.split("?")[0].lstrip("/")
        if name in ("frame.html", "frame.js"):
            with open(os.path.join(PROBE_DIR, name), "rb") as f:
                body = f.read()
        else:
            body = host
        return Reply(200, "text/javascript" if name.endswith(".js") else "text/html", body)

    return LoopbackServer(respond)


def case_subframe_navigation(session, args):
    """A frame of the page's own origin that navigates itself to the network stays where it is."""
    session.start_display()
    stand_in = network_stand_in(session.root)
    frames = frame_server(stand_in.port)
    try:
        session.spawn([args.harness, "ui"],
                      {"ORVALO_HARNESS_CA": stand_in.ca_bundle,
                       "ORVALO_HARNESS_PAGE_URL": f"{frames.origin}/"})
        session.probe("frame-loaded")
        done = session.probe("frame-done")
        check(done["href"] == f"{frames.origin}/frame.html#{stand_in.port}",
              f"the frame moved to {done['href']}")
        check(not stand_in.received("/subframe-navigate-probe"), "the frame reached the network")
    finally:
        frames.stop()
        stand_in.stop()
