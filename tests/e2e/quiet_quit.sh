#!/usr/bin/env bash
# Quiet quit with a track playing: the program built against the stand-ins is started again and
# again with a saved link, and each run is ended by closing its window, SIGTERM or SIGINT, in
# turn, at one of three moments of its start-up: as soon as its window is mapped (before the page
# has painted), right after the first SET_ACTIVITY reached the stand-in Discord, and half a second
# after that, with the track on Discord (the worker between its polls). Every run must end
# with status 0 and say nothing of a crash. Each run ends as soon as its moment comes (checked
# every 50 ms); the wall time of all runs is printed at the end.
set -uo pipefail
export HARNESS_XVFB=1
source "$(dirname "$0")/../../tools/standin/harness.bash"

harness_init quiet-quit "$0" "$@"
harness_watchdog 420
CYCLES=${QUIT_CYCLES:-100}
CRASH_WORDS='Segmentation fault|Aborted|core dumped|AddressSanitizer|ThreadSanitizer|runtime error:|terminate called'

source "$HARNESS_ROOT/tests/e2e/checks.bash"
CHECK_LOGS=(app.log)

HARNESS_POLL=0.05

# SET_ACTIVITY frames with a track that the stand-in Discord has logged so far.
activities() { grep -c 'details.*SET_ACTIVITY' "$HARNESS_SESSION/discord-frames.jsonl" 2>/dev/null; }

# A run that has ended leaves the harness's list, so that stopping the harness signals only
# process groups that still exist.
forget_run() {
    local kept=() one
    for one in "${HARNESS_PIDS[@]}"; do
        [[ $one == "$1" ]] || kept+=("$one")
    done
    HARNESS_PIDS=("${kept[@]}")
    HARNESS_APP_PID=
}

harness_display
harness_start_standin

# A link made through the service's pairing route, left where the program keeps a link when no
# keyring answered: its first start moves it into the session's keyring, later starts read it
# there. The token is never printed.
code=$(harness_curl -X POST "$HARNESS_SERVICE/control/pairing-code" | sed -nE 's/.*"code":"([^"]*)".*/\1/p')
[[ -n $code ]] || fatal "no pairing code from the stand-in"
token=$(harness_curl -X POST -H 'Content-Type: application/json' -d "{\"code\":\"$code\"}" \
    "$HARNESS_SERVICE/api/presence/pair" | sed -nE 's/.*"deviceToken":"([^"]*)".*/\1/p')
[[ -n $token ]] || fatal "the stand-in did not pair"
link_folder=${XDG_STATE_HOME:-$HOME/.local/state}/app.orvalo.Presence
mkdir -p -m 700 "$link_folder"
(umask 077 && printf %s "$token" >"$link_folder/device-link")
unset token

ways=(close TERM INT)
moments=(mapped first-activity later)
started=$EPOCHREALTIME
for ((cycle = 0; cycle < CYCLES; cycle++)); do
    way=${ways[cycle % 3]}
    moment=${moments[(cycle / 3) % 3]}
    what="cycle $cycle ($way, $moment)"
    published=$(activities)
    said_from=$(($(stat -c %s "$HARNESS_SESSION/app.log" 2>/dev/null || echo 0) + 1))
    harness_start_app
    pid=$HARNESS_APP_PID
    if [[ $moment != mapped ]]; then
        playing() { (($(activities) > published)); }
        harness_wait 30 playing || fatal "$what: no activity reached the stand-in Discord"
    fi
    if [[ $moment == later ]]; then
        sleep 0.5
    fi
    case $way in
    close) close_window "$HARNESS_WINDOW" || fatal "$what: the window could not be closed" ;;
    *) kill -"$way" "$pid" ;;
    esac
    ended() { ! kill -0 "$pid" 2>/dev/null; }
    harness_wait 30 ended || fatal "$what: the program did not end"
    wait "$pid"
    status=$?
    forget_run "$pid"
    # The engine this window started ends with it; the next cycle starts once it has, so that
    # each cycle's window starts its own engine rather than meet the last one on its way out.
    engine_gone() { [[ -z $(harness_engine_pid) ]]; }
    harness_wait 10 engine_gone || fatal "$what: the engine did not end with its window"
    said=$(tail -c "+$said_from" "$HARNESS_SESSION/app.log")
    if ((status != 0)); then
        fail "$what: exit status $status"
        printf '%s\n' "$said"
    elif grep -qE "$CRASH_WORDS" <<<"$said"; then
        fail "$what: the program reported a crash"
        printf '%s\n' "$said"
    fi
done
awk -v runs="$CYCLES" -v from="$started" -v to="$EPOCHREALTIME" \
    'BEGIN { printf "ok: %d runs in %.1f s of wall time\n", runs, to - from }'
((CHECK_FAILURES == 0)) || {
    printf '\n%d run(s) did not end quietly\n' "$CHECK_FAILURES"
    exit 1
}
echo PASS
