#!/usr/bin/env python3
"""Measurements scripts/bench takes inside its private session, and the table it prints.

  measure.py floor --pid PID --out FILE
      CPU and PSS of the empty WebKitGTK window (the floor) and all its processes over 60 s.
  measure.py steady --app-pid PID --window WID --service URL --ca FILE --frames-log FILE --out FILE
      With the program running, linked and publishing: CPU and PSS of all its processes over
      60 s with the window shown, CPU over 60 s with the window minimized, then 30 track changes
      timed from the service to the Discord peer, and the TLS connections the service accepted
      while the program made 600 polls.
  measure.py engine --pid PID --service URL --ca FILE --out FILE [--key PREFIX]
      The engine process alone, no window: CPU, CPU per poll cycle and memory over 60 s.
  measure.py webkit --pid PID [--except PID]
      The processes below the window PID (its WebKit processes and their sandbox), leaving out the
      engine it started and what runs below that: their pids on one line.
  measure.py set RESULTS.json KEY JSON_VALUE
      Adds one figure to the results file.
  measure.py table RESULTS.json
      Prints the table of figures and budgets.
"""

import argparse
import http.client
import json
import os
import random
import ssl
import statistics
import subprocess
import sys
import time
import urllib.parse

CPU_WINDOW_S = 60
TRACK_CHANGES = 30
STEADY_POLLS = 600
NOW_PLAYING = "/api/presence/now-playing"
# Two ordinary tracks of the stand-in's catalogue, alternated for the track changes.
TRACKS = [(0, "Neon Harbor"), (1, "Paper Satellites")]


