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
# Whether the window shows the player with the presence switch on (screenshot in $LAST_SHOT).
player_shown() { harness_shot "$LAST_SHOT" && [[ -n $(harness_switch_on "$LAST_SHOT") ]]; }
