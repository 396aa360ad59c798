#!/usr/bin/env bash
# The stand-in ports' machine-wide lock, with a lock file of its own: a second run from another
# checkout waits for the first, names it when it gives up, takes the ports once they are free, and
# a run started by the holder (scripts/test starting the end-to-end tests) goes ahead at once.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'exec 3>&- 4<&-; wait; rm -rf "$work"' EXIT
export ORVALO_STANDIN_PORTS_LOCK=$work/ports.lock

source "$root/tests/e2e/checks.bash"

# A run that holds the ports until its stdin closes: it says "held" once the lock is its own,
# and runs "$@" (with the lock held) when given.
holder() {
    bash -c 'source "$1/tools/standin/ports-lock.bash"
             standin_lock_ports "first run from /checkout/one" 5 || exit 1
             echo held
             shift; (($#)) && "$@"
             cat >/dev/null' holder "$root" "$@"
}
# Another run: tries for the ports, waiting up to $1 seconds.
other() {
    bash -c 'source "$1/tools/standin/ports-lock.bash"
             standin_lock_ports "second run from /checkout/two" "$2" && echo took' other "$root" "$@"
}

mkfifo "$work/in" "$work/out"
holder <"$work/in" >"$work/out" &
holder_pid=$!
exec 3>"$work/in" 4<"$work/out"
read -r -t 10 said <&4
[[ ${said:-} == held ]] || { fail "the first run did not take the ports"; exit 1; }

out=$(other 1 2>&1 3>&- 4<&-)
if [[ $out != *took* && $out =~ still\ held\ by\ another\ run:\ pid\ [0-9]+:\ first\ run\ from\ /checkout/one ]]; then
    pass "a second run gives up and names the holder: ${out##*$'\n'}"
else
    fail "a second run did not name the holder: $out"
fi

# The holder lets go while the other run waits: the other run takes the ports.
other 30 >"$work/second" 2>&1 3>&- 4<&- &
second=$!
until grep -q waiting "$work/second"; do
    kill -0 "$second" 2>/dev/null || break
    sleep 0.05
done
exec 3>&-
wait "$second" && grep -q took "$work/second" &&
    pass "a waiting run takes the ports once the holder ends" ||
    fail "the waiting run did not take the ports: $(cat "$work/second")"
wait "$holder_pid"

# A run the holder starts (the harness under scripts/test) goes ahead without waiting.
exec 3>&- 4<&-
nested=$(holder bash -c 'source "$1/tools/standin/ports-lock.bash"
                         standin_lock_ports "end-to-end test" 0 2>&1 && echo nested-took' x "$root" </dev/null)
[[ $nested == *nested-took* && $nested != *waiting* ]] &&
    pass "a run started by the holder goes ahead" || fail "a run started by the holder waited: $nested"

checks_summary
