#!/usr/bin/env bash
# scripts/lib/progress.bash: escape codes only on a terminal and never with NO_COLOR; a failure
# names the command, the step after it and the log; a step's status and output survive the
# progress display.
set -uo pipefail
lib=$(realpath "${1:?usage: progress_test.sh PATH/TO/progress.bash}")
failures=0
check() { # check NAME CONDITION-STATUS
    if [[ $2 == 0 ]]; then
        printf 'ok   %s\n' "$1"
    else
        printf 'FAIL %s\n' "$1"
        failures=$((failures + 1))
    fi
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
esc=$'\033'

# heading's output under WHERE (pipe | pty) with NO_COLOR set to VALUE.
heading_output() {
    local where=$1 value=$2 program
    program="NO_COLOR='$value' bash -c 'source \"$lib\"; heading stage'"
    if [[ $where == pty ]]; then
        script -qec "$program" /dev/null </dev/null
    else
        bash -c "$program" | cat
    fi
}

# where | NO_COLOR | escape codes expected
while read -r where value expected; do
    [[ $value == - ]] && value=''
    out=$(heading_output "$where" "$value")
    [[ $out == *"▶ stage"* ]]
    check "heading on a $where with NO_COLOR='$value' is shown" $?
    if [[ $expected == yes ]]; then [[ $out == *"$esc["* ]]; else [[ $out != *"$esc"* ]]; fi
    check "heading on a $where with NO_COLOR='$value': escape codes $expected" $?
done <<'CASES'
pipe - no
pty - yes
pty 1 no
pty anything no
pipe 1 no
CASES

# A failure: the command as it can be pasted back, the log's last lines, the next step, exit 1.
printf 'line one\nthe real error\n' >"$work/step.log"
out=$(cd "$work" && PROGRESS_NAME=try bash -c 'source "$1"; fail "$(command_text make "a b")" "fix it, then run again" step.log; echo survived' _ "$lib" 2>&1)
status=$?
check "fail exits 1" $((status != 1))
[[ $out == *"try: FAILED: make a\\ b"* ]]
check "fail names the command, quoted for a shell" $?
[[ $out == *"the real error"* && $out == *"try: the whole output is in step.log"* ]]
check "fail shows the log's end and names the log" $?
[[ $out == *"try: next: fix it, then run again"* && $out != *survived* ]]
check "fail says the next step and stops" $?

# with_progress keeps the step's status and its whole output in the log.
(cd "$work" && bash -c 'source "$1"; with_progress out.log "^\[" bash -c "echo [1/2] one; echo [2/2] two; exit 3"' _ "$lib" >/dev/null)
check "with_progress returns the step's status" $(($? != 3))
[[ $(cat "$work/out.log") == $'[1/2] one\n[2/2] two' ]]
check "with_progress keeps the step's output in its log" $?

((failures == 0))
