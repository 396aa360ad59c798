#!/usr/bin/env bash
# Presence all day, built against the stand-ins, in a private session bus:
#  - `orvalo-presence --background` starts the engine alone (no window, no web process) and
#    returns; a script may not sign in, a window opened on the engine does (then closes), and the
#    engine publishes;
#  - KeepRunning set over the bus; `orvalo-presence --quit` ends the engine, and its clear
#    reaches the stand-in Discord;
#  - the window opened and closed three times starts an engine and leaves only it, publishing all
#    along (the stand-in Discord sees no clear);
#  - Quit over the bus while a window is open ends the engine and the window, with the clear;
#  - with KeepRunning off again, closing the window ends both, as by default.
set -uo pipefail
export HARNESS_XVFB=1
source "$(dirname "$0")/../../tools/standin/harness.bash"

harness_init all-day "$0" "$@"
harness_watchdog 280
source "$HARNESS_ROOT/tests/e2e/checks.bash"
CHECK_LOGS=(app.log browser.log)

# WebKit's processes of this session (they carry its HOME), whoever started them.
web_processes() {
    local p
    for p in $(pgrep -f 'WebKit(Web|Network)Process' 2>/dev/null); do
        tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "HOME=$HOME" && echo "$p"
    done
}
no_web_processes() { [[ -z $(web_processes) ]]; }
LAST_SHOT=$HARNESS_SESSION/shot.png

harness_display
hand_callbacks_to_window
harness_start_standin

step "--background starts the engine alone"
harness_spawn "$HARNESS_SESSION/app.log" "$HARNESS_APP" --background
launcher=$HARNESS_LAST_PID
harness_wait 10 gone "$launcher" || fatal "orvalo-presence --background did not return"
wait "$launcher"
status=$?
ENGINE=$(harness_engine_pid)
((status == 0)) && [[ -n $ENGINE ]] && pass "--background returned 0 and engine $ENGINE owns its name" ||
    fatal "--background ended with status $status, engine '${ENGINE}'"
no_web_processes && pass "no web process runs" || fail "web processes run: $(web_processes)"
[[ -z $(xdotool search --onlyvisible --name '^Orvalo Presence$' 2>/dev/null) ]] &&
    pass "no window was opened" || fail "a window was opened"
refused_to_script StartDiscordOauth
sign_in_through_window
[[ $(harness_engine_pid) == "$ENGINE" ]] && pass "the background engine runs on after the sign-in window" ||
    fatal "the background engine did not outlive the sign-in window"
harness_wait 2 no_web_processes || fail "web processes left after the sign-in window: $(web_processes)"
harness_wait 30 published_by 0 "$ENGINE" && pass "the background engine publishes" ||
    fatal "no activity from the background engine reached the stand-in Discord"

step "keep-running, set over the bus"
busctl --user set-property "${ENGINE_BUS[@]}" KeepRunning b true || fail "KeepRunning could not be set"
[[ $(engine_property KeepRunning) == "b true" ]] && pass "KeepRunning reads back true" ||
    fail "KeepRunning reads $(engine_property KeepRunning)"

step "--quit ends the engine, and its clear reaches Discord"
mark=$(harness_last_frame_seq)
"$HARNESS_APP" --quit || fail "--quit ended with status $?"
harness_wait 5 gone "$ENGINE" && pass "the engine ended" || fail "the engine runs on after --quit"
harness_wait 5 cleared_since "$mark" && pass "the clear reached the stand-in Discord" ||
    fail "no clear after --quit"
"$HARNESS_APP" --quit && pass "--quit with nothing running is no error" || fail "a second --quit failed"

step "the window opened and closed three times leaves the engine publishing"
mark=$(harness_last_frame_seq)
ENGINE=
for round in 1 2 3; do
    harness_start_app
    window=$HARNESS_APP_PID
    harness_wait 20 player_shown && pass "round $round: the window shows the engine's track" ||
        fail "round $round: the window did not show the player"
    # The first window starts its engine (one that follows its window unless kept running).
    if [[ -z $ENGINE ]]; then
        ENGINE=$(harness_engine_pid)
        tr '\0' ' ' <"/proc/$ENGINE/cmdline" | grep -q -- '--for-window' &&
            pass "the first window started engine $ENGINE for itself" ||
            fail "engine '$ENGINE' was not started for the window"
    fi
    [[ -n $(web_processes) ]] || fail "round $round: no web process seen while the window is open"
    close_window "$HARNESS_WINDOW" || fail "round $round: the window could not be closed"
    harness_wait 20 gone "$window" || fatal "round $round: the window did not end"
    harness_wait 2 no_web_processes && pass "round $round: no web process within 2 s of the close" ||
        fail "round $round: web processes left: $(web_processes)"
    [[ $(harness_engine_pid) == "$ENGINE" ]] && pass "round $round: the same engine runs on" ||
        fail "round $round: the engine is now '$(harness_engine_pid)'"
done
harness_wait 20 published_by "$mark" "$ENGINE" && pass "the window's engine published the track" ||
    fail "no activity from the window's engine"
# No clear after the last window closed: looked for once the engine has gone on reading the feed.
harness_wait_feed_reads 3 30 && pass "the engine reads the feed on after the last window closed" ||
    fail "the engine stopped reading the feed after the last window closed"
[[ $(engine_property State) == 's "connected"' ]] && pass "the engine still publishes" ||
    fail "the engine's State is $(engine_property State)"
(($(clears_since "$mark") == 0)) && pass "the stand-in Discord saw no clear" ||
    fail "the stand-in Discord saw $(clears_since "$mark") clear(s)"

step "Quit while the window is open ends the engine and the window"
mark=$(harness_last_frame_seq)
harness_start_app
window=$HARNESS_APP_PID
harness_wait 20 player_shown || fatal "the window did not show the player"
ENGINE=$(harness_engine_pid)
busctl --user call "${ENGINE_BUS[@]}" Quit >/dev/null || fail "Quit failed"
harness_wait 5 gone "$ENGINE" && pass "the engine ended" || fail "the engine runs on after Quit"
harness_wait 10 gone "$window" && pass "the window ended with it" || fail "the window stays open"
harness_wait 5 cleared_since "$mark" && pass "the clear reached the stand-in Discord" ||
    fail "no clear after Quit"

step "keep-running off: closing the window ends both"
harness_start_app
window=$HARNESS_APP_PID
harness_wait 20 player_shown || fatal "the window did not show the player"
ENGINE=$(harness_engine_pid)
busctl --user set-property "${ENGINE_BUS[@]}" KeepRunning b false || fail "KeepRunning could not be set"
mark=$(harness_last_frame_seq)
close_window "$HARNESS_WINDOW" || fail "the window could not be closed"
harness_wait 20 gone "$window" || fatal "the window did not end"
harness_wait 5 gone "$ENGINE" && pass "the engine ended with the window" || fail "the engine runs on"
harness_wait 5 cleared_since "$mark" && pass "the clear reached the stand-in Discord" ||
    fail "no clear after the window closed"
harness_wait 2 no_web_processes && pass "no web process is left" || fail "web processes left"

checks_summary
