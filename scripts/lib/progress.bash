# Sourced by the scripts in scripts/: how they tell the user what they are doing, run the long
# steps with a progress line, configure builds the same way, and stop with the failed command and
# the next step. Set PROGRESS_NAME (the script's name, as its lines begin) before the calls.

PROGRESS_NAME=${PROGRESS_NAME:-$(basename "$0")}

# Escape codes only for a person at a terminal: piped into a file or a CI log they are noise, and
# NO_COLOR (any value but empty) turns them off everywhere.
progress_colour() {
    if [[ -t 1 && -z ${NO_COLOR:-} ]]; then
        PROGRESS_BOLD=$'\033[1m' PROGRESS_RESET=$'\033[0m'
    else
        PROGRESS_BOLD='' PROGRESS_RESET=''
    fi
}
progress_colour

# note TEXT...: one line of what happens now.
note() { printf '%s: %s\n' "$PROGRESS_NAME" "$*"; }

# heading TEXT...: a stage of a longer run, set apart from the output around it.
heading() { printf '\n%s▶ %s%s\n' "$PROGRESS_BOLD" "$*" "$PROGRESS_RESET"; }

# fail COMMAND NEXT [LOG]: the command that failed, the last lines of its log if there is one, and
# what to do next; then exits.
fail() {
    local command=$1 next=$2 log=${3:-}
    {
        if [[ -n $log && -s $log ]]; then
            # ninja marks the step that failed; from there on is the compiler's message.
            if grep -q '^FAILED: ' "$log"; then
                printf -- '--- from %s ---\n' "$log"
                sed -n '/^FAILED: /,$p' "$log" | head -n 80
            else
                printf -- '--- last lines of %s ---\n' "$log"
                tail -n 40 "$log"
            fi
            printf -- '---\n'
        fi
        printf '%s: FAILED: %s\n' "$PROGRESS_NAME" "$command"
        [[ -n $log ]] && printf '%s: the whole output is in %s\n' "$PROGRESS_NAME" "$log"
        printf '%s: next: %s\n' "$PROGRESS_NAME" "$next"
    } >&2
    exit 1
}

# command_text ARG...: the command as one line a user can paste back into a shell.
command_text() {
    local text
    printf -v text '%q ' "$@"
    printf '%s' "${text% }"
}

# with_progress LOG PATTERN COMMAND...: runs COMMAND with its output in LOG and, while it runs,
# shows the newest line of LOG that matches the extended regex PATTERN: on a terminal as one line
# rewritten each second, elsewhere as a new line every 5 seconds. Returns COMMAND's status.
# COMMAND runs in the foreground, so that Ctrl-C reaches it and sudo can still ask for a password;
# the display is the background job, and it ends with this shell whatever happens.
with_progress() {
    local log=$1 pattern=$2
    shift 2
    : >"$log"
    progress_display "$log" "$pattern" &
    local display=$!
    "$@" >"$log" 2>&1
    local status=$?
    kill "$display" 2>/dev/null
    wait "$display" 2>/dev/null
    [[ -t 1 ]] && printf '\r\033[K'
    return "$status"
}

progress_display() {
    local log=$1 pattern=$2 started=$EPOCHSECONDS shown=$EPOCHSECONDS line width=100 shell=$$
    [[ -t 1 ]] && width=$(tput cols 2>/dev/null || echo 100)
    while kill -0 "$shell" 2>/dev/null; do
        sleep 1
        line=$(grep -E -- "$pattern" "$log" 2>/dev/null | tail -n 1)
        [[ -n $line ]] || continue
        printf -v line '  %d:%02d %s' $(((EPOCHSECONDS - started) / 60)) \
            $(((EPOCHSECONDS - started) % 60)) "$line"
        if [[ -t 1 ]]; then
            printf '\r\033[K%s' "${line:0:width-1}"
        elif ((EPOCHSECONDS - shown >= 5)); then
            printf '%s\n' "$line"
            shown=$EPOCHSECONDS
        fi
    done
}

# compiler_cache: the compiler cache every build of this checkout shares. It lives outside
# build/<preset>, so a fresh build folder starts warm; paths below the checkout are hashed
# relative to it and the working directory is left out, so another clone of the same tree (and
# every script of this one) reads the same entries. Sets CONFIGURE_CACHE_ARGS for cmake.
compiler_cache() {
    CONFIGURE_CACHE_ARGS=()
    command -v ccache >/dev/null || return 0
    export CCACHE_DIR=${CCACHE_DIR:-$PWD/build/.ccache}
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
    export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    CONFIGURE_CACHE_ARGS=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
}

# configure_preset PRESET: configures build/PRESET with the arguments every script uses for it.
# One build folder serves the demo and the tests, so both must configure it alike: a flag that
# differs changes every compile command, and ninja then rebuilds everything with no cache hit.
configure_preset() {
    local preset=$1 log=build/configure-$1.log
    compiler_cache
    mkdir -p build
    note "configuring build/$preset (log: $log)…"
    local command=(cmake --preset "$preset" -DORVALO_WERROR=ON "${CONFIGURE_CACHE_ARGS[@]}")
    "${command[@]}" >"$log" 2>&1 ||
        fail "$(command_text "${command[@]}")" "read the log above; a missing package is installed by scripts/bootstrap" "$log"
}

# build_preset PRESET [cmake --build ARGS...]: builds build/PRESET with ninja's progress shown;
# says when there was nothing to rebuild.
build_preset() {
    local preset=$1 log=build/build-$1.log started=$EPOCHSECONDS
    shift
    compiler_cache
    local command=(cmake --build --preset "$preset" -j "$(nproc)" "$@")
    note "building build/$preset (log: $log)…"
    if ! with_progress "$log" '^\[[0-9]+/[0-9]+\]' "${command[@]}"; then
        BUILD_FAILED_COMMAND=$(command_text "${command[@]}")
        return 1
    fi
    local steps
    steps=$(grep -cE '^\[[0-9]+/[0-9]+\] (Building|Linking)' "$log")
    if ((steps == 0)); then
        note "build/$preset is up to date: nothing was rebuilt"
    else
        note "built build/$preset: $steps compile and link steps in $(((EPOCHSECONDS - started) / 60)):$(printf '%02d' $(((EPOCHSECONDS - started) % 60)))"
    fi
}
