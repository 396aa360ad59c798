# Shared by scripts/demo and the end-to-end test: a private desktop session in which the program
# talks only to the stand-ins. Source it, then call the functions in order:
#   harness_init NAME "$0" "$@"  lock, private HOME/XDG_* and D-Bus session, fresh certificates
#   harness_display       use $DISPLAY, or start Xvfb when it is empty (or HARNESS_XVFB=1)
#   harness_start_standin start orvalo-standin on the fixed ports the stand-in build expects
#   harness_start_app     start the program and wait for its window
#   harness_stop          stop everything this harness started (also run on exit)
# Everything started runs in its own process group and is stopped by group.

HARNESS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$HARNESS_ROOT/tools/standin/ports-lock.bash"
HARNESS_BUILD=${HARNESS_BUILD:-$HARNESS_ROOT/build/standin}
HARNESS_SERVICE=https://127.0.0.1:18443
HARNESS_PIDS=()

harness_say() { printf '%s\n' "$*" >&2; }
harness_die() {
    harness_say "FAILED: $*"
    exit 1
}

# harness_init NAME COMMAND...: the first call locks the stand-in ports machine-wide, makes a fresh private
# HOME and XDG_* under build/ (XDG_RUNTIME_DIR under /tmp), and runs COMMAND (the calling script
# again) inside a private D-Bus session, so that neither the program's single-instance name nor
# anything the bus starts (a keyring, a portal) meets the user's own session or files. The second call, inside that session,
# makes fresh certificates and puts the scripted browser on PATH.
harness_init() {
    local name=$1
    shift
    HARNESS_APP=${HARNESS_APP:-$HARNESS_BUILD/src/orvalo-presence}
    HARNESS_STANDIN=${HARNESS_STANDIN:-$HARNESS_BUILD/tools/standin/orvalo-standin}
    HARNESS_SESSION=$HARNESS_BUILD/session-$name
    export HARNESS_APP HARNESS_STANDIN HARNESS_SESSION

    if [[ -z ${HARNESS_IN_PRIVATE_BUS:-} ]]; then
        [[ -x $HARNESS_APP ]] || harness_die "$HARNESS_APP is not built (cmake --build --preset standin)"
        [[ -x $HARNESS_STANDIN ]] || harness_die "$HARNESS_STANDIN is not built"
        command -v dbus-run-session >/dev/null || harness_die "dbus-run-session is missing"
        mkdir -p "$HARNESS_BUILD"
        # The ports (and the build folder's certificate files) serve one run at a time, from any
        # checkout. The session's processes inherit the descriptor and with it the lock.
        standin_lock_ports "$name run from $HARNESS_ROOT" 120 ||
            harness_die "the stand-ins stayed busy; try again when the other run ends"
        rm -rf "$HARNESS_SESSION"
        mkdir -p "$HARNESS_SESSION"/{home,data,cache,config,state,bin}
        # A Unix socket path holds at most 107 bytes, and a checkout can sit anywhere: the
        # session's sockets (Discord, D-Bus, the keyring's control) live in a short private
        # folder under /tmp, removed when this run ends however it ends.
        HARNESS_RUNTIME=$(mktemp -d /tmp/orvalo-harness.XXXXXX) ||
            harness_die "could not make a private runtime folder under /tmp"
        trap 'rm -rf "$HARNESS_RUNTIME"' EXIT
        trap 'exit 130' INT TERM
        trap 'exit 129' HUP
        chmod 700 "$HARNESS_RUNTIME"
        export HOME=$HARNESS_SESSION/home
        export XDG_DATA_HOME=$HARNESS_SESSION/data
        export XDG_CACHE_HOME=$HARNESS_SESSION/cache
        export XDG_CONFIG_HOME=$HARNESS_SESSION/config
        # Where the program keeps the link when no Secret Service answers.
        export XDG_STATE_HOME=$HARNESS_SESSION/state
        export XDG_RUNTIME_DIR=$HARNESS_RUNTIME
        export NO_AT_BRIDGE=1
        # X11 always, also inside a Wayland session: xdotool and import drive the window there.
        export GDK_BACKEND=x11
        unset TMPDIR TMP TEMP DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
        export HARNESS_IN_PRIVATE_BUS=1
        # Services the bus starts (a keyring, a portal) chatter on stderr: that goes to a log,
        # while the script itself gets its own output back through descriptors 6 and 7.
        exec 6>&2 7>&1
        # Not exec'd: this shell stays behind to remove the runtime folder once the session ends.
        dbus-run-session --dbus-daemon="$HARNESS_ROOT/tools/standin/session-bus" -- "$@" \
            >>"$HARNESS_SESSION/bus.log" 2>&1
        exit
    fi
    exec 1>&7 2>&6 6>&- 7>&-

    trap harness_stop EXIT
    trap 'exit 130' INT TERM
    trap 'exit 129' HUP
    "$HARNESS_ROOT/tools/standin/make-certs" "$HARNESS_BUILD/certs" ||
        harness_die "could not make the throwaway certificates"

    harness_keyring

    # The scripted browser answers as xdg-open and hands the callback to the program.
    ln -sf "$HARNESS_ROOT/tools/standin/xdg-open" "$HARNESS_SESSION/bin/xdg-open"
    export PATH=$HARNESS_SESSION/bin:$PATH
    export ORVALO_STANDIN_CA=$HARNESS_BUILD/certs/ca.pem
    export ORVALO_STANDIN_APP=$HARNESS_APP
    export ORVALO_STANDIN_BROWSER_LOG=$HARNESS_SESSION/browser.log
}

