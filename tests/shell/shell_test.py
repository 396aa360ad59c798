#!/usr/bin/env python3
"""Window tests for Orvalo Presence under a private Xvfb.

Each case starts its own X server on a free display (-displayfd), gives the program a private
HOME and XDG folders, and looks at real effects: the X window's geometry and size hints, a
screenshot, the harness's log of bridge calls and URL deliveries, the requests a stand-in HTTPS
and WebSocket server on loopback received, and the arguments a fake browser opener was given.
Run it inside tests/support/private-session so that single-instance forwarding uses a private bus.
The wayland_* cases run the program under weston instead, with no X display at all.

The cases are the functions named case_<name> in the modules of window/, one module per
behaviour; the build registers each as the test shell.<name> by the same rule.
"""

import argparse
import importlib
import os
import pkgutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window  # noqa: E402
from window.session import Failure, Session  # noqa: E402


def find_cases():
    cases = {}
    for module in pkgutil.iter_modules(window.__path__):
        loaded = importlib.import_module(f"window.{module.name}")
        for name, case in vars(loaded).items():
            if name.startswith("case_") and getattr(case, "__module__", None) == loaded.__name__:
                if name[5:] in cases:
                    raise SystemExit(f"two window cases named {name[5:]}")
                cases[name[5:]] = case
    return cases


def main():
    cases = find_cases()
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(cases))
    parser.add_argument("--app", required=True)
    parser.add_argument("--harness", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--client-id", required=True)
    args = parser.parse_args()
    case = cases[args.case]
    session = getattr(case, "session", Session)(args)
    try:
        case(session, args)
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