def say(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


# --- processes ------------------------------------------------------------------------------


def parent_map():
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        fields = text[text.rfind(")") + 2 :].split()
        parents[int(name)] = int(fields[1])
    return parents


def family(root):
    """The program and every process below it (WebKit's web and network processes and the
    sandbox helpers that start them)."""
    parents = parent_map()
    members = {root}
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in members and pid not in members:
                members.add(pid)
                grew = True
    return members


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except OSError:
        return None
    fields = text[text.rfind(")") + 2 :].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def pss_kib(pid):
    """PSS in KiB: total, and its anonymous, file-backed and shared-memory parts; and the pages
    only this process maps (private, clean and dirty)."""
    parts = {"Pss": 0, "Pss_Anon": 0, "Pss_File": 0, "Pss_Shmem": 0, "Private_Clean": 0,
             "Private_Dirty": 0}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                key = line.split(":")[0]
                if key in parts:
                    parts[key] = int(line.split()[1])
    except OSError:
        pass
    return parts


def measure_cpu_and_memory(app_pid):
    """CPU of the process and all below it over CPU_WINDOW_S, and their PSS at its end."""
    tick = os.sysconf("SC_CLK_TCK")
    start = {}
    for pid in family(app_pid):
        ticks = cpu_ticks(pid)
        if ticks is not None:
            start[pid] = ticks
    began = time.monotonic()
    last = dict(start)
    # Look for processes that come and go during the window every few seconds.
    while time.monotonic() - began < CPU_WINDOW_S:
        time.sleep(min(5, CPU_WINDOW_S - (time.monotonic() - began)))
        for pid in family(app_pid):
            ticks = cpu_ticks(pid)
            if ticks is not None:
                start.setdefault(pid, 0)
                last[pid] = ticks
    elapsed = time.monotonic() - began
    per_process = {}
    for pid, first in start.items():
        used = (last.get(pid, first) - first) / tick
        per_process[f"{process_name(pid)}[{pid}]"] = round(100 * used / elapsed, 2)
    cpu_percent = 100 * sum((last.get(p, t) - t) for p, t in start.items()) / tick / elapsed
    members = family(app_pid)
    pss = {f"{process_name(p)}[{p}]": pss_kib(p) for p in members}
    return {
        "cpuPercent": round(cpu_percent, 2),
        "cpuWindowS": round(elapsed, 1),
        "cpuByProcess": per_process,
        "pssMB": round(sum(p["Pss"] for p in pss.values()) * 1024 / 1e6, 1),
        "pssKiBByProcess": pss,
    }


# --- the window ----------------------------------------------------------------------------------


def window_state(window):
    """The window's ICCCM state as the window manager keeps it: "Normal", "Iconic" or None."""
    shown = subprocess.run(["xprop", "-id", str(window), "WM_STATE"], capture_output=True, text=True)
    for line in shown.stdout.splitlines():
        if "window state:" in line:
            return line.split(":", 1)[1].strip()
    return None


def wait_for_state(window, wanted, limit_s=10):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if window_state(window) == wanted:
            return True
        time.sleep(0.1)
    return False


def minimize(window):
    subprocess.run(["xdotool", "windowminimize", str(window)], check=True)
    if not wait_for_state(window, "Iconic"):
        raise RuntimeError(f"the window was not iconified (its state: {window_state(window)})")


def restore(window):
    subprocess.run(["wmctrl", "-i", "-a", hex(int(window))], check=True)
    if not wait_for_state(window, "Normal"):
        raise RuntimeError(f"the window was not shown again (its state: {window_state(window)})")


# --- the stand-in service ---------------------------------------------------------------------


class Service:
    def __init__(self, base_url, ca_file):
        url = urllib.parse.urlsplit(base_url)
        context = ssl.create_default_context(cafile=ca_file)
        self.connection = http.client.HTTPSConnection(url.hostname, url.port, context=context, timeout=10)
        self.connection.connect()

    def call(self, method, path):
        self.connection.request(method, path)
        response = self.connection.getresponse()
        body = response.read()
        if response.status != 200:
            raise RuntimeError(f"{method} {path}: HTTP {response.status}")
        return body

    def control(self, verb, query=""):
        return self.call("POST", f"/control/{verb}" + (f"?{query}" if query else ""))

    def requests(self, since=0):
        return json.loads(self.call("GET", f"/control/requests?since={since}"))


def last_request_seq(service):
    entries = service.requests()
    return entries[-1]["seq"] if entries else 0


# --- the Discord peer's frame log --------------------------------------------------------------


class FrameLog:
    def __init__(self, path):
        self.file = open(path, encoding="utf-8", errors="replace")
        self.file.seek(0, os.SEEK_END)
        self.partial = ""

    def new_frames(self):
        frames = []
        chunk = self.file.read()
        if not chunk:
            return frames
        text = self.partial + chunk
        lines = text.split("\n")
        self.partial = lines.pop()
        for line in lines:
            if line.strip():
                frames.append(json.loads(line))
        return frames


def wait_for_activity(frames, title, limit_s):
    # Discord's text may carry a marker after the title (explicit tracks), so match the start.
    needle = '"details":' + json.dumps(title)[:-1]
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        for frame in frames.new_frames():
            payload = frame.get("payload", "")
            if frame.get("opcode") == 1 and '"SET_ACTIVITY"' in payload and needle in payload:
                return frame["atMs"]
        time.sleep(0.01)
    return None


def percentile(values, p):
    ordered = sorted(values)
    index = min(len(ordered) - 1, int(p * (len(ordered) - 1) + 0.5))
    return ordered[index]


def measure_track_changes(service, frames):
    latencies = []
    current = 0
    for change in range(TRACK_CHANGES):
        # Land anywhere in the program's once-a-second cycle, and never faster than Discord takes
        # activity updates (five per 20 s, which the program keeps to): changes at least 4 s apart
        # time the program, not its pacing.
        time.sleep(random.uniform(4.5, 6.0))
        frames.new_frames()
        index, title = TRACKS[(current + 1) % len(TRACKS)]
        sent_ms = time.time() * 1000
        service.control("track", f"index={index}")
        seen_ms = wait_for_activity(frames, title, 10)
        if seen_ms is None:
            raise RuntimeError(f"change {change + 1}: no SET_ACTIVITY for {title!r} within 10 s")
        latencies.append((seen_ms - sent_ms) / 1000)
        current = (current + 1) % len(TRACKS)
    return {
        "trackChangeP50S": round(percentile(latencies, 0.5), 3),
        "trackChangeP95S": round(percentile(latencies, 0.95), 3),
        "trackChangesS": [round(v, 3) for v in latencies],
    }


def count_connections(service, since):
    say(f"waiting for {STEADY_POLLS} polls of the program (about {STEADY_POLLS // 60 + 1} min in all)")
    deadline = time.monotonic() + STEADY_POLLS * 2 + 60
    while True:
        entries = service.requests(since)
        polls = [e for e in entries if e["path"] == NOW_PLAYING]
        if len(polls) >= STEADY_POLLS:
            break
        if time.monotonic() > deadline:
            raise RuntimeError(f"only {len(polls)} polls arrived")
        time.sleep(5)
    window = polls[:STEADY_POLLS]
    last = window[-1]["seq"]
    ports = {e["clientPort"] for e in entries if e["seq"] <= last}
    failed = sum(1 for e in window if e["status"] != 200)
    return {"steadyPolls": len(window), "tlsConnections": len(ports), "failedPolls": failed}


def steady(args):
    service = Service(args.service, args.ca)
    frames = FrameLog(args.frames_log)
    # Start from a known track with a length, so the progress bar is moving throughout.
    service.control("track", "index=0")
    if wait_for_activity(frames, TRACKS[0][1], 15) is None:
        raise RuntimeError("the program did not publish the first track")
    time.sleep(5)
    since = last_request_seq(service)
    say(f"CPU and memory of the program's processes over {CPU_WINDOW_S} s, window shown")
    keep(args.out, measure_cpu_and_memory(args.app_pid))
    say(f"CPU of the program's processes over {CPU_WINDOW_S} s, window minimized")
    minimize(args.window)
    time.sleep(2)
    hidden = measure_cpu_and_memory(args.app_pid)
    keep(args.out, {"cpuMinimizedPercent": hidden["cpuPercent"], "cpuMinimizedByProcess": hidden["cpuByProcess"]})
    restore(args.window)
    say(f"{TRACK_CHANGES} track changes")
    keep(args.out, measure_track_changes(service, frames))
    keep(args.out, count_connections(service, since))


def floor(args):
    say(f"CPU and memory of the {args.name}'s processes over {CPU_WINDOW_S} s")
    used = measure_cpu_and_memory(args.pid)
    keep(args.out, {args.key + key[0].upper() + key[1:]: value for key, value in used.items()})


def thread_cpu_ns(pid):
    """Nanoseconds each thread of the process has run, by thread id, with the thread's name, from
    the scheduler's own account (clock ticks are 10 ms: too coarse for a process that runs a few
    dozen ms a minute)."""
    threads = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                threads[task] = (process_name(f"{pid}/task/{task}"), int(stat.read().split()[0]))
        except OSError:
            pass
    return threads


def engine(args):
    """The engine process alone, no window: its CPU and memory with a track playing, and its CPU
    per poll cycle (the service's log counts the polls of the same window)."""
    service = Service(args.service, args.ca)
    since = last_request_seq(service)
    say(f"CPU and memory of the engine ({args.key}) over {CPU_WINDOW_S} s, track playing")
    began, before = time.monotonic(), thread_cpu_ns(args.pid)
    time.sleep(CPU_WINDOW_S)
    elapsed, after = time.monotonic() - began, thread_cpu_ns(args.pid)
    by_thread = {}
    for tid, (name, ns) in after.items():
        used = ns - before.get(tid, (name, 0))[1]
        by_thread[f"{name}[{tid}]"] = round(used / 1e6, 2)  # ms in the window
    cpu_s = sum(by_thread.values()) / 1e3
    polls = sum(1 for e in service.requests(since) if e["path"] == NOW_PLAYING)
    rollup = pss_kib(args.pid)
    figures = {
        "CpuPercent": round(100 * cpu_s / elapsed, 3),
        "CpuWindowS": round(elapsed, 1),
        "PssMB": round(rollup["Pss"] * 1024 / 1e6, 2),
        "PrivateMB": round((rollup["Private_Clean"] + rollup["Private_Dirty"]) * 1024 / 1e6, 2),
        "Polls": polls,
        "UsPerCycle": round(cpu_s * 1e6 / polls) if polls else None,
        "RollupKiB": rollup,
        "CpuMsByThread": by_thread,
    }
    keep(args.out, {args.key + key: value for key, value in figures.items()})


def webkit(args):
    below = family(args.pid) - {args.pid}
    if args.except_pid:
        below -= family(args.except_pid)
    print(" ".join(str(pid) for pid in sorted(below)))


def keep(path, figures):
    """Adds figures to the results file at once, so a later failure loses none of them."""
    results = {}
    if os.path.exists(path):
        with open(path) as source:
            results = json.load(source)
    results.update(figures)
    with open(path, "w") as out:
        json.dump(results, out, indent=1)
    shown = ", ".join(f"{k} {v}" for k, v in figures.items() if not isinstance(v, dict))
    if shown:
        say("  " + shown)


# --- the table -----------------------------------------------------------------------------------


def table(args):
    with open(args.results) as source:
        r = json.load(source)

    def fmt(value, pattern):
        return pattern.format(value) if value is not None else "—"

    def holds(ok):
        return "yes" if ok else "NO"

    rows = []
    window = f"{r.get('cpuWindowS', 0):.0f} s"
    cpu, floor_cpu = r.get("cpuPercent"), r.get("floorCpuPercent")
    rows.append((f"CPU of all the program's processes, track playing, window visible, {window}",
                 fmt(cpu, "{:.2f} % of one core"), "≤ 1 %", fmt(floor_cpu, "floor {:.2f} %"), "",
                 holds(cpu is not None and cpu <= 1)))
    work_cpu = r.get("workFloorCpuPercent")
    rows.append((f"CPU of the floor doing the page's fixed work (see below), {window}",
                 fmt(work_cpu, "{:.2f} % of one core"), "none", fmt(floor_cpu, "floor {:.2f} %"), "", "—"))
    hidden = r.get("cpuMinimizedPercent")
    rows.append((f"CPU, track playing, window minimized, {window}", fmt(hidden, "{:.2f} % of one core"),
                 "≤ 0.2 %", "", "", holds(hidden is not None and hidden <= 0.2)))
    pss, floor_pss = r.get("pssMB"), r.get("floorPssMB")
    above = pss - floor_pss if pss is not None and floor_pss is not None else None
    rows.append((f"Memory: summed PSS after {window}, minus the floor's", fmt(above, "{:.1f} MB"), "≤ 20 MB",
                 "", "", holds(above is not None and above <= 20)))
    rows.append((f"Memory: summed PSS after {window}", fmt(pss, "{:.1f} MB"), "none",
                 fmt(floor_pss, "floor {:.1f} MB"), "", "—"))
    work_pss = r.get("workFloorPssMB")
    beyond = pss - work_pss if pss is not None and work_pss is not None else None
    rows.append((f"Memory: summed PSS after {window}, minus the floor's doing the page's fixed work",
                 fmt(beyond, "{:.1f} MB"), "none", fmt(work_pss, "{:.1f} MB with the work"), "", "—"))
    starts = r.get("firstPaintS") or []
    first = statistics.median(starts) if starts else None
    floor_starts = r.get("floorFirstPaintS") or []
    floor_first = statistics.median(floor_starts) if floor_starts else None
    rows.append((f"exec → first status painted, median of {len(starts)} warm starts", fmt(first, "{:.3f} s"),
                 "≤ 0.6 s", fmt(floor_first, "floor {:.3f} s"), "", holds(first is not None and first <= 0.6)))
    p50, p95 = r.get("trackChangeP50S"), r.get("trackChangeP95S")
    rows.append((f"track change → SET_ACTIVITY at the peer, p50 / p95 of {len(r.get('trackChangesS', []))}",
                 f"{fmt(p50, '{:.3f}')} / {fmt(p95, '{:.3f}')} s", "p95 ≤ 1.1 s", "", "",
                 holds(p95 is not None and p95 <= 1.1)))
    tls = r.get("tlsConnections")
    rows.append((f"TLS connections accepted during {r.get('steadyPolls', STEADY_POLLS)} steady polls",
                 fmt(tls, "{}"), "1", "", "", holds(tls == 1)))
    ours, theirs = r.get("ipcOursP50Us"), r.get("ipcPeerP50Us")
    ratio = ours / theirs if ours and theirs else None
    rows.append(("SET_ACTIVITY round trip on loopback (p50)", fmt(ours, "{:.0f} µs"), "none",
                 fmt(theirs, "{:.0f} µs (discord-rpc)"), fmt(ratio, "{:.2f}"), "—"))
    frame = r.get("relayFrameMs")
    rows.append((f"relay decode + schedule per 20 ms frame (Chromium, {r.get('relayFrames', 10000)} frames)",
                 fmt(frame, "{:.3f} ms"), "≤ 0.2 ms", "", "", holds(frame is not None and frame <= 0.2)))

    if args.engine:
        rows = []
    e_cpu, e_pss, e_private = r.get("engineCpuPercent"), r.get("enginePssMB"), r.get("enginePrivateMB")
    e_window = f"{r.get('engineCpuWindowS', 0):.0f} s"
    rows.append((f"The engine alone, track playing, no window, {e_window}: CPU",
                 fmt(e_cpu, "{:.3f} % of one core"), "≤ 0.05 %", "", "",
                 holds(e_cpu is not None and e_cpu <= 0.05)))
    rows.append((f"The engine alone: CPU per poll cycle ({r.get('enginePolls', 0)} polls)",
                 fmt(r.get("engineUsPerCycle"), "{} µs"), "≤ 500 µs", "", "",
                 holds(r.get("engineUsPerCycle") is not None and r["engineUsPerCycle"] <= 500)))
    rows.append(("The engine alone: PSS / private memory",
                 f"{fmt(e_pss, '{:.1f}')} / {fmt(e_private, '{:.1f}')} MB", "≤ 8 / ≤ 6 MB", "", "",
                 holds(e_pss is not None and e_private is not None and e_pss <= 8 and e_private <= 6)))

    left, gone_ms = r.get("keepRunningLeft"), r.get("keepRunningGoneMs") or []
    rows.append((f"Keep running: WebKit processes left 2 s after each of {len(left or [])} window closes",
                 " / ".join(str(n) for n in left) if left else "—", "0",
                 "all gone after " + " / ".join(f"{ms} ms" for ms in gone_ms) if gone_ms else "", "",
                 holds(bool(left) and len(left) == 3 and not any(left))))
    k_cpu, k_pss, k_private = (r.get("keepRunningCpuPercent"), r.get("keepRunningPssMB"),
                               r.get("keepRunningPrivateMB"))
    k_window = f"{r.get('keepRunningCpuWindowS', 0):.0f} s"
    rows.append((f"Keep running: the engine after the 3 windows, track playing, {k_window}: CPU",
                 fmt(k_cpu, "{:.3f} % of one core"), "≤ 0.05 %", fmt(e_cpu, "alone {:.3f} %"), "",
                 holds(k_cpu is not None and k_cpu <= 0.05)))
    rows.append((f"Keep running: CPU per poll cycle ({r.get('keepRunningPolls', 0)} polls)",
                 fmt(r.get("keepRunningUsPerCycle"), "{} µs"), "≤ 500 µs",
                 fmt(r.get("engineUsPerCycle"), "alone {} µs"), "",
                 holds(r.get("keepRunningUsPerCycle") is not None and r["keepRunningUsPerCycle"] <= 500)))
    rows.append(("Keep running: PSS / private memory",
                 f"{fmt(k_pss, '{:.1f}')} / {fmt(k_private, '{:.1f}')} MB", "PSS ≤ 8 MB",
                 f"alone {fmt(e_pss, '{:.1f}')} / {fmt(e_private, '{:.1f}')} MB", "",
                 holds(k_pss is not None and k_pss <= 8)))

    header = ("Figure", "Measured", "Budget", "Floor / peer", "Ratio", "Holds")
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))
    return 0 if all(row[5] != "NO" for row in rows) else 1


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    s = commands.add_parser("steady")
    s.add_argument("--app-pid", type=int, required=True)
    s.add_argument("--window", type=int, required=True, help="the program's X window")
    s.add_argument("--service", required=True)
    s.add_argument("--ca", required=True)
    s.add_argument("--frames-log", required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--quick", action="store_true", help="a short dry run: fewer changes and polls")
    f = commands.add_parser("floor")
    f.add_argument("--pid", type=int, required=True)
    f.add_argument("--out", required=True)
    f.add_argument("--quick", action="store_true", help="a short dry run: a shorter window")
    f.add_argument("--key", default="floor", help="the results' key prefix")
    f.add_argument("--name", default="floor", help="what the run is called in the log")
    e = commands.add_parser("engine")
    e.add_argument("--pid", type=int, required=True)
    e.add_argument("--service", required=True)
    e.add_argument("--ca", required=True)
    e.add_argument("--out", required=True)
    e.add_argument("--quick", action="store_true", help="a short dry run: a shorter window")
    e.add_argument("--key", default="engine", help="the results' key prefix")
    w = commands.add_parser("webkit")
    w.add_argument("--pid", type=int, required=True, help="the window's process")
    w.add_argument("--except", dest="except_pid", type=lambda v: int(v) if v else None, default=None,
                   help="the engine's process, left out with all below it")
    v = commands.add_parser("set")
    v.add_argument("results")
    v.add_argument("key")
    v.add_argument("value")
    t = commands.add_parser("table")
    t.add_argument("--engine", action="store_true", help="only the engine's rows")
    t.add_argument("results")
    args = parser.parse_args()
    if args.command in ("steady", "floor", "engine"):
        if args.quick:
            global CPU_WINDOW_S, TRACK_CHANGES, STEADY_POLLS
            CPU_WINDOW_S, TRACK_CHANGES, STEADY_POLLS = 20, 6, 60
        {"steady": steady, "floor": floor, "engine": engine}[args.command](args)
        return 0
    if args.command == "webkit":
        webkit(args)
        return 0
    if args.command == "set":
        keep(args.results, {args.key: json.loads(args.value)})
        return 0
    return table(args)


if __name__ == "__main__":
    sys.exit(main())