# The program keeps its device link in the Secret Service: a keyring of this session only, under
# the private HOME, unlocked with a throwaway password (an empty one would want a graphical
# prompt). The daemon detaches itself; its pid comes from the bus, so that harness_stop can end it.
harness_keyring() {
    HARNESS_KEYRING_PID=
    if ! command -v gnome-keyring-daemon >/dev/null; then
        harness_say "gnome-keyring-daemon is missing: the device link lasts for one run of the program"
        return 0
    fi
    printf %s "harness-throwaway-keyring" |
        gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 ||
        harness_say "gnome-keyring did not start: the device link lasts for one run of the program"
    # The daemon returns before it owns its name on the bus: until it does, a call to the name
    # would get the bus to start a second Secret Service, so nothing runs before the name is taken.
    # The daemon outlives the bus and keeps the descriptors it was given, the stand-ins' lock among
    # them, so harness_stop must know it: by its name on the bus, or else by this session's
    # private runtime folder in its environment.
    gdbus wait --session --timeout 30 org.freedesktop.secrets >/dev/null 2>&1 ||
        harness_say "gnome-keyring took no name on the bus: the device link lasts for one run of the program"
    HARNESS_KEYRING_PID=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
        string:org.freedesktop.secrets 2>/dev/null | awk '/uint32/ {print $2}')
    local p
    for p in $(pgrep -f gnome-keyring-daemon); do
        [[ -z $HARNESS_KEYRING_PID ]] || break
        tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" &&
            HARNESS_KEYRING_PID=$p
    done
}

# Whether a Secret Service is on this session's bus: asked of the bus, since a call to the
# service's own name would get the bus to start one.
harness_secret_service() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q 'boolean true'
}

# The number of device links the Secret Service holds (items the program labels kind=device-token).
harness_keyring_links() {
    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.SearchItems dict:string:string:kind,device-token 2>/dev/null |
        grep -c 'object path "/org/freedesktop/secrets/collection/'
}

# The pid of the session's presence engine (the process that talks to Discord), or nothing.
harness_engine_pid() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:app.orvalo.Presence.Engine \
        2>/dev/null | awk '/uint32/ {print $2}'
}

# Starts a command in the background in its own process group; its pid is the group id.
harness_spawn() {
    local output=$1
    shift
    if [[ $output == - ]]; then
        setsid "$@" </dev/null &
    else
        setsid "$@" </dev/null >>"$output" 2>&1 &
    fi
    HARNESS_LAST_PID=$!
    HARNESS_PIDS+=("$HARNESS_LAST_PID")
}

harness_display() {
    if [[ -n ${DISPLAY:-} && -z ${HARNESS_XVFB:-} ]]; then
        HARNESS_HEADLESS=0
        return
    fi
    command -v Xvfb >/dev/null || harness_die "Xvfb is missing"
    # Xvfb writes its display number once it accepts clients: read from a pipe, that line is the
    # moment it is ready (or the end of the pipe, the moment it failed), however busy the machine.
    local pipe=$XDG_RUNTIME_DIR/xvfb-display number=
    rm -f "$pipe"
    mkfifo -m 600 "$pipe" || harness_die "could not make a pipe for Xvfb's display number"
    # -noreset: by default the server resets when its last client leaves, and a program started
    # during that reset (the next run after one has quit) finds no display.
    setsid Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp -noreset 5>"$pipe" \
        </dev/null >>"$HARNESS_SESSION/xvfb.log" 2>&1 &
    HARNESS_PIDS+=("$!")
    read -r -t 120 number <"$pipe"
    rm -f "$pipe"
    [[ $number =~ ^[0-9]+$ ]] || harness_die "Xvfb did not start (see $HARNESS_SESSION/xvfb.log)"
    export DISPLAY=:$number
    HARNESS_HEADLESS=1
}

