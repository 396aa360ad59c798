#!/usr/bin/env bash
# End-to-end: the program built against the stand-ins, under Xvfb and a private D-Bus session.
# Sign-in through the scripted browser with a real click, the first activity byte for byte at the
# Discord peer, a held 10 s gap, a cleared 20 s gap, the presence switch, a restart that keeps
# the link (kept in the session's keyring, and nowhere else), Unlink, and a second sign-in whose
# link the service then expires. High-quality audio is switched on once and must reach the relay.
# While the device is linked (after the restart) and again at the end, no device token, access
# token or verifier may be found in the program's output or files. Screenshots go to
# $E2E_ARTIFACTS (or build/standin/artifacts/e2e).
set -uo pipefail
export HARNESS_XVFB=1
source "$(dirname "$0")/../../tools/standin/harness.bash"

harness_init e2e "$0" "$@"
harness_watchdog 270
ARTIFACTS=${E2E_ARTIFACTS:-$HARNESS_BUILD/artifacts/e2e}
rm -rf "$ARTIFACTS"
mkdir -p "$ARTIFACTS"

source "$HARNESS_ROOT/tests/e2e/checks.bash"
CHECK_LOGS=(standin.out app.log)

SIDEBAR='#252527'
CONTENT='#1c1c1e'
DISCORD='#5865f2'
SWITCH_ON='#34c759'
GROUP='#262629'
SHOTS=0

shot() {
    SHOTS=$((SHOTS + 1))
    LAST_SHOT=$HARNESS_SESSION/shot-$SHOTS.png
    harness_shot "$LAST_SHOT"
}

# The Connect Discord button: the lowest Discord-blue area of the link screen (above it sits the
# link icon in the same colour).
connect_button() { harness_connect_button "$LAST_SHOT"; }
link_screen_shown() { shot && [[ -n $(connect_button) ]]; }

# The presence switch when on: a green area in the content column.
presence_switch() { harness_switch_on "$LAST_SHOT"; }
switch_on_shown() { shot && [[ -n $(presence_switch) ]]; }
# Off: no green switch left, and the presence switch in its off colour.
switch_off_shown() { shot && [[ -z $(presence_switch) && -n $(harness_switch_off "$LAST_SHOT") ]]; }

link_icon() { harness_link_icon "$LAST_SHOT"; }

check_palette() {
    local what=$1 file=$2
    local size
    size=$(identify -format '%wx%h' "$file")
    [[ $size == 700x470 ]] && pass "$what: window is 700x470" || fail "$what: window is $size"
    local sidebar content
    sidebar=$(harness_pixel "$file" 6 300)
    content=$(harness_pixel "$file" 690 462)
    [[ $sidebar == "$SIDEBAR" ]] && pass "$what: sidebar $SIDEBAR" || fail "$what: sidebar is $sidebar"
    [[ $content == "$CONTENT" ]] && pass "$what: content $CONTENT" || fail "$what: content is $content"
}

# First frame after seq $1 whose payload matches the extended regex $2; prints "seq payload".
frame_matching() {
    harness_frames "$1" | awk -v re="$2" '$2 == 1 && $0 ~ re { $2 = ""; print; exit }' |
        sed 's/^\([0-9]*\)  /\1 /'
}
CLEAR_RE='"activity":null'
activity_re() { printf '"details":"%s' "$1"; }

count_clears() { harness_frames "$1" | grep -c "$CLEAR_RE"; }

