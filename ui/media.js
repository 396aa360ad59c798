// The desktop's media keys and media widget (MPRIS, served by the window process): the page tells
// the window whether the high-quality player is on and which track is shown, and the window asks
// the page to switch the player on or off, which goes exactly as a click on its switch does.
// Orvalo's own playback is not the page's to control: only the high-quality audio is.
//
// Command it calls through the bridge (answered by the window itself):
//
//   media_player_state  { playing: boolean, track: MediaTrack | null }  -> null
//
//   MediaTrack = { title, author, albumName, artworkUrl, lengthMs } as the status names them
//
// Event it listens to: media-control { play: boolean }: a media key or the media widget.

import { invoke, listen } from "./bridge.js";
import { onRelaySwitchClick, relayIsOn } from "./relay.js";
import { ui } from "./view.js";

let track = null;
// The last report's text: the window hears of changes only, and starts with the player off and
// no track, as the page does.
let reported = JSON.stringify({ playing: false, track: null });

function report() {
  const state = { playing: relayIsOn(), track };
  const text = JSON.stringify(state);
  if (text === reported) return;
  reported = text;
  invoke("media_player_state", state).catch(() => {});
}

// The shown track as the media widget names it; the place in it changes every poll and is left out.
export function showMediaTrack(value) {
  track =
    value && typeof value === "object"
      ? {
          title: value.title ?? null,
          author: value.author ?? null,
          albumName: value.albumName ?? null,
          artworkUrl: value.artworkUrl ?? null,
          lengthMs: value.lengthMs ?? null,
        }
      : null;
  report();
}

function onMediaControl(payload) {
  const play = payload !== null && typeof payload === "object" && payload.play === true;
  if (play !== relayIsOn()) onRelaySwitchClick();
}

export function mountMedia() {
  // The switch's state is what the widget shows, whoever turned it (a click, an unlink).
  new MutationObserver(report).observe(ui["audio-relay-switch"], {
    attributes: true,
    attributeFilter: ["aria-checked"],
  });
  listen("media-control", onMediaControl);
}