harness_start_standin() {
    local output=${1:-$HARNESS_SESSION/standin.out}
    local ready=$HARNESS_SESSION/standin.ready
    rm -f "$ready"
    harness_spawn "$output" "$HARNESS_STANDIN" \
        --cert "$HARNESS_BUILD/certs/server.pem" --key "$HARNESS_BUILD/certs/server.key" \
        --service-port 18443 --discord-port 18444 \
        --ipc-socket "$XDG_RUNTIME_DIR/discord-ipc-0" \
        --discord-log "$HARNESS_SESSION/discord-frames.jsonl" --ready-file "$ready"
    HARNESS_STANDIN_PID=$HARNESS_LAST_PID
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -s $ready ]] && return 0
        kill -0 "$HARNESS_STANDIN_PID" 2>/dev/null || break
        sleep 0.1
    done
    cat "$output" >&2
    harness_ports_users
    harness_die "orvalo-standin did not start (are ports 18443/18444 free?)"
}

# Names what listens on the stand-in ports, when something outside the lock took them.
harness_ports_users() {
    command -v ss >/dev/null || return 0
    ss -Hltnp '( sport = :18443 or sport = :18444 )' 2>/dev/null |
        sed 's/^/already listening: /' >&2
}

# Starts the program and waits for its window; sets HARNESS_APP_PID and HARNESS_WINDOW.
harness_start_app() {
    harness_spawn "$HARNESS_SESSION/app.log" "$HARNESS_APP"
    HARNESS_APP_PID=$HARNESS_LAST_PID
    HARNESS_WINDOW=
    local i
    for ((i = 0; i < 300; i++)); do
        HARNESS_WINDOW=$(xdotool search --onlyvisible --pid "$HARNESS_APP_PID" --name '^Orvalo Presence$' 2>/dev/null | head -n 1) || true
        [[ -n $HARNESS_WINDOW ]] && return 0
        kill -0 "$HARNESS_APP_PID" 2>/dev/null || break
        sleep 0.1
    done
    tail -n 30 "$HARNESS_SESSION/app.log" >&2
    harness_die "the program's window did not appear"
}

harness_stop_app() {
    [[ -n ${HARNESS_APP_PID:-} ]] || return 0
    kill -TERM -- "-$HARNESS_APP_PID" 2>/dev/null
    local i
    for ((i = 0; i < 50; i++)); do
        kill -0 "$HARNESS_APP_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$HARNESS_APP_PID" 2>/dev/null
    wait "$HARNESS_APP_PID" 2>/dev/null
    HARNESS_APP_PID=
}

# Ends the run with a clean stop if it is still going after $1 seconds, so that a runner's own
# time limit never has to kill it and leave the session's processes behind.
harness_watchdog() {
    # Its own process group, so that stopping it also stops its sleep. A stop that comes before
    # the child has shed this shell's traps can be lost, so the watchdog may outlive the run: it
    # then holds neither the runner's output nor the stand-ins' lock (descriptor 8), and it only
    # speaks if the run it guards is still there.
    setsid bash -c 'sleep "$1" >/dev/null 2>&1; kill -0 "$2" 2>/dev/null || exit 0
        echo "FAILED: no result after $1 s; stopping" >&2; kill -TERM "$2"' \
        watchdog "$1" "$$" </dev/null 8>&- &
    HARNESS_WATCHDOG=$!
}

harness_stop() {
    local pid i
    if [[ -n ${HARNESS_WATCHDOG:-} ]]; then
        # By pid as well: a run that ends at once can get here before the watchdog's group exists.
        # Not waited for: a watchdog that missed the signal would hold the run for its whole time.
        kill -- "-$HARNESS_WATCHDOG" 2>/dev/null
        kill "$HARNESS_WATCHDOG" 2>/dev/null
        HARNESS_WATCHDOG=
    fi
    for pid in "${HARNESS_PIDS[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null
    done
    for ((i = 0; i < 30; i++)); do
        local alive=0
        for pid in "${HARNESS_PIDS[@]}"; do
            kill -0 "$pid" 2>/dev/null && alive=1
        done
        ((alive)) || break
        sleep 0.1
    done
    for pid in "${HARNESS_PIDS[@]}"; do
        kill -KILL -- "-$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    HARNESS_PIDS=()
    if [[ -n ${HARNESS_KEYRING_PID:-} ]]; then
        kill "$HARNESS_KEYRING_PID" 2>/dev/null
        HARNESS_KEYRING_PID=
    fi
}

# --- talking to the stand-ins

harness_curl() { curl --silent --show-error --cacert "$HARNESS_BUILD/certs/ca.pem" --max-time 10 "$@"; }

