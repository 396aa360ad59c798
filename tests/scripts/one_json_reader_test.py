#!/usr/bin/env python3
"""Every JSON the program reads goes through the one strict reader.

src/support/strict_json.cpp holds the only call of nlohmann's parsers in src/ (but for Discord's
frames, read with the same nesting limit): any other call (parse, sax_parse, accept, the binary
formats, the _json literal) is named with its file and line, so that a document from outside
cannot bypass the nesting limit and the other rules.

usage: one_json_reader_test.py SRC_DIR
"""

import re
import sys
from pathlib import Path

READER = Path("support/strict_json.cpp")
# Files whose reads are still to be moved to the reader. Empty this list as they are.
STILL_TO_MOVE: set[Path] = set()
# Discord's frames are read as Discord's own replies are meant (a repeated key counts with its
# last value, the parser's message names a fault), but with the reader's nesting limit, which
# this file must keep using.
SAME_LIMIT = {Path("presence/discord/ipc/frame.cpp"): "opens_too_deep"}

PARSE = re.compile(
    r"\b(?:json|ordered_json|basic_json\s*<[^>]*>)\s*::\s*"
    r"(?:parse|sax_parse|accept|from_(?:cbor|msgpack|ubjson|bjdata|bson))\s*\("
    r"|\"[^\"]*\"_json\b")
COMMENT = re.compile(r"//.*$")


def main() -> int:
    src = Path(sys.argv[1])
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".cc") or not path.is_file():
            continue
        relative = path.relative_to(src)
        if relative == READER or relative in STILL_TO_MOVE:
            continue
        if relative in SAME_LIMIT:
            if SAME_LIMIT[relative] not in path.read_text(encoding="utf-8"):
                found.append(f"{relative}: reads without {SAME_LIMIT[relative]}")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if PARSE.search(COMMENT.sub("", line)):
                found.append(f"{relative}:{number}: {line.strip()}")
    for what in found:
        print(f"reads JSON outside {READER}: {what}")
    missing = [str(p) for p in STILL_TO_MOVE if not (src / p).is_file()]
    for what in missing:
        print(f"listed as still to move but gone: {what} (take it off the list)")
    if not (src / READER).is_file():
        print(f"the reader {READER} is missing")
        return 1
    return 1 if found or missing else 0


if __name__ == "__main__":
    sys.exit(main())
