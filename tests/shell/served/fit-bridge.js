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
const statuses = screen === "player" ? player : link;
// A link kept in a private file under a 170-character XDG_STATE_HOME.
const folder = `/srv/${"state-of-a-very-deeply-nested-home/".repeat(4)}${"x".repeat(25)}/app.orvalo.Presence`;
const named = {
  player: ["#presence-switch", "#presence-control-message", "#artwork", "#track-title", "#track-author",
    "#transition-state", "#progress-block", "#status-message", "#status-value", "#audio-relay-switch",
    "#audio-relay-message", "#link-place-message", "#unlink-button"],
  link: ["#presence-switch", "#presence-control-message", "#discord-connect-notice", "#discord-connect-button",
    "#discord-connect-error"],
}[screen];
const handlers = [];
let polls = 0;

export function invoke(command, args = {}) {
  if (command === "presence_status") return Promise.resolve(statuses[Math.min(polls++, statuses.length - 1)]);
  if (command === "get_audio_ticket") return Promise.reject("The audio relay service stopped unexpectedly.");
  if (command === "presence_link_place") return Promise.resolve({ kept: "file", folder });
  return real.invoke(command, args);
}

export function listen(event, handler) {
  if (event === "discord-oauth-result") handlers.push(handler);
}

const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  await later(2500);
  if (screen === "player") document.querySelector("#audio-relay-switch").click();
  else for (const h of handlers) h({ error: "Discord sign-in state did not match. Try again.", ok: false });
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
    fontSize: getComputedStyle(document.documentElement).fontSize, scrolls: content.scrollHeight > content.clientHeight });
})();
