"""The private desktop a window case runs in: a display (Xvfb, or weston for Wayland), a private
HOME and XDG folders, the processes the case started, and what can be read of them: the harness's
log, the X windows, screenshots and their pixels, the processes below a program."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import x11_close  # noqa: E402

SIDEBAR = (0x25, 0x25, 0x27)
CONTENT = (0x1C, 0x1C, 0x1E)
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
        # Short and under /tmp whatever TMPDIR says: the display's and the compositor's sockets
        # lie below, and a Unix socket's path holds at most 107 bytes.
        self.root = tempfile.mkdtemp(prefix="orvalo-shell-", dir="/tmp")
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

    def private_activation(self):
        """Services the bus starts for the case (the keyring the engine asks for) get the case's
        private HOME and XDG folders instead of the runner's."""
        names = ("HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME")
        result = self.run(["dbus-update-activation-environment",
                           *(f"{name}={self.env[name]}" for name in names)], 30)
        check(result.returncode == 0, f"the bus kept the runner's environment: {result.stderr}")

    def start_display(self, height=SCREEN_H):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{SCREEN_W}x{height}x24",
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

    def window_text(self, wid, name, crop=None):
        """The words the window shows (or the part x, y, w, h of it), read by OCR from a
        screenshot (kept as `name`) of it alone, enlarged three times, as one line."""
        shot = self.screenshot(name)
        x, y, w, h = self.geometry(wid)
        cx, cy, cw, ch = crop or (0, 0, w, h)
        big = shot.replace(".png", "-3x.png")
        subprocess.run(["convert", shot, "-crop", f"{cw}x{ch}+{x + cx}+{y + cy}", "-resize",
                        "300%", big], check=True, timeout=60)
        text = subprocess.run(["tesseract", big, "-"], capture_output=True, text=True,
                              timeout=60).stdout
        return " ".join(text.split())

    def end_harness(self, harness, label):
        """Ends a harness run (SIGTERM: it closes its window and quits cleanly), waits for its
        window to go, and sets its log aside as <log>.<label> so that the next run starts a new one."""
        harness.send_signal(signal.SIGTERM)
        harness.wait(timeout=30)
        wait_for(lambda: not self.windows(), 30, "the window to close")
        os.replace(self.log_path, self.log_path + f".{label}")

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


def in_session(kind):
    """Runs the case in a session of this class instead of the plain X11 one."""
    def mark(case):
        case.session = kind
        return case
    return mark


def close_window(session, wid):
    try:
        x11_close.close_window(session.env["DISPLAY"], wid)
    except RuntimeError as error:
        check(False, str(error))


def fake_opener(session):
    """A fake xdg-open on PATH that records its arguments, NUL-separated, and its environment in
    the same name with ".env"."""
    folder = os.path.join(session.root, "bin")
    os.makedirs(folder)
    record = os.path.join(session.root, "opened")
    script = os.path.join(folder, "xdg-open")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nenv > '{record}.env'\n"
                f"printf '%s\\0' \"$@\" > '{record}.tmp' && mv '{record}.tmp' '{record}'\n")
    os.chmod(script, 0o755)
    session.env["PATH"] = folder + ":" + session.env.get("PATH", "/usr/bin:/bin")
    return record


# --- processes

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


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


# What the program says when its page's process runs unconfined or fell back to that, and when
# it loads the page again after its process ended.
UNCONFINED = "Orvalo Presence: the page runs without WebKit's sandbox: "
FELL_BACK = "Orvalo Presence: the page's process could not start in WebKit's sandbox"
RELOADED = "Orvalo Presence: the page's process ended; loading the page again"


# --- pictures

def pixel(png, x, y):
    out = subprocess.run(["convert", png, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, timeout=30).stdout
    # "# ImageMagick pixel enumeration: ..." then "0,0: (37,37,39)  #252527  srgb(37,37,39)"
    line = [line for line in out.splitlines() if not line.startswith("#")][0]
    hexcode = line.split("#")[1][:6]
    return tuple(int(hexcode[i:i + 2], 16) for i in (0, 2, 4))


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


# --- Wayland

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
    weston's window at 0,0, which weston passes on as Wayland pointer events.

    weston's X11 backend turns X motion into relative Wayland motion from the spot of the last X
    event it saw, and learns the spot at first from the EnterNotify X sends when its window maps
    under the pointer. That event can arrive while weston still waits for its window's map and
    configure notifications, a wait that drops every other event; without it weston's pointer and
    its last spot disagree, and every click lands elsewhere on its desktop. So the X screen
    is taller than weston's window and the pointer starts below it: the first move into the
    window is a real crossing, whose EnterNotify weston handles as input and which sets both."""

    OUTSIDE = (0, SCREEN_H + 50)  # below weston's window, on the taller X screen

    def start_display(self):
        Session.start_display(self, SCREEN_H + 100)
        self.x_display = self.env.pop("DISPLAY")
        subprocess.run(["xdotool", "mousemove", "--sync", *map(str, self.OUTSIDE)],
                       env=dict(self.env, DISPLAY=self.x_display), check=True, timeout=30)
        self.start_weston("x11-backend.so", {"DISPLAY": self.x_display})

    def click(self, x, y):
        pointer = ["xdotool", "mousemove", "--sync", str(x), str(y)]
        subprocess.run(pointer, env=dict(self.env, DISPLAY=self.x_display), check=True,
                       timeout=30)
        time.sleep(0.3)  # the page sees the pointer arrive before the button
        subprocess.run(["xdotool", "click", "1"], env=dict(self.env, DISPLAY=self.x_display),
                       check=True, timeout=30)
