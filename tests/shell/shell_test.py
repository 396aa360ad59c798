#!/usr/bin/env python3
"""Window tests for Orvalo Presence under a private Xvfb.

Each case starts its own X server on a free display (-displayfd), gives the program a private
HOME and XDG folders, and looks at real effects: the X window's geometry and size hints, a
screenshot, the harness's log of bridge calls and URL deliveries, the requests a stand-in HTTPS
and WebSocket server on loopback received, and the arguments a fake browser opener was given.
Run it inside dbus-run-session so that single-instance forwarding uses a private bus.
The wayland_* cases run the program under weston instead, with no X display at all.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import x11_close  # noqa: E402

SIDEBAR = (0x25, 0x25, 0x27)
WIDTH, HEIGHT = 700, 470
SCREEN_W, SCREEN_H = 1280, 800


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise Failure(f"timed out waiting for {what}")


class Session:
    """A private X display and home; cleans up every process it started."""

    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="orvalo-shell-")
        self.processes = []
        self.env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "DISPLAY", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                     "XDG_CONFIG_HOME"):
            self.env.pop(name, None)
        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "runtime")
        for path in (home, runtime):
            os.makedirs(path, mode=0o700)
        self.env.update(HOME=home, XDG_RUNTIME_DIR=runtime, GDK_BACKEND="x11",
                        NO_AT_BRIDGE="1", XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        XDG_CONFIG_HOME=os.path.join(home, ".config"))
        self.log_path = os.path.join(self.root, "harness.log")
        self.env["ORVALO_HARNESS_LOG"] = self.log_path

    def start_display(self):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.processes.append(xvfb)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        check(number.strip().isdigit(), "Xvfb did not report its display")
        self.env["DISPLAY"] = ":" + number.strip().decode()

    def spawn(self, argv, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        out = open(os.path.join(self.root, f"proc-{len(self.processes)}.log"), "wb")
        process = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT)
        process.output_path = out.name
        self.processes.append(process)
        return process

    def run(self, argv, timeout, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        return subprocess.run(argv, env=env, capture_output=True, timeout=timeout, text=True)

    def x(self, *argv):
        result = subprocess.run(list(argv), env=self.env, capture_output=True, text=True,
                                timeout=30)
        return result.stdout

    def windows(self, name="Orvalo Presence"):
        return self.x("xdotool", "search", "--onlyvisible", "--name", f"^{name}$").split()

    def window(self):
        found = wait_for(lambda: self.windows(), 60, "the window to appear")
        return found[0]

    def geometry(self, wid):
        info = {}
        for line in self.x("xwininfo", "-id", wid).splitlines():
            key, _, value = line.strip().partition(":")
            info[key] = value.strip()
        return (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]),
                int(info["Width"]), int(info["Height"]))

    def log(self):
        try:
            with open(self.log_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def probe(self, name, timeout=60):
        def find():
            for entry in self.log():
                if entry["kind"] == "probe" and entry["data"].get("name") == name:
                    return entry["data"]
            return None
        return wait_for(find, timeout, f"the probe's {name!r} report")

    def screenshot(self, name):
        os.makedirs(self.args.artifacts, exist_ok=True)
        shot = os.path.join(self.args.artifacts, name)
        subprocess.run(["import", "-window", "root", shot], env=self.env, check=True, timeout=60)
        return shot

    def page_box(self, shot):
        """Where the page sits on screen and its size: x, y, width, height."""
        return self.geometry(self.window())

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def dump_outputs(self):
        for process in self.processes:
            path = getattr(process, "output_path", None)
            if path and os.path.exists(path):
                with open(path, errors="replace") as f:
                    text = f.read()[-4000:]
                print(f"--- output of {process.args[0]} ---\n{text}")


def pixel(png, x, y):
    out = subprocess.run(["convert", png, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, timeout=30).stdout
    # "# ImageMagick pixel enumeration: ..." then "0,0: (37,37,39)  #252527  srgb(37,37,39)"
    line = [line for line in out.splitlines() if not line.startswith("#")][0]
    hexcode = line.split("#")[1][:6]
    return tuple(int(hexcode[i:i + 2], 16) for i in (0, 2, 4))


# --- stand-in HTTPS/WSS server ------------------------------------------------------------

PNG_1X1 = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def make_certificates(folder):
    """A throwaway P-256 CA and a server certificate for 127.0.0.1 and localhost."""
    def openssl(*argv):
        subprocess.run(["openssl", *argv], cwd=folder, check=True, capture_output=True,
                       timeout=60)
    openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
            "/CN=Orvalo test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    bundle = os.path.join(folder, "bundle.pem")
    with open(bundle, "w") as out:
        for name in ("ca.pem", "server.pem"):
            with open(os.path.join(folder, name)) as f:
                out.write(f.read())
    return bundle


class StandIn:
    """Answers any GET over TLS, completes WebSocket handshakes, and remembers every path."""

    def __init__(self, folder):
        self.paths = []
        lock = threading.Lock()
        paths = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with lock:
                    paths.append(self.path)
                if self.headers.get("Upgrade", "").lower() == "websocket":
                    key = self.headers.get("Sec-WebSocket-Key", "")
                    accept = base64.b64encode(hashlib.sha1(
                        (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
                    self.send_response(101)
                    self.send_header("Upgrade", "websocket")
                    self.send_header("Connection", "Upgrade")
                    self.send_header("Sec-WebSocket-Accept", accept.decode())
                    self.end_headers()
                    self.wfile.flush()
                    time.sleep(2)
                    self.close_connection = True
                    return
                body = PNG_1X1 if self.path.endswith(".png") else b"reachable"
                self.send_response(200)
                self.send_header("Content-Type",
                                 "image/png" if self.path.endswith(".png") else "text/plain")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.ca_bundle = make_certificates(folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(folder, "server.pem"),
                                os.path.join(folder, "server.key"))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def received(self, fragment):
        return any(fragment in path for path in list(self.paths))

    def stop(self):
        self.server.shutdown()


def fake_opener(session):
    """A fake xdg-open on PATH that records its arguments, NUL-separated."""
    folder = os.path.join(session.root, "bin")
    os.makedirs(folder)
    record = os.path.join(session.root, "opened")
    script = os.path.join(folder, "xdg-open")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\0' \"$@\" > '{record}.tmp' && mv '{record}.tmp' '{record}'\n")
    os.chmod(script, 0o755)
    session.env["PATH"] = folder + ":" + session.env.get("PATH", "/usr/bin:/bin")
    return record


def descendants(root):
    """Pids of every process below `root`, read from /proc."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except OSError:
            continue
        parents[int(name)] = int(text[text.rfind(")") + 2:].split()[1])
    found = {root}
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in found and pid not in found:
                found.add(pid)
                grew = True
    found.discard(root)
    return sorted(found)


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def web_processes(process):
    return [pid for pid in descendants(process.pid) if command_name(pid) == "WebKitWebProces"]


