#!/usr/bin/env python3
"""The presence rooms and the process folders stay one-way.

Each folder directly under src/presence is a room (its sub-folders belong to it); the files
beside them are the top level, which may use every room. A room never includes a top-level
file, and no chain of includes leads from a room back to itself through other rooms.

Each process keeps to its own folder and what both share: the window (src/window) includes
nothing of src/engine or src/presence, and reads the engine's records only through src/bus; the
engine (src/engine) includes nothing of src/window or src/shell; src/bus and src/support, which
both processes use, include neither process nor the presence rooms. Every include that breaks
this is named with its file and line, so the fix is plain.

usage: presence_rooms_test.py SRC_DIR
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def where(path: Path, presence: Path):
    """The room of a file under presence/, or None for the top level."""
    parts = path.relative_to(presence).parts
    return parts[0] if len(parts) > 1 else None


def resolve(name: str, including: Path, src: Path):
    """The file a quoted include names, as the compiler looks: beside the including file
    first, then from src/."""
    for base in (including.parent, src):
        candidate = (base / name).resolve()
        if candidate.is_file():
            return candidate
    return None


def reachable(graph, start):
    seen, todo = set(), [start]
    while todo:
        for nxt in graph.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def path_between(graph, start, goal):
    """One chain of rooms from start to goal, for the message."""
    previous, todo = {start: None}, [start]
    while todo:
        room = todo.pop(0)
        if room == goal:
            chain = []
            while room is not None:
                chain.append(room)
                room = previous[room]
            return list(reversed(chain))
        for nxt in sorted(graph.get(room, ())):
            if nxt not in previous:
                previous[nxt] = room
                todo.append(nxt)
    return [start, goal]


# Folder under src/ -> the folders under src/ none of its files may include.
FORBIDDEN = {
    "window": ("engine", "presence"),
    "engine": ("window", "shell"),
    "bus": ("engine", "window", "presence", "shell"),
    "support": ("engine", "window", "presence", "shell", "bus"),
}


def process_problems(src: Path):
    problems = []
    for folder, forbidden in FORBIDDEN.items():
        base = src / folder
        if not base.is_dir():
            problems.append(f"no {base}")
            continue
        for path in sorted(p for p in base.rglob("*") if p.suffix in (".cpp", ".hpp", ".h")):
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(match.group(1), path, src)
                if target is None or src not in target.parents:
                    continue
                top = target.relative_to(src).parts[0]
                if top in forbidden:
                    problems.append(
                        f'{path.relative_to(src.parent)}:{number}: src/{folder} includes '
                        f'src/{top}: "{match.group(1)}"')
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    src = Path(sys.argv[1]).resolve()
    presence = src / "presence"
    if not presence.is_dir():
        sys.exit(f"no {presence}")

    # (room, included room) -> every (file, line, include) that draws that arrow
    arrows = {}
    problems = []
    files = sorted(p for p in presence.rglob("*") if p.suffix in (".cpp", ".hpp", ".h"))
    for path in files:
        room = where(path, presence)
        shown = path.relative_to(src.parent)
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = resolve(match.group(1), path, src)
            if target is None or presence not in target.parents:
                continue
            target_room = where(target, presence)
            if room is None or target_room == room:
                continue
            if target_room is None:
                problems.append(
                    f'{shown}:{number}: the room "{room}" includes the top level: '
                    f'"{match.group(1)}"')
                continue
            arrows.setdefault((room, target_room), []).append((shown, number, match.group(1)))

    graph = {}
    for room, target_room in arrows:
        graph.setdefault(room, set()).add(target_room)
    # The arrow drawn by the fewest includes is most likely the new one, so it comes first.
    for (room, target_room), sites in sorted(arrows.items(), key=lambda a: (len(a[1]), a[0])):
        if room in reachable(graph, target_room):
            cycle = " -> ".join([room] + path_between(graph, target_room, room))
            for shown, number, name in sites:
                problems.append(
                    f'{shown}:{number}: "{name}" closes a cycle between rooms: {cycle}')

    problems += process_problems(src)

    if problems:
        print("\n".join(problems))
        print(f"{len(problems)} include(s) break the one-way rooms or the process folders")
        return 1
    rooms = sorted({p.relative_to(presence).parts[0] for p in files
                    if where(p, presence) is not None})
    print(f"one-way: {len(rooms)} rooms ({', '.join(rooms)}), "
          f"{len(arrows)} arrows between them, none to the top level; "
          f"{', '.join(FORBIDDEN)} keep to their own side")
    return 0


if __name__ == "__main__":
    sys.exit(main())
