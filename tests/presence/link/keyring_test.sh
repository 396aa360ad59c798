#!/usr/bin/env bash
# Where the device link lasts, each step a separate run of the keyring driver:
#  - gnome-keyring unlocked with a throwaway password in a private D-Bus session: a saved link
#    survives a restart, unlink and an expired link remove it;
#  - no Secret Service at all (no session bus): the link lasts in a private file under the state
#    folder (folder 0700, file 0600), and unlink removes it;
#  - a keyring appears later: the link moves into it and the file goes;
#  - a keyring that is locked and stays locked (its unlock prompt cannot be shown without a
#    display, so it is declined): nothing comes back, the status names the locked keyring, the
#    link works for the session (the window is told the keyring is locked), and nothing holding
#    the token is written anywhere under the home directory;
#  - a Secret Service whose keyring was never set up (no default collection): the private file,
#    as with none, until a default collection exists; then the link moves into it;
#  - no keyring and a state folder on a full or a read-only disk: the link works for the
#    session, and the window is told that cause, not a locked keyring.
#  - a locked keyring whose unlock prompt the user accepts (gcr's mock prompter types the
#    password): the link loads and stays in the keyring;
#  - an unlink the locked keyring refused: recorded, and the keyring's copy erased at the next
#    start that can unlock it; a link saved meanwhile wins over the record.
# The token is made here at random and never printed.
set -euo pipefail

driver=$1
prompter=$2
# "within-a-run", "across-runs" or both when not given: two halves that can run side by side.
part=${3:-all}
# Under /tmp by name, not $TMPDIR (a runner may point that into a deep build tree): the keyring's
# control socket lies below, and a Unix socket's path holds at most 107 bytes.
work=$(mktemp -d /tmp/orvalo-keyring.XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

token=$(openssl rand -hex 40)
schema="app.orvalo.Presence.KeyringTest"

# A fresh home, runtime and data folder for each case, and no display: without a display GLib
# cannot start a session bus of its own, and nothing can show a prompt.
isolated() {
    local name=$1
    shift
    mkdir -p "$work/$name/home" "$work/$name/run"
    chmod 700 "$work/$name/run"
    env -i PATH="$PATH" HOME="$work/$name/home" XDG_RUNTIME_DIR="$work/$name/run" \
        XDG_DATA_HOME="$work/$name/home/.local/share" XDG_CONFIG_HOME="$work/$name/home/.config" \
        XDG_CACHE_HOME="$work/$name/home/.cache" ORVALO_TEST_TOKEN="$token" \
        STOP_KEYRING="$STOP_KEYRING" PROMPTER="$prompter" TSAN_OPTIONS="${TSAN_OPTIONS:-}" ASAN_OPTIONS="${ASAN_OPTIONS:-}" \
        UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" "$@"
}

# No token anywhere under the case's folder (the keyring's own file is encrypted).
expect_no_token_on_disk() {
    if grep -rqF -- "$token" "$work/$1"; then
        echo "FAIL ($1): the device token was written in the clear" >&2
        exit 1
    fi
}

# Runs the driver steps named after the driver and the schema, stopping at the first failure;
# a script of its own so that it runs unchanged inside the private sessions.
steps='driver=$1; schema=$2; shift 2
for step in "$@"; do
    echo "step: $step"
    "$driver" "$schema" "$step" || { echo "FAIL at step $step" >&2; exit 1; }
done'

# The keyring daemon outlives its D-Bus session for a while; it is stopped by the process id the
# bus gives for the Secret Service name.
export STOP_KEYRING='pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
    string:org.freedesktop.secrets 2>/dev/null | awk "/uint32/ {print \$2}")
if [ -n "$pid" ]; then kill "$pid"; fi'

# The private file of a case, in the default state folder of its fresh home.
link_folder() { echo "$work/$1/home/.local/state/$schema"; }
no_bus() {
    local name=$1
    shift
    isolated "$name" env DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-such-bus" \
        bash -c "$steps" steps "$driver" "$schema" "$@"
}
expect_mode() {
    local mode
    mode=$(stat -c %a "$2")
    if [ "$mode" != "$1" ]; then
        echo "FAIL: $2 has mode $mode, not $1" >&2
        exit 1
    fi
}
expect_link_file() {
    local folder
    folder=$(link_folder "$1")
    expect_mode 700 "$folder"
    expect_mode 600 "$folder/device-link"
    if ! grep -qF -- "\"$token\"" "$folder/device-link"; then
        echo "FAIL ($1): the link file does not hold the link" >&2
        exit 1
    fi
}
expect_no_link_file() {
    if [ -e "$(link_folder "$1")/device-link" ]; then
        echo "FAIL ($1): the link file is still there" >&2
        exit 1
    fi
}

