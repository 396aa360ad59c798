// Stands in for ui/bridge.js on the player screen of the accessibility case: a linked device with a
// paused track, and every other command passed to the real bridge, which the harness logs.
const real = window.__ORVALO_BRIDGE__;
const player = {
  state: "connected", message: "This track is live on your Discord profile.", enabled: true, platform: "Linux",
  paired: true, nowPlaying: { title: "Night Drive", author: "Lumen Park", albumName: "Afterglow", uri: null,
    artworkUrl: null, explicit: false, lengthMs: 200000, positionMs: 61000, playbackState: "paused",
    sampledAtMs: Date.now(), transition: null },
};
let unlinked = false;
// The settings as the engine would answer them; each change is also handed to the real bridge,
// which logs it (and refuses it: the harness has no settings).
let settings = { startAtLogin: false, keepRunning: true, memberListShows: "orvalo", whenPaused: "keep", problem: null };

export function invoke(command, args = {}) {
  if (command === "presence_status" && !unlinked) return Promise.resolve(player);
  if (command === "unlink_presence") unlinked = true;
  if (command === "presence_settings" || command === "set_presence_setting") {
    real.invoke(command, args).catch(() => {});
    if (command === "set_presence_setting") settings = { ...settings, [args.key]: args.value };
    return Promise.resolve(settings);
  }
  return real.invoke(command, args);
}

export function listen(event, handler) {
  real.listen(event, handler);
}