# Scans the program's output and files for every secret the stand-ins handed out or received so
# far (at least $2 of each kind); $1 says when. The values go one a line to a file outside the
# scanned folders and are never printed.
scan_for_secrets() {
    local when=$1 least=$2 secrets kinds n_device n_access n_verifier leaks
    secrets=$(mktemp)
    kinds=$(harness_curl "$HARNESS_SERVICE/control/secrets" | python3 -c '
import json, sys
handed = json.load(sys.stdin)
groups = [handed["deviceTokens"], handed["accessTokens"], handed["verifiers"]]
with open(sys.argv[1], "w") as out:
    for value in sum(groups, []):
        out.write(value + "\n")
print(*(len(g) for g in groups))' "$secrets")
    read -r n_device n_access n_verifier <<<"$kinds"
    if [[ ${n_device:-0} -ge $least && ${n_access:-0} -ge $least && ${n_verifier:-0} -ge $least ]]; then
        pass "$when: the stand-ins listed the run's secrets (${n_device} device, ${n_access} access, ${n_verifier} verifiers)"
    else
        fail "$when: the stand-ins listed too few secrets to look for"
    fi
    # The program's own stdout and stderr, the website data and cache, its state and the home.
    leaks=$(grep -rlF -f "$secrets" "$HARNESS_SESSION/app.log" "$HARNESS_SESSION/data" \
        "$HARNESS_SESSION/cache" "$HARNESS_SESSION/config" "$HARNESS_SESSION/state" \
        "$HARNESS_SESSION/home" 2>/dev/null)
    rm -f "$secrets"
    if [[ -z $leaks ]]; then
        pass "$when: no token, access token or verifier in the program's output, website data or home"
    else
        fail "$when: secrets written in the clear to: $(tr '\n' ' ' <<<"$leaks")"
    fi
}

# The private file the program falls back to when no Secret Service keeps the link.
LINK_FILE=$XDG_STATE_HOME/app.orvalo.Presence/device-link

step "start the stand-ins and the program"
# The restart below must find the link in a keyring: without one the program falls back to a
# private file, and the run would prove nothing about the keyring.
harness_secret_service || fatal "no Secret Service answers on the session bus (is gnome-keyring installed?)"
pass "a Secret Service answers on the session bus"
harness_display
harness_start_standin
harness_start_app
pass "window $HARNESS_WINDOW of pid $HARNESS_APP_PID"

step "link screen"
harness_wait 30 link_screen_shown || fatal "the link screen with the Connect Discord button did not appear"
cp "$LAST_SHOT" "$ARTIFACTS/link-screen.png"
check_palette "link screen" "$LAST_SHOT"
read -r bx by bw bh <<<"$(connect_button)"
cx=$((bx + bw / 2))
cy=$((by + bh / 2))
[[ $(harness_pixel "$LAST_SHOT" "$cx" "$cy") == "$DISCORD" ]] &&
    pass "Connect Discord button is $DISCORD at $cx,$cy" || fail "no $DISCORD at the button's centre"

step "sign in with a real click"
harness_click "$cx" "$cy"
signed_in() { harness_requests 0 | grep -q '"credential":"discord","method":"POST","path":"/api/presence/oauth/link","seq":[0-9]*,"status":200'; }
harness_wait 30 signed_in || fatal "the sign-in did not reach the account link (see browser.log)"
pass "authorize, token exchange and account link completed"
harness_requests 0 | grep -q '"path":"/api/oauth2/token","seq":[0-9]*,"status":200' &&
    pass "token exchange accepted the PKCE verifier" || fail "no successful token exchange"

step "first activity, byte for byte"
first_published() { FIRST=$(frame_matching 0 "$(activity_re 'Neon Harbor')") && [[ -n $FIRST ]]; }
harness_wait 30 first_published || fatal "no SET_ACTIVITY for the first track reached the Discord peer"
now_s=$(date +%s)
position_ms=$(harness_curl "$HARNESS_SERVICE/control/state" | sed -E 's/.*"positionMs":([0-9]+).*/\1/')
payload=${FIRST#* }
start=$(sed -E 's/.*"timestamps":\{"end":[0-9]+,"start":([0-9]+)\}.*/\1/' <<<"$payload")
end=$(sed -E 's/.*"timestamps":\{"end":([0-9]+),"start":[0-9]+\}.*/\1/' <<<"$payload")
nonce=$(sed -E 's/.*"nonce":"([^"]*)".*/\1/' <<<"$payload")
[[ $start =~ ^[0-9]+$ && $end =~ ^[0-9]+$ ]] || fatal "the first activity has no timestamps: $payload"
((end - start == 221)) && pass "timestamps span the 3:41 track" || fail "timestamps span $((end - start)) s"
expected_start=$((now_s - position_ms / 1000))
((start >= expected_start - 5 && start <= expected_start + 5)) &&
    pass "start matches the playing position" || fail "start $start, expected about $expected_start"
# The engine process, which the window started, is the one that talks to Discord.
publisher=$(harness_engine_pid)
[[ -n $publisher ]] && pass "the engine runs as pid $publisher" || fail "no engine on the session bus"
[[ $nonce =~ ^${publisher}-[0-9]+$ ]] && pass "nonce $nonce" || fail "nonce $nonce does not start with the pid"
S=$HARNESS_SERVICE
expected='{"args":{"activity":{"assets":{"large_image":"'$S'/artwork/neon-harbor.svg","large_text":"Tidal Lights — The Lantern Club • 3:41","large_url":"'$S'/track/neon-harbor"},"buttons":[{"label":"Open track","url":"'$S'/track/neon-harbor"},{"label":"Open Orvalo","url":"'$S'"}],"details":"Neon Harbor","details_url":"'$S'/track/neon-harbor","instance":false,"name":"Orvalo","state":"The Lantern Club","state_url":"'$S'/track/neon-harbor","timestamps":{"end":'$end',"start":'$start'},"type":2},"pid":'$publisher'},"cmd":"SET_ACTIVITY","nonce":"'$nonce'"}'
if [[ $payload == "$expected" ]]; then
    pass "SET_ACTIVITY payload equals the expected document"
else
    fail "SET_ACTIVITY payload differs"
    printf 'expected: %s\nreceived: %s\n' "$expected" "$payload"
fi

step "player screen"
harness_wait 20 switch_on_shown || fail "the player with the presence switch on did not appear"
cp "$LAST_SHOT" "$ARTIFACTS/player.png"
check_palette "player" "$LAST_SHOT"
read -r sx sy sw sh <<<"$(presence_switch)"
[[ -n ${sx:-} ]] && pass "presence switch is $SWITCH_ON at $sx,$sy (${sw}x$sh)" ||
    fail "no presence switch in $SWITCH_ON on the player"

step "the Discord card shows the published track"
# The centre "x y" of the first word $1 that OCR reads on the last screenshot (read at 3x).
ocr_word() {
    convert "$LAST_SHOT" -resize 300% png:- | tesseract - - tsv 2>/dev/null |
        awk -F'\t' -v w="$1" '$12 == w { print int(($7 + $9 / 2) / 3), int(($8 + $10 / 2) / 3); exit }'
}
shot_text() { convert "$LAST_SHOT" -resize 300% png:- | tesseract - - 2>/dev/null | tr '\n' ' '; }
read -r nx ny <<<"$(ocr_word card)"
if [[ -n ${nx:-} ]]; then
    harness_click "$nx" "$ny"
    card_shown() { shot && T=$(shot_text) && grep -q 'What others see' <<<"$T" && grep -q 'Listening to' <<<"$T" && grep -q 'Neon Harbor' <<<"$T"; }
    if harness_wait 15 card_shown; then
        pass "the card view shows the published track"
    else
        fail "the card view does not show the published track: $(shot_text)"
    fi
    cp "$LAST_SHOT" "$ARTIFACTS/discord-card.png"
    shot_text | grep -q 'not available' && fail "the card view says the preview is not available"
    read -r px py <<<"$(ocr_word Now)"
    [[ -n ${px:-} ]] && harness_click "$px" "$py" || fail "no Now Playing entry to go back to"
    harness_wait 10 switch_on_shown || fail "the player did not come back after the card view"
else
    fail "no Discord card entry in the sidebar: $(shot_text)"
fi

step "Member list shows: the artist, set over the bus"
set_member_list() {
    busctl --user set-property app.orvalo.Presence.Engine /app/orvalo/Presence/Engine \
        app.orvalo.Presence.Engine MemberListShows s "$1"
}
mark=$(harness_last_frame_seq)
if set_member_list artist; then
    names_artist() { ARTIST=$(frame_matching "$mark" '"status_display_type":1') && [[ -n $ARTIST ]]; }
    if harness_wait 20 names_artist; then
        pass "the next SET_ACTIVITY carries \"status_display_type\":1"
        [[ $ARTIST == *'"state_url":"'*'","status_display_type":1,"timestamps":{'* ]] &&
            pass "status_display_type sits between state_url and timestamps" ||
            fail "status_display_type out of the key order: ${ARTIST#* }"
    else
        fail "no SET_ACTIVITY with status_display_type 1 after choosing the artist"
    fi
    grep -qs '^MemberListShows=artist$' "$HARNESS_SESSION/config/app.orvalo.Presence/settings.ini" &&
        pass "the choice is saved in settings.ini" || fail "settings.ini does not hold the choice"
    mark=$(harness_last_frame_seq)
    set_member_list orvalo || fail "MemberListShows could not be set back to orvalo"
    names_app() { BACK=$(frame_matching "$mark" '"activity":\{') && [[ -n $BACK && $BACK != *status_display_type* ]]; }
    harness_wait 20 names_app && pass "back to orvalo: the document has no status_display_type" ||
        fail "no activity without status_display_type after choosing orvalo again"
else
    fail "the engine refused MemberListShows=artist"
fi

step "high-quality audio streams from the relay"
audio_switch=$(harness_boxes "$LAST_SHOT" "#55555b" 150 | awk '$1 > 176 && $2 >= 200' | head -n 1)
if [[ -n $audio_switch ]]; then
    read -r ax ay aw ah <<<"$audio_switch"
    harness_click $((ax + aw / 2)) $((ay + ah / 2))
    relay_open() { harness_requests 0 | grep -q '"credential":"ticket","method":"GET","path":"/relay","seq":[0-9]*,"status":101'; }
    harness_wait 20 relay_open && pass "the page opened the relay with a fresh ticket" ||
        fail "no relay connection after switching high-quality audio on"
else
    fail "the high-quality audio switch was not found"
fi

# gap_frames SECONDS TITLE: starts a gap of SECONDS in the feed and sets GAP_FRAMES to the frames
# the Discord peer received from then until the activity of the track after it, TITLE.
gap_frames() {
    local seconds=$1 title=$2 mark next
    mark=$(harness_last_frame_seq)
    harness_control gap "seconds=$seconds"
    next_published() { next=$(frame_matching "$mark" "$(activity_re "$title")") && [[ -n $next ]]; }
    harness_wait $((seconds + 20)) next_published ||
        fatal "the track after the $seconds s gap was not published"
    GAP_FRAMES=$(harness_frames "$mark" | awk -v s="${next%% *}" '$1 < s')
}

step "a 10 s gap holds the activity"
gap_frames 10 'Paper Satellites'
during=$GAP_FRAMES
if grep -q "$CLEAR_RE" <<<"$during"; then
    fail "a clear was sent during the 10 s gap"
elif [[ -n $during ]]; then
    fail "frames were sent during the 10 s gap: $during"
else
    pass "nothing was sent during the gap; the next track followed"
fi

step "a 20 s gap sends exactly one clear"
gap_frames 20 'The Extraordinarily Long'
during=$GAP_FRAMES
clears=$(grep -c "$CLEAR_RE" <<<"$during")
others=$(grep -vc "$CLEAR_RE" <<<"$during")
[[ $clears == 1 && $others == 0 ]] && pass "one clear during the 20 s gap" ||
    fail "$clears clear(s) and $others other frame(s) during the 20 s gap"

step "the presence switch clears at once"
harness_wait 20 switch_on_shown || fatal "the presence switch is not on"
read -r sx sy sw sh <<<"$(presence_switch)"
mark=$(harness_last_frame_seq)
harness_click $((sx + sw / 2)) $((sy + sh / 2))
cleared() { [[ $(count_clears "$mark") -ge 1 ]]; }
harness_wait 10 cleared && pass "the activity was cleared" || fail "no clear after switching presence off"
harness_wait 10 switch_off_shown && pass "the switch shows off" || fail "the switch still shows on"
cp "$LAST_SHOT" "$ARTIFACTS/presence-off.png"
# Switching presence on again ends the window with a frame of the program's own: a second clear
# sent while off would come before it.
read -r ox oy ow oh <<<"$(harness_switch_off "$LAST_SHOT")"
if [[ -n ${ox:-} ]]; then
    harness_click $((ox + ow / 2)) $((oy + oh / 2))
    back_on() { BACK=$(frame_matching "$mark" '"activity":\{') && [[ -n $BACK ]]; }
    if harness_wait 20 back_on; then
        while_off=$(harness_frames "$mark" | awk -v s="${BACK%% *}" '$1 < s' | grep -c "$CLEAR_RE")
        [[ $while_off == 1 ]] && pass "exactly one clear while presence was off" ||
            fail "$while_off clears while presence was off"
    else
        fail "no activity after switching presence on again"
    fi
else
    fail "the presence switch in its off colour was not found"
fi

step "restart keeps the link"
requests_before=$(harness_last_request_seq)
harness_stop_app
mark=$(harness_last_frame_seq)
harness_start_app
restored() { frame_matching "$mark" '"activity":\{' | grep -q .; }
harness_wait 30 restored && pass "the restarted program published again" ||
    fail "no activity after the restart"
after=$(harness_requests "$requests_before")
if grep -q '/oauth2/authorize\|/api/oauth2/token\|/oauth/link' <<<"$after"; then
    fail "the restart signed in again"
else
    pass "no new sign-in after the restart"
fi
grep -q '"credential":"device","method":"GET","path":"/api/presence/now-playing","seq":[0-9]*,"status":200' <<<"$after" &&
    pass "the restored device token reads the feed" || fail "the restored token was not used"
links=$(harness_keyring_links)
[[ $links == 1 ]] && pass "the link was kept in the session's keyring" ||
    fail "the session's keyring holds $links device links, not 1"
[[ ! -e $LINK_FILE ]] && pass "no private link file next to the keyring" ||
    fail "the link was also written to the private file $LINK_FILE"

step "no secret in the clear while the device is linked"
scan_for_secrets "while linked" 1

step "Unlink"
harness_wait 20 switch_on_shown || fatal "the player did not come back after the restart"
# The Unlink row sits below the fold of the fixed-size window: scroll the content with the wheel.
xdotool mousemove --window "$HARNESS_WINDOW" 450 300
for _ in 1 2 3 4 5; do xdotool click 5; done
row_shown() { shot && [[ -n $(link_icon) ]]; }
harness_wait 10 row_shown || fatal "the Orvalo server row was not found"
cp "$LAST_SHOT" "$ARTIFACTS/player-scrolled.png"
read -r lx ly lw lh <<<"$(link_icon)"
row_y=$((ly + lh / 2))
# The Unlink button ends the row: find the right edge of the settings group on that line.
edge=$(harness_row_last "$LAST_SHOT" $((ly - 4)) "$GROUP")
[[ -n $edge ]] || fatal "the settings group's edge was not found"
mark=$(harness_last_frame_seq)
requests_before=$(harness_last_request_seq)
harness_click $((edge - 12 - 14)) "$row_y"
deleted() { harness_requests "$requests_before" | grep -q '"credential":"device","method":"DELETE","path":"/api/presence/device","seq":[0-9]*,"status":200'; }
harness_wait 15 deleted && pass "the service saw DELETE /api/presence/device" || fail "no DELETE at the service"
harness_wait 20 link_screen_shown && pass "back on the link screen" || fail "the link screen did not return"
cp "$LAST_SHOT" "$ARTIFACTS/after-unlink.png"
harness_wait 10 cleared && pass "the activity was cleared after unlinking" || fail "no clear after unlinking"

step "sign in again; the service then expires the link"
harness_wait 20 link_screen_shown || fatal "no link screen for the second sign-in"
read -r bx by bw bh <<<"$(connect_button)"
requests_before=$(harness_last_request_seq)
mark=$(harness_last_frame_seq)
harness_click $((bx + bw / 2)) $((by + bh / 2))
relinked() { harness_requests "$requests_before" | grep -q '"credential":"discord","method":"POST","path":"/api/presence/oauth/link","seq":[0-9]*,"status":200'; }
harness_wait 30 relinked && pass "signed in a second time" || fatal "the second sign-in did not complete"
republished() { frame_matching "$mark" '"activity":\{' | grep -q .; }
harness_wait 30 republished && pass "published again after the second sign-in" || fail "no activity after the second sign-in"
mark=$(harness_last_frame_seq)
harness_control expire-links
harness_wait 15 cleared && pass "the expired link cleared the activity" || fail "no clear after the link expired"
harness_wait 30 link_screen_shown && pass "the expired link returned to the link screen" ||
    fail "the link screen did not return after the link expired"
# The link screen says why it is back, and keeps saying it after the status has moved on.
EXPIRED='This account link expired'
screen_text() { convert "$LAST_SHOT" -resize 300% png:- | tesseract - - 2>/dev/null | tr '\n' ' '; }
says_expired() { shot && screen_text | grep -q "$EXPIRED"; }
harness_wait 10 says_expired && pass "the link screen explains the expiry" ||
    fail "the link screen does not say the link expired: $(screen_text)"
# The engine answers the stand-in Discord's ping at the top of a cycle: the second answer proves
# that a whole cycle after the expiry has run and written its status.
for cycle in 1 2; do
    pinged=$(harness_last_frame_seq)
    harness_control discord-ping
    answered() { harness_frames "$pinged" | awk '$2 == 4' | grep -q .; }
    harness_wait 15 answered || fatal "the engine did not answer the stand-in Discord's ping $cycle"
done
pass "the engine ran a cycle after the expiry"
[[ $(engine_property Message) == *"$EXPIRED"* ]] && pass "the engine's next status still names the expiry" ||
    fail "the engine's status moved on to $(engine_property Message)"
[[ $(count_clears "$mark") -eq 1 ]] && pass "exactly one clear for the expiry" ||
    fail "$(count_clears "$mark") clears for the expiry"
# Presence switched off on the link screen: the switch drawn off is a status the page received
# after the expiry's, and the sentence must outlast it.
read -r sx sy sw sh <<<"$(presence_switch)"
if [[ -n ${sx:-} ]]; then
    harness_click $((sx + sw / 2)) $((sy + sh / 2))
    harness_wait 10 switch_off_shown && pass "the link screen shows presence off" ||
        fail "the presence switch on the link screen still shows on"
    says_expired && pass "the expiry is still explained after the next status" ||
        fail "the expiry sentence is gone from the link screen: $(screen_text)"
    cp "$LAST_SHOT" "$ARTIFACTS/expired-presence-off.png"
else
    fail "no presence switch on the link screen"
fi

step "no secret left in the clear"
links=$(harness_keyring_links)
[[ $links == 0 ]] && pass "the expired link left no item in the keyring" ||
    fail "the keyring still holds $links device links after the link expired"
harness_stop_app
scan_for_secrets "at the end" 2

cp "$HARNESS_SESSION/discord-frames.jsonl" "$ARTIFACTS/" 2>/dev/null
printf '\nscreenshots and the Discord frame log: %s\n' "$ARTIFACTS"
checks_summary
