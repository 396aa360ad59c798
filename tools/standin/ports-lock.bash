# The stand-in build's fixed ports (18443 and 18444, compiled into the program it builds) serve one
# run on the whole machine at a time, whichever checkout or build folder it comes from: a lock
# file under /tmp, whose first line names the run that holds it. Sourced by tools/standin/harness.bash
# and scripts/test.

STANDIN_PORTS_LOCK=${ORVALO_STANDIN_PORTS_LOCK:-/tmp/orvalo-standin-ports.lock}

# The holding run's own line: "pid N: what, since HH:MM:SS".
standin_ports_holder() { head -n 1 "$STANDIN_PORTS_LOCK" 2>/dev/null; }

# Whether process $1 started this shell (a run that holds the ports for the runs it starts).
standin_is_ancestor() {
    local pid=$BASHPID
    while [[ -n $pid && $pid != 0 ]]; do
        [[ $pid == "$1" ]] && return 0
        pid=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    done
    return 1
}

# standin_lock_ports WHAT SECONDS: takes the lock on descriptor 8 (inherited by everything this run
# starts), waiting up to SECONDS for another run; WHAT names this run to whoever meets the lock.
# Returns at once when the run that started this one holds it. On a timeout, says who holds it.
standin_lock_ports() {
    local what=$1 seconds=$2 holder pid
    if [[ ! -e $STANDIN_PORTS_LOCK ]]; then
        # Readable and writable by every user, so that one user's run never blocks another's lock.
        (umask 0 && : >>"$STANDIN_PORTS_LOCK") 2>/dev/null
    fi
    # Opened for reading: the lock needs no more, and another user's file can always be read.
    exec 8<"$STANDIN_PORTS_LOCK" || {
        printf 'cannot open the stand-in ports lock %s\n' "$STANDIN_PORTS_LOCK" >&2
        return 1
    }
    if ! flock -n 8; then
        holder=$(standin_ports_holder)
        pid=${holder#pid }
        pid=${pid%%[!0-9]*}
        [[ -n $pid ]] && standin_is_ancestor "$pid" && return 0
        printf 'the stand-in ports 18443/18444 are held by another run (%s); waiting up to %d s…\n' \
            "${holder:-unknown}" "$seconds" >&2
        if ! flock -w "$seconds" 8; then
            printf 'the stand-in ports 18443/18444 are still held by another run: %s (lock %s)\n' \
                "$(standin_ports_holder || echo unknown)" "$STANDIN_PORTS_LOCK" >&2
            exec 8<&-
            return 1
        fi
    fi
    printf 'pid %s: %s, since %s\n' "$$" "$what" "$(date +%T)" 2>/dev/null >"$STANDIN_PORTS_LOCK"
    return 0
}
