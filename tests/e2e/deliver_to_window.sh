#!/usr/bin/env bash
# Stands in for the window as the scripted browser's target (ORVALO_STANDIN_APP): hands the
# sign-in callback URLs it is launched with straight to the session's engine over the bus.
set -euo pipefail
payload=$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@")
exec busctl --user call app.orvalo.Presence.Engine /app/orvalo/Presence/Engine \
    app.orvalo.Presence.Engine DeliverCallbacks s "$payload"