# One run of the driver's steps in a case's home: "unlocked" (gnome-keyring unlocked with the
# throwaway password), "locked" (a new session that never unlocked it; its prompt is declined),
# "prompted" (locked, and the user types the password at the unlock prompt: gcr's mock prompter
# answers it) or "none" (no Secret Service at all). The session's keyring is started here and owns
# its name on the bus before the driver runs, so that the driver's first call never gets the bus
# to start another (the daemon returns before it has taken its name).
run_in() {
    local kind=$1 name=$2
    shift 2
    case $kind in
    none) no_bus "$name" "$@" ;;
    unlocked | locked | prompted)
        isolated "$name" env KEYRING_KIND="$kind" dbus-run-session -- bash -c '
            case $KEYRING_KIND in
            unlocked)
                printf %s "throwaway-keyring-pass" |
                    gnome-keyring-daemon --unlock --components=secrets >/dev/null ;;
            locked) gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 ;;
            prompted)
                coproc user { "$PROMPTER" "throwaway-keyring-pass" 2>/dev/null; }
                read -r prompter_name <&"${user[0]}"
                GNOME_KEYRING_TEST_PROMPTER=$prompter_name \
                    gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 ;;
            esac
            gdbus wait --session --timeout 60 org.freedesktop.secrets ||
                { echo "FAIL: the keyring took no name on the bus" >&2; exit 1; }
            bash -c "$0" steps "$@"; rc=$?
            bash -c "$STOP_KEYRING"
            exit $rc' "$steps" "$driver" "$schema" "$@"
        ;;
    esac
}

if [[ $part != across-runs ]]; then
    echo "== gnome-keyring, unlocked with a throwaway password"
    run_in unlocked keyring \
        save expect-saved expect-saved where:keyring unlink expect-none save expire expect-none save
    expect_no_token_on_disk keyring

    echo "== the same keyring, locked (a new session that never unlocked it; the prompt is declined)"
    run_in locked keyring expect-locked session-only where:session-locked
    expect_no_token_on_disk keyring
    expect_no_link_file keyring

    echo "== no Secret Service at all: the private file"
    run_in none file save expect-saved expect-saved where:file
    expect_link_file file
    run_in none file unlink expect-none
    expect_no_link_file file

    echo "== a keyring appears: the link moves into it and the file goes"
    run_in none moved save
    expect_link_file moved
    run_in unlocked moved expect-saved expect-saved where:keyring
    expect_no_link_file moved
    expect_no_token_on_disk moved

    echo "== a keyring that was never set up (no default collection) counts as none: the file,"
    echo "   and the keyring once it has a default collection"
    run_in locked fresh save expect-saved where:file
    expect_link_file fresh
    run_in locked fresh expect-saved where:file
    expect_link_file fresh
    run_in unlocked fresh expect-saved where:keyring
    expect_no_link_file fresh
    expect_no_token_on_disk fresh

    # A private mount namespace for a state folder on a tiny disk of its own.
    if unshare -rm true 2>/dev/null; then
        for how in full read-only; do
            echo "== no keyring, and a state folder on a $how disk: this run only, and why"
            mkdir -p "$work/$how/state"
            isolated "$how" env XDG_STATE_HOME="$work/$how/state" \
                DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-such-bus" unshare -rm bash -c '
                    how=$1; shift
                    mount -t tmpfs -o size=64k,mode=700 tmpfs "$XDG_STATE_HOME" || exit 1
                    if [ "$how" = full ]; then
                        head -c 1M /dev/zero >"$XDG_STATE_HOME/filler" 2>/dev/null
                    else
                        mount -o remount,ro "$XDG_STATE_HOME" || exit 1
                    fi
                    bash -c "$0" steps "$@"' "$steps" "$how" "$driver" "$schema" \
                session-only "where:session-$how"
        done
    else
        echo "SKIP: no private mount namespace here for the full and read-only disks"
    fi
fi

# A locked keyring whose unlock prompt the user accepts; an unlink the locked keyring refused,
# recorded and carried out at the next start that can unlock it; a link saved after it wins.
# Each case: its runs in order, separated by "/", each "kind: steps".
across_runs=(
    "unlock-accepted|unlocked: save / prompted: expect-saved where:keyring / prompted: expect-saved"
    "erased-later|unlocked: save / locked: unlink-refused pending-erase:recorded /
     unlocked: expect-none pending-erase:none expect-none"
    "still-locked|unlocked: save / locked: unlink-refused / locked: expect-none pending-erase:recorded /
     unlocked: expect-none pending-erase:none expect-none"
    "new-link-wins|unlocked: save / locked: unlink-refused / unlocked: save pending-erase:none /
     unlocked: expect-saved expect-saved"
    "new-link-in-file-wins|unlocked: save / locked: unlink-refused / none: save pending-erase:recorded /
     unlocked: expect-saved where:keyring pending-erase:none / unlocked: expect-saved"
    "erased-after-accepted-unlock|unlocked: save / locked: unlink-refused /
     prompted: expect-none pending-erase:none / unlocked: expect-none"
)
if [[ $part != within-a-run ]]; then
    for entry in "${across_runs[@]}"; do
        name=${entry%%|*}
        echo "== across runs: $name"
        IFS=/ read -ra runs <<<"$(tr '\n' ' ' <<<"${entry#*|}")"
        for one in "${runs[@]}"; do
            kind=$(echo "${one%%:*}" | tr -d '[:space:]')
            read -ra run_steps <<<"${one#*:}"
            echo "-- $kind: ${run_steps[*]}"
            run_in "$kind" "pending-$name" "${run_steps[@]}"
        done
        expect_no_token_on_disk "pending-$name"
        expect_no_link_file "pending-$name"
    done
fi

echo "PASS"
