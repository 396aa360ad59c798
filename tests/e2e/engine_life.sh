#!/usr/bin/env bash
# The two processes' life cycle, built against the stand-ins, in a private session bus:
#  - the engine alone, with no display at all, refuses a script's sign-in, signs in through a
#    window opened on it (then closed), and publishes; a second engine ends at once with status 0; while the track only
#    plays on, the polls leave its main loop asleep;
#  - a window opened on that running engine shows its track at once; closing it leaves the engine
#    (started on its own) publishing; Quit ends it;
#  - a window starts its own engine; SIGKILL of that engine makes the window say so, and a new
#    engine publishes again; closing the window ends both; SIGKILL of the window ends the engine
#    within 2 s of the window's bus name going away;
#  - a window that finds no engine to start says so, and why.
set -uo pipefail
export HARNESS_XVFB=1
source "$(dirname "$0")/../../tools/standin/harness.bash"

harness_init engine-life "$0" "$@"
harness_watchdog 280
source "$HARNESS_ROOT/tests/e2e/checks.bash"
CHECK_LOGS=(engine.log app.log browser.log)
ENGINE=$(dirname "$HARNESS_APP")/orvalo-presence-engine

now_ms() { echo $((${EPOCHREALTIME//[.,]/} / 1000)); }
engine_up() { [[ -n $(harness_engine_pid) ]]; }
# engine_ends_within_2s PID SINCE_MS WHAT: the engine PID ends within 2 s of SINCE_MS.
engine_ends_within_2s() {
    harness_wait 5 gone "$1"
    local took=$(($(now_ms) - $2))
    gone "$1" && ((took <= 2000)) && pass "the engine ended $took ms after $3" ||
        fail "the engine was still running $took ms after $3"
}
LAST_SHOT=$HARNESS_SESSION/shot.png

harness_display
hand_callbacks_to_window
harness_start_standin

step "the engine alone, without any display"
harness_spawn "$HARNESS_SESSION/engine.log" env -u DISPLAY -u WAYLAND_DISPLAY "$ENGINE"
SOLO=$HARNESS_LAST_PID
on_bus() { [[ $(harness_engine_pid) == "$SOLO" ]]; }
harness_wait 10 on_bus || fatal "the engine did not take its name on the session bus"
pass "engine $SOLO owns app.orvalo.Presence.Engine"
[[ $(engine_property State) == 's "needsDiscordToken"' ]] && pass "State reads needsDiscordToken" ||
    fail "State reads $(engine_property State)"

step "a second engine ends at once"
started=$(now_ms)
timeout 5 "$ENGINE" </dev/null >>"$HARNESS_SESSION/engine.log" 2>&1
status=$?
((status == 0)) && pass "the second engine ended with status 0 after $(($(now_ms) - started)) ms" ||
    fail "the second engine ended with status $status"
on_bus && pass "the first engine still owns the name" || fail "the first engine lost its name"

step "a script may not sign in; a window opened on the engine does, and closes"
refused_to_script StartDiscordOauth
sign_in_through_window
on_bus && pass "the engine started on its own runs on after the sign-in window closed" ||
    fatal "the engine ended with the sign-in window"
harness_wait 30 published_by 0 "$SOLO" && pass "the engine alone published the track" ||
    fatal "no activity from the engine alone reached the stand-in Discord"
now_playing=$(engine_property NowPlaying)
[[ $now_playing == *Neon\ Harbor* ]] && pass "NowPlaying names the track" || fail "NowPlaying reads $now_playing"

step "the engine's main loop sleeps through polls that only see the track play on"
# Asking the engine anything over the bus would wake it: the polls are counted at the service.
polls() {
    harness_requests 0 | python3 -c 'import json, sys
print(sum(1 for r in json.load(sys.stdin) if r["path"] == "/api/presence/now-playing"))'
}
main_wakes() { awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$SOLO/task/$SOLO/status"; }
# The sign-in's own work ends first: the link saved in the keyring (its answers come through the
# main loop) and two more polls, after which the status changes only as the track plays on.
link_kept() { (($(harness_keyring_links) >= 1)); }
harness_wait 20 link_kept || fail "the engine did not keep the link in the keyring"
harness_wait_feed_reads 2 20 || fail "the engine did not poll twice after keeping the link"
wakes_before=$(main_wakes)
polls_before=$(polls)
five_more() { (($(polls) >= polls_before + 5)); }
HARNESS_POLL=0.5 harness_wait 20 five_more || fail "the engine polled fewer than 5 times in 20 s"
woken=$(($(main_wakes) - wakes_before))
# One real change may fall in the stretch; every poll waking the loop would be five.
((woken <= 1)) && pass "the main loop woke $woken times over $(($(polls) - polls_before)) polls" ||
    fail "the main loop woke $woken times over $(($(polls) - polls_before)) polls"
grep -rqF "$(harness_curl "$HARNESS_SERVICE/control/secrets" | python3 -c 'import json,sys; print(json.load(sys.stdin)["deviceTokens"][-1])')" \
    <(for p in State Message Enabled Paired NowPlaying Status; do engine_property $p; done) &&
    fail "a property shows the device token" || pass "no property shows the device token"

step "a window opened on the running engine shows its track at once"
harness_start_app
mapped=$(now_ms)
painted=
link_screen_seen=0
# Screenshots as fast as they come: the first with the page painted, whether any showed the link
# screen, and the first with the player.
watch_start() {
    harness_shot "$LAST_SHOT" || return 1
    [[ -n $painted ]] || { [[ $(harness_pixel "$LAST_SHOT" 6 300) == '#252527' ]] && painted=$(now_ms); }
    [[ -n $(harness_connect_button "$LAST_SHOT") ]] && link_screen_seen=1
    [[ -n $(harness_switch_on "$LAST_SHOT") ]]
}
HARNESS_POLL=0.02 harness_wait 20 watch_start || fatal "the window did not show the player"
shown=$(now_ms)
cp "$LAST_SHOT" "$HARNESS_SESSION/window-on-running-engine.png"
((link_screen_seen == 0)) && pass "the page never showed the link screen" ||
    fail "the page showed the link screen before the engine's track"
pass "the player was on screen $((shown - ${painted:-$mapped})) ms after the page first painted" \
    "($((shown - mapped)) ms after the window was mapped)"
text=$(convert "$LAST_SHOT" -resize 300% png:- | tesseract - - 2>/dev/null | tr '\n' ' ')
[[ $text == *"Neon Harbor"* ]] && pass "the window shows Neon Harbor" || fail "the window shows: $text"
[[ $(harness_engine_pid) == "$SOLO" ]] && pass "the window used the running engine" || fail "another engine runs"

step "closing the window leaves an engine started on its own"
window=$HARNESS_APP_PID
mark=$(harness_last_frame_seq)
close_window "$HARNESS_WINDOW" || fail "the window could not be closed"
harness_wait 20 gone "$window" || fatal "the window did not end"
# Nothing cleared after the window ended: looked for once the engine has gone on reading the feed.
harness_wait_feed_reads 3 30 && pass "the engine reads the feed on after the window ended" ||
    fail "the engine stopped reading the feed after the window ended"
kill -0 "$SOLO" 2>/dev/null && pass "the engine runs on" || fail "the engine ended with the window"
harness_frames "$mark" | grep -q '"activity":null' && fail "the activity was cleared" ||
    pass "the activity stays on Discord"
busctl --user call "${ENGINE_BUS[@]}" Quit >/dev/null
harness_wait 5 gone "$SOLO" && pass "Quit ended the engine" || fail "Quit did not end the engine"

step "a window starts its own engine"
mark=$(harness_last_frame_seq)
harness_start_app
window=$HARNESS_APP_PID
harness_wait 20 engine_up
FIRST=$(harness_engine_pid)
[[ -n $FIRST && $FIRST != "$SOLO" ]] || fatal "the window started no engine"
harness_wait 30 published_by "$mark" "$FIRST" && pass "engine $FIRST, started by the window, publishes the saved link" ||
    fatal "the window's engine did not publish"

step "SIGKILL of the engine while the window is open"
mark=$(harness_last_frame_seq)
said_from=$(($(stat -c %s "$HARNESS_SESSION/app.log") + 1))
kill -KILL "$FIRST"
restarted() { local p; p=$(harness_engine_pid); [[ -n $p && $p != "$FIRST" ]]; }
harness_wait 15 restarted || fatal "no new engine after the engine was killed"
SECOND=$(harness_engine_pid)
tail -c "+$said_from" "$HARNESS_SESSION/app.log" | grep -q 'The presence engine stopped unexpectedly' &&
    pass "the window said the engine stopped" || fail "the window did not say the engine stopped"
harness_wait 30 published_by "$mark" "$SECOND" && pass "the new engine $SECOND publishes again" ||
    fail "the new engine did not publish"
harness_wait 20 player_shown && pass "the page shows the player again" || fail "the page did not come back"

step "closing the window ends both"
close_window "$HARNESS_WINDOW" || fail "the window could not be closed"
harness_wait 20 gone "$window" || fatal "the window did not end"
engine_ends_within_2s "$SECOND" "$(now_ms)" "the window ended"

step "SIGKILL of the window ends its engine within 2 s"
mark=$(harness_last_frame_seq)
harness_start_app
window=$HARNESS_APP_PID
harness_wait 20 engine_up
THIRD=$(harness_engine_pid)
harness_wait 30 published_by "$mark" "$THIRD" || fatal "the window's engine did not publish"
kill -KILL "$window"
engine_ends_within_2s "$THIRD" "$(now_ms)" "the window was killed"

step "a window without its engine says why"
# The window alone in a folder of its own: no engine beside it and no service file on this bus.
mkdir -p "$HARNESS_SESSION/lonely"
cp "$HARNESS_APP" "$HARNESS_SESSION/lonely/orvalo-presence"
said_from=$(($(stat -c %s "$HARNESS_SESSION/app.log") + 1))
HARNESS_APP=$HARNESS_SESSION/lonely/orvalo-presence harness_start_app
says_why() {
    tail -c "+$said_from" "$HARNESS_SESSION/app.log" |
        grep -q "The presence engine could not start: .*orvalo-presence-engine: No such file or directory"
}
harness_wait 10 says_why && pass "the window says the engine could not start, and why" ||
    fail "no sentence about the missing engine"
screen_says() {
    harness_shot "$LAST_SHOT" &&
        convert "$LAST_SHOT" -resize 300% png:- | tesseract - - 2>/dev/null | tr '\n' ' ' |
        grep -q "could not start"
}
harness_wait 20 screen_says && pass "the page shows the sentence" || fail "the page does not show the sentence"
harness_stop_app

checks_summary
