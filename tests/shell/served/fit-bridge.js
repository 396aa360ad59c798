// Stands in for ui/bridge.js in the fits case: canned statuses with the longest sentences each line
// can get, and, once the page has drawn them, the boxes of the named elements reported through the
// real bridge. The screen ("player" or "link") comes from the page's query.
const real = window.__ORVALO_BRIDGE__;
const screen = new URLSearchParams(location.search).get("screen");
const base = { enabled: true, platform: "Linux", paired: true, nowPlaying: null };
const track = {
  title: "An Unreasonably Long Track Title That Will Not Fit", author: "Mira Vale, Ossian, The Long Names Orchestra",
  albumName: "Afterglow", uri: null, artworkUrl: null, explicit: true, lengthMs: 200000, positionMs: 61000,
  playbackState: "paused", sampledAtMs: Date.now(), transition: { label: "Blending into Tidal Lines" },
};
const player = [{ ...base, state: "connecting", nowPlaying: track,
  message: "Orvalo is temporarily unreachable. Your last presence is being held." }];
const link = [
  { ...base, state: "connected", message: "This track is live on your Discord profile.", nowPlaying: track },
  { ...base, state: "needsDiscordToken", paired: false, message: "This account link expired. Connect Discord again." },
  { ...base, state: "needsDiscordToken", paired: false, message: "Connect your Discord account to publish Rich Presence." },
];
const statuses = screen === "link" ? link : player;
// The settings view with a broken settings file, a save that failed and the Quit button at once.
const settingsFile = "/home/someone/.config/app.orvalo.Presence/settings.ini";
const settings = { startAtLogin: false, keepRunning: true, memberListShows: "orvalo", whenPaused: "keep",
  problem: `Your settings file ${settingsFile} could not be read (Key file contains line \u201cthis line is no ` +
    "setting\u201d which is not a key-value pair, group, or comment), so the default settings are in use. Fix or " +
    "remove the file to change them here." };
const notSaved = `This change was not saved: ${settingsFile} could not be written (Failed to create file ` +
  `\u201c${settingsFile}.7QX1Z2\u201d: Permission denied).`;
// A link kept in a private file under a 170-character XDG_STATE_HOME.
const folder = `/srv/${"state-of-a-very-deeply-nested-home/".repeat(4)}${"x".repeat(25)}/app.orvalo.Presence`;
const named = {
  player: ["#presence-switch", "#presence-control-message", "#artwork", "#track-title", "#track-author",
    "#transition-state", "#progress-block", "#status-message", "#status-value", "#audio-relay-switch",
    "#audio-relay-message", "#link-place-message", "#unlink-button"],
  link: ["#presence-switch", "#presence-control-message", "#discord-connect-notice", "#discord-connect-button",
    "#discord-connect-error"],
  settings: ["#settings-back", "#toolbar-title", "#settings-problem", "#start-at-login-switch", "#start-at-login-line",
    "#keep-running-switch", "#keep-running-line", "#settings-error", "#quit-line", "#quit-button"],
}[screen];
const handlers = [];
const statusHandlers = [];
let polls = 0;

export function invoke(command, args = {}) {
  if (command === "presence_status") return Promise.resolve(statuses[Math.min(polls++, statuses.length - 1)]);
  if (command === "get_audio_ticket") return Promise.reject("The audio relay service stopped unexpectedly.");
  if (command === "presence_link_place") return Promise.resolve({ kept: "file", folder });
  if (command === "presence_settings") return Promise.resolve(settings);
  if (command === "set_presence_setting") return Promise.reject(notSaved);
  return real.invoke(command, args);
}

export function listen(event, handler) {
  if (event === "discord-oauth-result") handlers.push(handler);
  if (event === "presence-status-changed") statusHandlers.push(handler);
}

const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  // The rest of the canned statuses come as the window tells the page of changes.
  for (let next = 1; next < statuses.length; next++) {
    await later(300);
    polls = Math.max(polls, next + 1);
    for (const h of statusHandlers) h(statuses[next]);
  }
  await later(2500);
  if (screen === "player") document.querySelector("#audio-relay-switch").click();
  else if (screen === "settings") {
    document.querySelector("#settings-button").click();
    await later(300);
    document.querySelector("#start-at-login-switch").click();
  } else for (const h of handlers) h({ error: "Discord sign-in state did not match. Try again.", ok: false });
  await later(400);
  const boxes = {};
  for (const id of named) {
    const n = document.querySelector(id);
    const r = n.getBoundingClientRect();
    boxes[id] = { left: r.left, top: r.top, right: r.right, bottom: r.bottom, drawn: n.offsetParent !== null && r.width > 0 && r.height > 0,
      cut: n.scrollWidth > n.clientWidth, text: n.textContent, title: n.title };
  }
  const content = document.querySelector(".content");
  real.invoke("probe_report", { name: `fit-${screen}`, boxes, width: innerWidth, height: innerHeight,
    fontSize: getComputedStyle(document.documentElement).fontSize, scrolls: content.scrollHeight > content.clientHeight, scrollHeight: content.scrollHeight, clientHeight: content.clientHeight });
})();
