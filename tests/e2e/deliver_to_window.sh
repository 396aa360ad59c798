#!/usr/bin/env bash
# The scripted browser's target (ORVALO_STANDIN_APP) when the engine that opened the browser runs
# without a display: hands the sign-in callback to the open window the way a desktop does, by
# launching the program with the URL on the session's display (ORVALO_E2E_DISPLAY). Only the
# window may hand a sign-in's answer to the engine.
set -euo pipefail
exec env DISPLAY="${ORVALO_E2E_DISPLAY:?ORVALO_E2E_DISPLAY must name the session display}" \
    "${HARNESS_APP:?HARNESS_APP must name the program}" "$@"
