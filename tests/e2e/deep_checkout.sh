#!/usr/bin/env bash
# The stand-in harness from a checkout whose path is about 200 characters long and holds a space
# (symlinks to this tree and to the stand-in build): with the window up, every Unix socket the
# session bound lies in one private folder under /tmp (the Discord stand-in's, the bus's, the
# keyring's) and none under the checkout. The folder is gone after a run that ends normally,
# one that fails and one that is stopped by a signal.
set -uo pipefail

# --- inside the deep checkout: one harness run, in the way CASE says
if [[ -n ${DEEP_CHECKOUT:-} ]]; then
    export HARNESS_XVFB=1
    source "$(dirname "$0")/../../tools/standin/harness.bash"
    harness_init paths "$0" "$@"
    harness_watchdog 120
    printf '%s\n' "$XDG_RUNTIME_DIR" >"$DEEP_CHECKOUT_REPORT/runtime"
    case $1 in
        fails) harness_die "failing on purpose" ;;
        stopped)
            harness_start_standin
            : >"$DEEP_CHECKOUT_REPORT/started"
            sleep 100
            exit 0
            ;;
    esac
    harness_display
    harness_start_standin
    harness_start_app
    [[ $HARNESS_ROOT == "$DEEP_CHECKOUT" ]] || harness_die "the harness took $HARNESS_ROOT as its checkout"
    # Bound sockets, by path: every one under the runtime folder or under the checkout (its
    # symlinked build included).
    tail -n +2 /proc/net/unix | sed -nE 's/^([^ ]+ +){7}(.+)$/\2/p' | sort -u |
        while read -r path; do
            case $path in
                "$XDG_RUNTIME_DIR"/*) printf 'runtime %s\n' "${path#"$XDG_RUNTIME_DIR"/}" ;;
                "$DEEP_CHECKOUT"/* | "$DEEP_CHECKOUT_BUILD"/*) printf 'checkout %s\n' "$path" ;;
            esac
        done >"$DEEP_CHECKOUT_REPORT/sockets"
    stat -c '%a %U' "$XDG_RUNTIME_DIR" >"$DEEP_CHECKOUT_REPORT/mode"
    exit 0
fi

# --- the driver
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${HARNESS_BUILD:?the stand-in build folder}" && pwd -P)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
checkout="$work/Orvalo Presence checkout"
while ((${#checkout} < 180)); do checkout+=/a-folder-a-few-levels-down; done
checkout+="/orvalo presence"
mkdir -p "$checkout/build"
ln -s "$root/tools" "$checkout/tools"
ln -s "$root/tests" "$checkout/tests"
ln -s "$build" "$checkout/build/standin"

source "$root/tests/e2e/checks.bash"

# run CASE: the harness from the deep checkout; sets status and runtime.
run() {
    local case=$1
    rm -rf "$work/report"
    mkdir -p "$work/report"
    if [[ $case == stopped ]]; then
        # A terminal's Ctrl-C reaches the whole group at once; TERM takes the same way out, and
        # unlike INT it is not ignored in a job started without a terminal.
        setsid env DEEP_CHECKOUT="$checkout" DEEP_CHECKOUT_BUILD="$build" \
            DEEP_CHECKOUT_REPORT="$work/report" HARNESS_BUILD="$checkout/build/standin" \
            "$checkout/tests/e2e/deep_checkout.sh" "$case" &
        # The run may first wait up to 120 s for the stand-in ports, while another run holds them.
        local group=$! i
        for ((i = 0; i < 1500; i++)); do
            [[ -e $work/report/started ]] && break
            kill -0 "$group" 2>/dev/null || break
            sleep 0.1
        done
        kill -TERM -- "-$group"
        wait "$group"
        status=$?
    else
        DEEP_CHECKOUT="$checkout" DEEP_CHECKOUT_BUILD="$build" DEEP_CHECKOUT_REPORT="$work/report" \
            HARNESS_BUILD="$checkout/build/standin" "$checkout/tests/e2e/deep_checkout.sh" "$case"
        status=$?
    fi
    runtime=$(cat "$work/report/runtime" 2>/dev/null)
}

printf 'checkout: %s (%d characters)\n' "$checkout" "${#checkout}"

run window
if ((status == 0)); then
    pass "the stand-ins and the program's window started from the deep checkout"
else
    fail "the harness failed from the deep checkout (status $status); see $build/session-paths"
fi
if [[ $runtime == /tmp/orvalo-harness.* ]]; then
    pass "runtime folder $runtime"
else
    fail "the runtime folder is '$runtime'"
fi
mode=$(cat "$work/report/mode" 2>/dev/null)
[[ $mode == "700 $(id -un)" ]] && pass "the runtime folder is private (0700, ours)" ||
    fail "the runtime folder's mode and owner: '$mode'"
sockets=$(cat "$work/report/sockets" 2>/dev/null)
printf '%s\n' "$sockets"
for expected in discord-ipc-0 bus keyring/control; do
    grep -qx "runtime $expected" <<<"$sockets" && pass "socket $expected in the runtime folder" ||
        fail "no socket $expected in the runtime folder"
done
grep -q '^checkout ' <<<"$sockets" && fail "sockets bound under the checkout" ||
    pass "no socket under the checkout"

# Each way out, with the status it must end with: 0, harness_die's 1, the signal trap's 130.
for case in "window 0" "fails 1" "stopped 130"; do
    read -r name expected_status <<<"$case"
    [[ $name == window ]] || run "$name"
    if [[ -n $runtime && ! -e $runtime ]]; then
        pass "$name: the runtime folder is removed"
    else
        fail "$name: the runtime folder '$runtime' is left behind"
    fi
    ((status == expected_status)) && pass "$name: status $status" ||
        fail "$name: status $status, expected $expected_status"
done

checks_summary