# harness_control VERB [QUERY]: one scenario step (POST /control/VERB?QUERY).
harness_control() {
    local url=$HARNESS_SERVICE/control/$1
    [[ -n ${2:-} ]] && url+="?$2"
    harness_curl -X POST "$url" >/dev/null || harness_die "control $1 failed"
}

# Lines "seq opcode payload" of every frame the Discord peer received after seq $1.
harness_frames() { harness_curl "$HARNESS_SERVICE/control/discord-frames?since=${1:-0}"; }

# The service's request log after seq $1, as JSON.
harness_requests() { harness_curl "$HARNESS_SERVICE/control/requests?since=${1:-0}"; }

harness_last_frame_seq() { harness_frames 0 | tail -n 1 | cut -d' ' -f1 | grep . || echo 0; }

harness_last_request_seq() {
    harness_requests 0 | grep -o '"seq":[0-9]*' | tail -n 1 | cut -d: -f2 | grep . || echo 0
}

# How many times the engine read the feed with its device token after request seq $1.
harness_feed_reads() {
    harness_requests "$1" |
        grep -o '"credential":"device","method":"GET","path":"/api/presence/now-playing"' | wc -l
}

# Waits up to $2 seconds until the engine has read the feed $1 more times from now. Three reads
# bound a check that something did not happen since now. The engine reads once a cycle: the first
# read may come from a cycle begun before now, the second's cycle began after the first was
# answered, and the third's once the second's had ended, so a whole cycle begun after now is over.
harness_wait_feed_reads() {
    local more=$1 limit=$2 since
    since=$(harness_last_request_seq)
    harness_read_more() { (($(harness_feed_reads "$since") >= more)); }
    harness_wait "$limit" harness_read_more
}

# --- the window

harness_shot() {
    local file=$1
    import -window "$HARNESS_WINDOW" "$file" 2>/dev/null
}

# Boxes "x y w h" of the areas painted exactly in colour $2 (at least $3 pixels, default 40),
# top to bottom.
harness_boxes() {
    local file=$1 colour=$2 min=${3:-40}
    convert "$file" -alpha off -fuzz 1% -fill black +opaque "$colour" -fill white -opaque "$colour" \
        -define connected-components:verbose=true -connected-components 8 null: 2>/dev/null |
        awk -v min="$min" '/gray\(255\)|srgb\(255,255,255\)|white/ {
            split($2, g, /[x+]/); if ($4 + 0 >= min) print g[3], g[4], g[1], g[2] }' |
        sort -n -k2
}

# Colour of one pixel as #rrggbb.
harness_pixel() {
    convert "$1" -alpha off -depth 8 -format "#%[hex:p{$2,$3}]" info: 2>/dev/null | tr 'A-F' 'a-f'
}

# The last x on row $2 painted in colour $3 (#rrggbb), or nothing.
harness_row_last() {
    convert "$1" -alpha off -depth 8 -crop "x1+0+$2" +repage txt:- 2>/dev/null |
        awk -v c="$(tr 'A-F' 'a-f' <<<"$3")" 'tolower($3) == c { split($1, p, ","); x = p[1] } END { print x }'
}

# Clicks at a point of the window, then rests the pointer on the empty sidebar, so that no
# control keeps its hover colour on the next screenshot.
harness_click() {
    xdotool mousemove --window "$HARNESS_WINDOW" "$1" "$2" click 1 \
        mousemove --window "$HARNESS_WINDOW" 4 250
}

# --- finding the page's controls on a screenshot, by the colours of the style sheet

# The Connect Discord button: a wide Discord-blue area (the link icon above it and the "D" icon
# of the player's settings are small squares of the same colour).
harness_connect_button() { harness_boxes "$1" '#5865f2' 400 | awk '$3 >= 100' | tail -n 1; }
# The presence switch: the topmost switch in the content column, green when on, grey when off
# (the audio switch, lower down, is grey too).
harness_switch_on() { harness_boxes "$1" '#34c759' 200 | awk '$1 > 176 && $2 < 200' | head -n 1; }
harness_switch_off() { harness_boxes "$1" '#55555b' 200 | awk '$1 > 176 && $2 < 200' | head -n 1; }
# The icon of the "Orvalo server" row, whose end holds the Unlink button.
harness_link_icon() { harness_boxes "$1" '#59595f' 300 | awk '$1 > 176' | tail -n 1; }

# Waits up to $1 seconds for the command after it to succeed, trying it every $HARNESS_POLL
# seconds (0.2 unless set: some checks take a screenshot).
harness_wait() {
    local deadline=$((${EPOCHREALTIME//[.,]/} + $1 * 1000000))
    shift
    until "$@"; do
        ((${EPOCHREALTIME//[.,]/} < deadline)) || return 1
        sleep "${HARNESS_POLL:-0.2}"
    done
}