def own_mount_namespace(pid):
    return os.readlink(f"/proc/{pid}/ns/mnt") != os.readlink("/proc/self/ns/mnt")


def output_of(process):
    with open(process.output_path, errors="replace") as f:
        return f.read()


UNCONFINED = "Orvalo Presence: the page runs without WebKit's sandbox: "
FELL_BACK = "Orvalo Presence: the page's process ended before the page loaded in WebKit's sandbox"


# --- cases --------------------------------------------------------------------------------

def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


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


def case_no_display(session, args):
    result = session.run([args.app], 60, {"DISPLAY": ":31999"})
    check(result.returncode != 0, "started without a display")
    check("Orvalo Presence could not start" in result.stderr,
          f"unexpected message: {result.stderr!r}")


def case_link_screen(session, args):
    session.start_display()
    session.spawn([args.harness, "ui"])
    session.window()
    # The page polls the status: several calls, and it restored nothing on a fresh profile.
    wait_for(lambda: sum(1 for e in session.log()
                         if e["kind"] == "call" and e["command"] == "presence_status") >= 3,
             60, "the page to poll presence_status")
    check(not any(e.get("command") == "restore_presence_device" for e in session.log()),
          "a fresh profile restored a device token")
    time.sleep(1.0)  # let the first frames settle before the picture
    shot = session.screenshot("link-screen.png")
    x, y, w, h = session.page_box(shot)
    check((w, h) == (WIDTH, HEIGHT), f"window is {w}x{h}")
    colour = pixel(shot, x + 20, y + 300)
    check(colour == SIDEBAR, f"sidebar colour {colour} is not #252527")
    print(f"screenshot: {shot}")


