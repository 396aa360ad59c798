#!/usr/bin/env bash
# The test command's daemons from a checkout whose path is about 200 characters long and holds
# spaces (symlinks to this tree and to the stand-in build), each socket in a short private folder
# under /tmp that is gone afterwards:
#  - the stand-in harness with the window up: every Unix socket the session bound lies in one
#    private folder under /tmp (the Discord stand-in's, the bus's, the keyring's) and none under
#    the checkout; the folder is gone after a run that ends normally, one that fails and one that
#    is stopped by a signal;
#  - the tests that start a bus and a keyring (the engine on its private bus, the keyring tests),
#    run from a build folder deep in the checkout by a runner that also puts its home, cache and
#    temporary folders there: they pass, and nothing is bound or left under the checkout.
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

# --- the stages that start a bus and a keyring, from a build folder deep in the checkout
deep_build="$checkout/build/deep build"
mkdir -p "$deep_build/bin" "$deep_build/home" "$deep_build/tmp"
cp "${DEEP_CHECKOUT_ENGINE:?the engine}" "${DEEP_CHECKOUT_KEYRING_DRIVER:?the keyring driver}" \
    "${DEEP_CHECKOUT_KEYRING_PROMPTER:?the keyring prompter}" "$deep_build/bin/"
printf 'build folder: %s (%d characters)\n' "$deep_build" "${#deep_build}"
# As a runner without a desktop session of its own would run them: no runtime folder, and home,
# cache and temporary folders below the build tree.
as_runner() {
    (cd "$deep_build" && env -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY \
        HOME="$deep_build/home" XDG_CACHE_HOME="$deep_build/home/cache" \
        XDG_DATA_HOME="$deep_build/home/data" XDG_CONFIG_HOME="$deep_build/home/config" \
        XDG_STATE_HOME="$deep_build/home/state" TMPDIR="$deep_build/tmp" "$@")
}
deep_stage() {
    local name=$1 log="$work/$1.log" status
    shift
    as_runner "$@" >"$log" 2>&1
    status=$?
    if ((status == 0)); then
        pass "$name: passed from the deep build folder"
    else
        tail -n 40 "$log"
        fail "$name: failed from the deep build folder (status $status)"
    fi
}
# The private session itself: its bus and its keyring's control socket in a folder under /tmp,
# gone once the session ends.
sockets=$(as_runner "$checkout/tests/support/private-session" bash -c '
    for socket in bus keyring/control; do
        [[ -S $XDG_RUNTIME_DIR/$socket ]] && printf "%s\n" "$XDG_RUNTIME_DIR/$socket"
    done')
printf '%s\n' "$sockets"
for socket in bus keyring/control; do
    grep -qE "^/tmp/orvalo-test\.[^/]+/run/$socket\$" <<<"$sockets" &&
        pass "the private session's $socket socket lies in its folder under /tmp" ||
        fail "no $socket socket in a private folder under /tmp"
done
session_folder=$(head -n 1 <<<"$sockets")
session_folder=${session_folder%/run/*}
[[ -n $session_folder && ! -e $session_folder ]] && pass "the private session's folder is removed" ||
    fail "the private session's folder '$session_folder' is left behind"
deep_stage "the engine on its private bus" "$checkout/tests/support/private-session" \
    /usr/bin/python3 "$checkout/tests/engine/engine_bus_test.py" \
    "$deep_build/bin/$(basename "$DEEP_CHECKOUT_ENGINE")" "${DEEP_CHECKOUT_APP_ID:?}" \
    "${DEEP_CHECKOUT_CLIENT_ID:?}"
deep_stage "the keyring tests" "$checkout/tests/presence/link/keyring_test.sh" \
    "$deep_build/bin/$(basename "$DEEP_CHECKOUT_KEYRING_DRIVER")" \
    "$deep_build/bin/$(basename "$DEEP_CHECKOUT_KEYRING_PROMPTER")" within-a-run
bound=$(find "$checkout/build" "$deep_build" -type s 2>/dev/null)
[[ -z $bound ]] && pass "no socket file under the checkout" ||
    fail "socket files under the checkout: $bound"

checks_summary
