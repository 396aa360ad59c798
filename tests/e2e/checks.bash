# What the end-to-end scripts share: how a check is reported, and how the engine, its window and
# the stand-in Discord are read. Source it after tools/standin/harness.bash (the reporting alone
# needs nothing else). A script names in CHECK_LOGS the files of its session whose ends a fatal
# failure shows.

CHECK_FAILURES=0
CHECK_LOGS=()

step() { printf '\n== %s\n' "$*"; }
pass() { printf 'ok: %s\n' "$*"; }
fail() {
    printf 'FAIL: %s\n' "$*"
    CHECK_FAILURES=$((CHECK_FAILURES + 1))
}
# A failure the run cannot go on from: it shows the ends of the session's logs and ends the run.
fatal() {
    fail "$*"
    local log
    for log in "${CHECK_LOGS[@]}"; do
        printf '\n-- %s\n' "$log"
        tail -n 40 "$HARNESS_SESSION/$log" 2>/dev/null
    done
    exit 1
}
# The closing line, and the script's status with it.
checks_summary() {
    if ((CHECK_FAILURES)); then
        printf '\n%d check(s) failed\n' "$CHECK_FAILURES"
        exit 1
    fi
    printf '\nall checks passed\n'
}

# --- the engine, its window and the stand-in Discord

ENGINE_BUS=(app.orvalo.Presence.Engine /app/orvalo/Presence/Engine app.orvalo.Presence.Engine)

engine_property() { busctl --user get-property "${ENGINE_BUS[@]}" "$1" 2>/dev/null; }
# Whether a SET_ACTIVITY with a track from process $2 reached the stand-in Discord after frame $1.
published_by() { harness_frames "$1" | grep 'SET_ACTIVITY' | grep -q "\"details\":\".*\"pid\":$2}"; }
clears_since() { harness_frames "$1" | grep -c '"activity":null'; }
cleared_since() { (($(clears_since "$1") >= 1)); }
# Ended: no such process, or one that only waits to be reaped (the engine of a window that is
# gone has been handed to the system's reaper).
gone() { [[ ! -e /proc/$1/stat || $(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) == Z ]]; }
# The window manager's close button: WM_DELETE_WINDOW to the window.
close_window() { python3 "$HARNESS_ROOT/tests/support/x11_close.py" "$1"; }
# The scripted browser an engine opens hands the callback to the window on the session's display,
# also from an engine that runs without one. Called once the display is up and before any engine
# starts: an engine's browser has the engine's environment.
hand_callbacks_to_window() {
    export ORVALO_E2E_DISPLAY=$DISPLAY
    export ORVALO_STANDIN_APP=$HARNESS_ROOT/tests/e2e/deliver_to_window.sh
}
# A sign-in is the window's to make: a window opened on the running engine, a click on its Connect
# Discord button, and the window closed once the engine is connected.
sign_in_through_window() {
    harness_start_app
    local shot=$HARNESS_SESSION/sign-in.png box='' window=$HARNESS_APP_PID
    link_screen() { harness_shot "$shot" && box=$(harness_connect_button "$shot") && [[ -n $box ]]; }
    harness_wait 30 link_screen || fatal "the window opened for the sign-in shows no link screen"
    local bx by bw bh
    read -r bx by bw bh <<<"$box"
    harness_click $((bx + bw / 2)) $((by + bh / 2))
    signed_in() { [[ $(engine_property State) == 's "connected"' ]]; }
    harness_wait 30 signed_in || fatal "the window's sign-in did not connect (State $(engine_property State))"
    pass "signed in through the window"
    close_window "$HARNESS_WINDOW" || fail "the sign-in window could not be closed"
    harness_wait 20 gone "$window" || fatal "the sign-in window did not end"
}
# A script's call of what only the window may do is refused, and says why.
# (gdbus, not busctl: busctl names only the error's kind, not its sentence.)
refused_to_script() {
    local answer
    answer=$(gdbus call --session --dest "${ENGINE_BUS[0]}" --object-path "${ENGINE_BUS[1]}" \
        --method "${ENGINE_BUS[2]}.$1" "${@:2}" 2>&1) &&
        fail "a script's $1 was answered: $answer" && return
    [[ $answer == *"Only the Orvalo Presence window may sign in"* ]] &&
        pass "a script's $1 is refused" || fail "a script's $1 failed otherwise: $answer"
}
# Whether the window shows the player with the presence switch on (screenshot in $LAST_SHOT).
player_shown() { harness_shot "$LAST_SHOT" && [[ -n $(harness_switch_on "$LAST_SHOT") ]]; }