def case_second_launch(session, args):
    session.start_display()
    url = (f"discord-{args.client_id}:/authorize/callback?code=abc&state=xyz")
    # The program itself: the second launch hands over and ends, the first keeps its one window.
    session.spawn([args.app])
    session.window()
    second = session.run([args.app, url], 60)
    check(second.returncode == 0, f"second launch ended with {second.returncode}: {second.stderr}")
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


def close_window(session, wid):
    try:
        x11_close.close_window(session.env["DISPLAY"], wid)
    except RuntimeError as error:
        check(False, str(error))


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

def case_probe(session, args):
    session.start_display()
    stand_in = StandIn(session.root)
    opened = fake_opener(session)
    try:
        session.spawn([args.harness, "probe"],
                      {"ORVALO_HARNESS_CA": stand_in.ca_bundle,
                       "ORVALO_PROBE_PORT": str(stand_in.port)})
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
        harness.send_signal(signal.SIGTERM)
        harness.wait(timeout=30)
        wait_for(lambda: not session.windows(), 30, "the window to close")
        os.replace(session.log_path, session.log_path + f".{index}")


class GatedPage:
    """Serves one page that reports through the bridge; holds the first request until opened."""

    PAGE = (b'<!doctype html><meta charset="utf-8"><title>gated</title><script>'
            b'window.__ORVALO_BRIDGE__.invoke("probe_report", {name: "loaded"});</script>')

    def __init__(self):
        self.requested = threading.Event()
        self.gate = threading.Event()
        gated = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                gated.requested.set()
                gated.gate.wait(60)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(GatedPage.PAGE)))
                self.end_headers()
                self.wfile.write(GatedPage.PAGE)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.gate.set()
        self.server.shutdown()


def case_sandbox_fallback(session, args):
    """A confined page process that dies before the page has loaded: the page starts once more,
    unconfined, and one line says so."""
    session.start_display()
    page = GatedPage()
    try:
        harness = session.spawn([args.harness, "ui"], {"ORVALO_HARNESS_PAGE_URL": page.url})
        check(page.requested.wait(60), "the page was never requested")
        confined = web_processes(harness)
        check(confined and all(own_mount_namespace(pid) for pid in confined),
              f"the first web process is not confined: {confined}")
        for pid in confined:
            os.kill(pid, signal.SIGKILL)
        page.gate.set()
        session.probe("loaded")
        pages = wait_for(lambda: [p for p in web_processes(harness) if p not in confined], 30,
                         "a new web process")
        check(not any(own_mount_namespace(pid) for pid in pages),
              "the page's second process is still confined")
        said = [line for line in output_of(harness).splitlines()
                if line.startswith((FELL_BACK, UNCONFINED))]
        check(len(said) == 1 and said[0].startswith(FELL_BACK), f"said {said}")
    finally:
        page.stop()


RELOADED = "Orvalo Presence: the page's process ended; loading the page again"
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
    shot = session.screenshot("page-crash-error.png")
    big = shot.replace(".png", "-3x.png")
    subprocess.run(["convert", shot, "-crop", f"{WIDTH}x{HEIGHT}+{x}+{y}", "-resize", "300%", big],
                   check=True, timeout=60)
    text = subprocess.run(["tesseract", big, "-"], capture_output=True, text=True,
                          timeout=60).stdout
    check("stopped working" in " ".join(text.split()), f"the error page reads {text!r}")
    said = [line for line in output_of(harness).splitlines()
            if line.startswith((RELOADED, GAVE_UP, FELL_BACK))]
    check(said == [RELOADED] * 3 + [GAVE_UP], f"said {said}")


PROBE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probe")

# Holds probe/frame.html, which tries to take its frame to the network. The page's own policy
# refuses frames altogether, so it is served from loopback with no policy: the window's navigation
# rule alone must keep the frame in place.
FRAME_HOST = r"""<!doctype html><meta charset="utf-8"><title>frames</title><script>
const report = (name, data = {}) => window.__ORVALO_BRIDGE__.invoke("probe_report", { name, ...data });
const frame = document.createElement("iframe");
frame.onload = () => report("frame-loaded");
frame.src = "./frame.html#PORT";
document.documentElement.append(frame);
const where = () => { try { return frame.contentWindow.location.href; } catch { return "another origin"; } };
setTimeout(() => report("frame-done", { href: where() }), 2500);
</script>"""


class FrameServer:
    def __init__(self, port):
        host = FRAME_HOST.replace("PORT", str(port)).encode()
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                name = self.path.split("?")[0].lstrip("/")
                if name in ("frame.html", "frame.js"):
                    with open(os.path.join(PROBE_DIR, name), "rb") as f:
                        body = f.read()
                else:
                    body = host
                self.send_response(200)
                self.send_header("Content-Type",
                                 "text/javascript" if name.endswith(".js") else "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


def case_subframe_navigation(session, args):
    """A frame of the page's own origin that navigates itself to the network stays where it is."""
    session.start_display()
    stand_in = StandIn(session.root)
    frames = FrameServer(stand_in.port)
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


def case_persistence(session, args):
    session.start_display()
    stand_in = StandIn(session.root)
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
        first.send_signal(signal.SIGTERM)  # the harness closes its window and quits cleanly
        first.wait(timeout=30)
        wait_for(lambda: not session.windows(), 30, "the first window to close")
        os.replace(session.log_path, session.log_path + ".first")

        session.spawn([args.harness, "probe"], env)
        check(session.probe("storage")["previous"] == "kept",
              "local storage did not survive a restart")
    finally:
        stand_in.stop()


# --- Wayland ------------------------------------------------------------------------------

class Picture:
    """A screenshot's pixels as packed RGB bytes."""

    def __init__(self, png):
        size = subprocess.run(["identify", "-format", "%w %h", png], capture_output=True,
                              text=True, check=True, timeout=30).stdout.split()
        self.width, self.height = int(size[0]), int(size[1])
        self.rgb = subprocess.run(["convert", png, "-depth", "8", "rgb:-"], capture_output=True,
                                  check=True, timeout=30).stdout

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def bounding_box(self, colour):
        """x, y, width, height of the pixels that have exactly this colour, or None."""
        needle, stride = bytes(colour), self.width * 3
        left, top, right, bottom = self.width, None, -1, None
        for y in range(self.height):
            row = self.rgb[y * stride:(y + 1) * stride]
            i = row.find(needle)
            while i != -1 and i % 3:
                i = row.find(needle, i + 1)
            if i == -1:
                continue
            j = row.rfind(needle)
            while j != -1 and j % 3:
                j = row.rfind(needle, 0, j + 2)
            top = y if top is None else top
            bottom = y
            left, right = min(left, i // 3), max(right, j // 3)
        if top is None:
            return None
        return left, top, right - left + 1, bottom - top + 1


class WaylandSession(Session):
    """A private headless weston in place of Xvfb: the program gets WAYLAND_DISPLAY and no DISPLAY.

    The compositor lists no windows and places them where it likes, so the page is found in a
    screenshot by its sidebar; behind it the desktop is black, so the window's shadow and border
    blend into the background and the page's width is the run of non-black pixels.
    """

    SOCKET = "wayland-orvalo"

    def start_display(self):
        self.start_weston("headless-backend.so", {})

    def start_weston(self, backend, weston_env):
        config = os.path.join(self.root, "weston.ini")
        with open(config, "w") as f:
            f.write("[shell]\nbackground-color=0xff000000\npanel-position=none\nlocking=false\n")
        self.env.pop("DISPLAY", None)
        self.spawn(["weston", f"--backend={backend}", "--use-pixman",
                    f"--socket={self.SOCKET}", f"--width={SCREEN_W}", f"--height={SCREEN_H}",
                    "--idle-time=0", f"--config={config}", "--debug"], weston_env)
        socket = os.path.join(self.env["XDG_RUNTIME_DIR"], self.SOCKET)
        wait_for(lambda: os.path.exists(socket), 30, "weston's socket")
        self.env.update(GDK_BACKEND="wayland", WAYLAND_DISPLAY=self.SOCKET)

    def windows(self, name="Orvalo Presence"):
        raise Failure("a Wayland compositor lists no windows to its clients")

    def window(self):
        # The page calling the bridge is the sign that the window is up.
        wait_for(lambda: any(e["kind"] == "call" for e in self.log()), 60, "the page to start")

    def screenshot(self, name):
        folder = tempfile.mkdtemp(dir=self.root)
        # weston-screenshooter (allowed by --debug) writes wayland-screenshot-<time>.png here.
        subprocess.run(["weston-screenshooter"], cwd=folder, env=self.env, check=True,
                       capture_output=True, timeout=60)
        (made,) = os.listdir(folder)
        os.makedirs(self.args.artifacts, exist_ok=True)
        shot = os.path.join(self.args.artifacts, "wayland-" + name)
        shutil.move(os.path.join(folder, made), shot)
        return shot

    def page_box(self, shot):
        picture = Picture(shot)
        sidebar = picture.bounding_box(SIDEBAR)
        check(sidebar is not None, f"no sidebar in {shot}")
        x, y, _, height = sidebar
        row = y + height // 2
        width = 0
        while x + width < picture.width and picture.at(x + width, row) != (0, 0, 0):
            width += 1
        return x, y, width, height


class NestedWaylandSession(WaylandSession):
    """weston on a private Xvfb (its X11 backend) for input: a headless weston has no input
    devices. The program still gets WAYLAND_DISPLAY only; xdotool moves the X pointer over
    weston's window at 0,0, which weston passes on as Wayland pointer events."""

    def start_display(self):
        Session.start_display(self)
        self.x_display = self.env.pop("DISPLAY")
        self.start_weston("x11-backend.so", {"DISPLAY": self.x_display})

    def click(self, x, y):
        pointer = ["xdotool", "mousemove", "--sync", str(x), str(y)]
        subprocess.run(pointer, env=dict(self.env, DISPLAY=self.x_display), check=True,
                       timeout=30)
        time.sleep(0.3)  # the page sees the pointer arrive before the button
        subprocess.run(["xdotool", "click", "1"], env=dict(self.env, DISPLAY=self.x_display),
                       check=True, timeout=30)


SWITCH_ON = (0x34, 0xC7, 0x59)


def case_wayland_link_screen(session, args):
    """The window in a Wayland session: the link screen as on X11, and URL delivery."""
    case_link_screen(session, args)
    check_second_launch_delivers(
        session, args, f"discord-{args.client_id}:/authorize/callback?code=abc&state=xyz")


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


SESSIONS = {"wayland_link_screen": WaylandSession, "wayland_clicks": NestedWaylandSession}

# --- layout at the window's size -----------------------------------------------------------

UI_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui")

# Stands in for ui/bridge.js: canned statuses with the longest sentences each line can get, and,
# once the page has drawn them, the boxes of the named elements reported through the real bridge.
FIT_BRIDGE = r"""
const real = window.__ORVALO_BRIDGE__;
const screen = new URLSearchParams(location.search).get("screen");
const base = { enabled: true, platform: "Linux", paired: true, nowPlaying: null };
const track = {
  title: "An Unreasonably Long Track Title That Will Not Fit", author: "Mira Vale, Ossian, The Long Names Orchestra",
  albumName: "Afterglow", uri: null, artworkUrl: null, explicit: true, lengthMs: 200000, positionMs: 61000,
  playbackState: "paused", sampledAtMs: Date.now(), transition: { label: "Blending into Tidal Lines" },
};
const player = [{ ...base, state: "connecting", nowPlaying: track,
  message: "Orvalo is temporarily unreachable. Your last presence is being held." }];
const link = [
  { ...base, state: "connected", message: "This track is live on your Discord profile.", nowPlaying: track },
  { ...base, state: "needsDiscordToken", paired: false, message: "This account link expired. Connect Discord again." },
  { ...base, state: "needsDiscordToken", paired: false, message: "Connect your Discord account to publish Rich Presence." },
];
const statuses = screen === "player" ? player : link;
// A link kept in a private file under a 170-character XDG_STATE_HOME.
const folder = `/srv/${"state-of-a-very-deeply-nested-home/".repeat(4)}${"x".repeat(25)}/app.orvalo.Presence`;
const named = {
  player: ["#presence-switch", "#presence-control-message", "#artwork", "#track-title", "#track-author",
    "#transition-state", "#progress-block", "#status-message", "#status-value", "#audio-relay-switch",
    "#audio-relay-message", "#link-place-message", "#unlink-button"],
  link: ["#presence-switch", "#presence-control-message", "#discord-connect-notice", "#discord-connect-button",
    "#discord-connect-error"],
}[screen];
const handlers = [];
let polls = 0;

export function invoke(command, args = {}) {
  if (command === "presence_status") return Promise.resolve(statuses[Math.min(polls++, statuses.length - 1)]);
  if (command === "get_audio_ticket") return Promise.reject("The audio relay service stopped unexpectedly.");
  if (command === "presence_link_place") return Promise.resolve({ kept: "file", folder });
  return real.invoke(command, args);
}

export function listen(event, handler) {
  if (event === "discord-oauth-result") handlers.push(handler);
}

const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  await later(2500);
  if (screen === "player") document.querySelector("#audio-relay-switch").click();
  else for (const h of handlers) h({ error: "Discord sign-in state did not match. Try again.", ok: false });
  await later(400);
  const boxes = {};
  for (const id of named) {
    const n = document.querySelector(id);
    const r = n.getBoundingClientRect();
    boxes[id] = { left: r.left, top: r.top, right: r.right, bottom: r.bottom, drawn: n.offsetParent !== null && r.width > 0 && r.height > 0,
      cut: n.scrollWidth > n.clientWidth, text: n.textContent, title: n.title };
  }
  const content = document.querySelector(".content");
  real.invoke("probe_report", { name: `fit-${screen}`, boxes, width: innerWidth, height: innerHeight,
    fontSize: getComputedStyle(document.documentElement).fontSize, scrolls: content.scrollHeight > content.clientHeight });
})();
"""


class PageServer:
    """Serves ui/ on loopback with a stand-in bridge module (FIT_BRIDGE unless told) in place of
    bridge.js."""

    def __init__(self, bridge=None):
        bridge_source = (bridge or FIT_BRIDGE).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                name = self.path.split("?")[0].lstrip("/") or "index.html"
                if name == "bridge.js":
                    body = bridge_source
                else:
                    path = os.path.normpath(os.path.join(UI_DIR, name))
                    if os.path.dirname(path) != os.path.normpath(UI_DIR) or not os.path.isfile(path):
                        self.send_error(404)
                        return
                    with open(path, "rb") as f:
                        body = f.read()
                types = {".html": "text/html", ".js": "text/javascript", ".css": "text/css",
                         ".png": "image/png", ".svg": "image/svg+xml"}
                self.send_response(200)
                self.send_header("Content-Type", types.get(os.path.splitext(name)[1], "application/octet-stream"))
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


def case_fits(session, args):
    """Player and link screens at 700x470 in the real window: every named element inside."""
    session.start_display()
    pages = PageServer()
    os.makedirs(args.artifacts, exist_ok=True)
    try:
        for screen in ("player", "link"):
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
            check(not report["scrolls"], f"{screen}: the content scrolls")
            shot = os.path.join(args.artifacts, f"window-{screen}-{WIDTH}x{HEIGHT}.png")
            subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", shot],
                           env=session.env, check=True, timeout=60)
            print(f"screenshot: {shot}")
            harness.send_signal(signal.SIGTERM)
            harness.wait(timeout=30)
            wait_for(lambda: not session.windows(), 30, "the window to close")
            os.replace(session.log_path, session.log_path + f".{screen}")
    finally:
        pages.stop()


# --- accessibility through AT-SPI ----------------------------------------------------------

AT_SPI_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
FOCUS_RING = (0x58, 0x65, 0xF2)  # the page's Discord accent


def near_colour(colour, expected):
    """Within one step per channel: the ring is blended at its edges and over the panels."""
    return all(abs(a - b) <= 1 for a, b in zip(colour, expected))


# Stands in for ui/bridge.js on the player screen: a linked device with a paused track, and every
# other command passed to the real bridge, which the harness logs.
PLAYER_BRIDGE = r"""
const real = window.__ORVALO_BRIDGE__;
const player = {
  state: "connected", message: "This track is live on your Discord profile.", enabled: true, platform: "Linux",
  paired: true, nowPlaying: { title: "Night Drive", author: "Lumen Park", albumName: "Afterglow", uri: null,
    artworkUrl: null, explicit: false, lengthMs: 200000, positionMs: 61000, playbackState: "paused",
    sampledAtMs: Date.now(), transition: null },
};
let unlinked = false;

export function invoke(command, args = {}) {
  if (command === "presence_status" && !unlinked) return Promise.resolve(player);
  if (command === "unlink_presence") unlinked = true;
  return real.invoke(command, args);
}

export function listen(event, handler) {
  real.listen(event, handler);
}
"""

# What a screen reader must find on each screen: role, name, and what it reads there (the checked
# state of a switch, the text of the live region, the value of the progress bar). AT-SPI here has
# no switch role: WebKitGTK shows a switch as a checkable toggle button whose ARIA role says
# "switch", which is how screen readers tell the two apart.
A11Y_SCREENS = {
    "link": [
        ("push button", "Now Playing", None),
        ("push button", "Discord card", None),
        ("toggle button", "Discord presence", {"checked": True, "xml-roles": "switch"}),
        ("push button", "Connect Discord", None),
        ("status bar", "", {"live": "polite", "text":
                            "Discord not connected. Connect your Discord account to publish Rich Presence."}),
    ],
    "player": [
        ("push button", "Now Playing", None),
        ("push button", "Discord card", None),
        ("toggle button", "Discord presence", {"checked": True, "xml-roles": "switch"}),
        ("heading", "Night Drive", None),
        ("progress bar", "Track progress", {"value": {"now": 61.0, "max": 200.0, "text": "1:01 of 3:20"}}),
        ("toggle button", "High-quality audio", {"checked": False, "xml-roles": "switch"}),
        ("push button", "Unlink", None),
        ("status bar", "", {"live": "polite", "text": "Live on Discord. This track is live on your "
                            "Discord profile. Night Drive by Lumen Park, paused at 1:01 of 3:20."}),
    ],
}

# The accessible action on a control, and what follows: the command the harness logged, the
# control's checked state afterwards, and the live region's text afterwards.
A11Y_ACTIONS = {
    "link": [
        ("toggle button", "Discord presence", "set_presence_enabled", False,
         "Presence off. Discord presence is off."),
    ],
    "player": [
        ("toggle button", "High-quality audio", "get_audio_ticket", True, None),
        ("push button", "Unlink", "unlink_presence", None,
         "Discord not connected. Connect your Discord account to publish Rich Presence."),
    ],
}


class AccessibleWindow:
    """The window's accessibility tree as a screen reader reads it."""

    def __init__(self):
        # Debian's python3-pyatspi; imported only here, once the private accessibility bus runs,
        # because the import connects to it.
        import pyatspi
        from gi.repository import GLib
        self.pyatspi = pyatspi
        self.GLib = GLib

    def _walk(self, node):
        yield node
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                yield from self._walk(child)

    def _document(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for app in (desktop.getChildAtIndex(i) for i in range(desktop.childCount)):
            if app is None:
                continue
            for node in self._walk(app):
                if node.getRoleName() == "document web" and node.name == "Orvalo Presence":
                    return node
        return None

    def find(self, role, name, timeout=60):
        def search():
            try:
                document = self._document()
                if document is None:
                    return None
                for node in self._walk(document):
                    if node.getRoleName() == role and node.name == name:
                        return node
            except self.GLib.Error:
                pass  # a node the page replaced while the walk read it: look again
            return None
        return wait_for(search, timeout, f"a {role} named {name!r} in the accessibility tree")

    def focused(self):
        """The innermost node holding the keyboard focus, as (role, name)."""
        document = self._document()
        found = None
        for node in self._walk(document) if document is not None else ():
            if node.getState().contains(self.pyatspi.STATE_FOCUSED):
                found = (node.getRoleName(), node.name)
        return found

    def roles(self):
        document = self._document()
        return [] if document is None else [
            f"{n.getRoleName()} {n.name!r}" for n in self._walk(document)]

    def reads(self, node):
        """What the checks compare: checked state, live politeness, text, value text."""
        node.clearCache()
        out = {"checked": node.getState().contains(self.pyatspi.STATE_CHECKED)}
        attributes = dict(a.split(":", 1) for a in node.getAttributes())
        out["live"] = attributes.get("live")
        out["xml-roles"] = attributes.get("xml-roles")
        try:
            out["text"] = node.queryText().getText(0, -1)
        except NotImplementedError:
            out["text"] = None
        try:
            value = node.queryValue()
            # WebKitGTK hands the words of the value over as an attribute, where screen readers
            # look for them; the Value interface carries the numbers.
            out["value"] = {"now": value.currentValue, "max": value.maximumValue,
                            "text": attributes.get("valuetext")}
        except NotImplementedError:
            out["value"] = None
        out["focusable"] = node.getState().contains(self.pyatspi.STATE_FOCUSABLE)
        return out

    def act(self, node):
        action = node.queryAction()
        check(action.nActions >= 1, f"{node.getRoleName()} {node.name!r} has no action")
        check(action.doAction(0), f"the action on {node.name!r} was refused")


def a11y_bus(session):
    """A private accessibility bus for this session, started before anything asks for one (the
    system's activation would start it with the runner's HOME and share it across sessions)."""
    session.spawn([AT_SPI_BUS_LAUNCHER, "--launch-immediately"])
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def owned():
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner",
                              GLib.Variant("(s)", ("org.a11y.Bus",)), None,
                              Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]
    wait_for(owned, 30, "the accessibility bus")


def check_screen(session, tree, screen, wid):
    controls = A11Y_SCREENS[screen]
    for role, name, expected in controls:
        node = tree.find(role, name)
        reads = tree.reads(node)
        print(f"{screen}: {role} {name!r} reads {reads}")
        for key, value in (expected or {}).items():
            # The live region and the states follow the page's polls: wait for them to settle.
            wait_for(lambda: tree.reads(node)[key] == value, 30,
                     f"{role} {name!r} to read {key} {value!r} (reads {tree.reads(node)})")
        if role in ("push button", "toggle button"):
            check(reads["focusable"], f"{role} {name!r} cannot take the keyboard focus")
    # Tab from the keyboard walks the controls in the order the table lists them, which is the
    # order they are drawn in, and the focused one wears the accent ring: the pixel just left of
    # it, halfway down, is the accent's colour.
    session.x("xdotool", "windowfocus", "--sync", wid)
    shot = os.path.join(session.root, "focus.png")
    for role, name, _ in controls:
        if role in ("push button", "toggle button"):
            session.x("xdotool", "key", "Tab")
            wait_for(lambda: tree.focused() == (role, name), 30,
                     f"Tab to reach {role} {name!r}")
            box = tree.find(role, name).queryComponent().getExtents(tree.pyatspi.DESKTOP_COORDS)
            at = (box.x - 3, box.y + box.height // 2)

            def ring():
                subprocess.run(["import", "-window", "root", shot], env=session.env, check=True,
                               timeout=60)
                return near_colour(pixel(shot, *at), FOCUS_RING)
            wait_for(ring, 30, f"the focus ring of {name!r} at {at}")
    for role, name, command, checked, announced in A11Y_ACTIONS[screen]:
        before = sum(1 for e in session.log() if e.get("command") == command)
        node = tree.find(role, name)
        tree.act(node)
        wait_for(lambda: sum(1 for e in session.log() if e.get("command") == command) > before,
                 30, f"the page to call {command} after the action on {name!r}")
        if checked is not None:
            wait_for(lambda: tree.reads(node)["checked"] == checked, 30,
                     f"{name!r} to read checked {checked}")
        if announced is not None:
            region = tree.find("status bar", "")
            wait_for(lambda: tree.reads(region)["text"] == announced, 30,
                     f"the live region to read {announced!r} (reads {tree.reads(region)['text']!r})")


def case_accessible(session, args):
    """A screen reader's view of the real window: each control by role and name, Tab through
    them with the focus ring drawn, the switches and Unlink worked through their accessible
    actions, the status sentence read from the live region."""
    session.start_display()
    session.env.pop("NO_AT_BRIDGE", None)
    a11y_bus(session)
    tree = AccessibleWindow()
    pages = PageServer(PLAYER_BRIDGE)
    try:
        for screen, extra in (("link", {}), ("player", {
                "ORVALO_HARNESS_PAGE_URL": f"http://127.0.0.1:{pages.port}/index.html"})):
            harness = session.spawn([args.harness, "ui"], extra)
            wid = session.window()
            try:
                check_screen(session, tree, screen, wid)
            except Failure:
                print(f"{screen}: the tree holds", *tree.roles(), sep="\n  ")
                raise
            harness.send_signal(signal.SIGTERM)
            harness.wait(timeout=30)
            wait_for(lambda: not session.windows(), 30, "the window to close")
            os.replace(session.log_path, session.log_path + f".{screen}")
    finally:
        pages.stop()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--app", required=True)
    parser.add_argument("--harness", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--client-id", required=True)
    args = parser.parse_args()
    session = SESSIONS.get(args.case, Session)(args)
    try:
        CASES[args.case](session, args)
    except Failure as failure:
        print(f"FAILED: {failure}")
        session.dump_outputs()
        return 1
    finally:
        session.close()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
