// The "Discord card" view: the user's card as Discord shows it to others, drawn from the activity
// the engine last sent to Discord, so that what the window shows is what Discord was told.
//
// Bridge command `presence_card`, no arguments. It answers
//   {
//     activity: the activity object of the last SET_ACTIVITY Discord acknowledged, as sent, or
//               null (after a clear, before anything was sent, while Discord is not connected),
//     held: true while a newer update (or a clear) waits for Discord's rate limit, so Discord
//           still shows `activity`,
//     memberListShows: "orvalo" | "artist" | "title", the choice in force now,
//     keptOff: the sentence for why Discord is shown nothing of the track that plays (a private
//              session, the hide list), or null,
//     refused: the sentence saying that Discord did not accept the card of the current track, with
//              Discord's own words, or null,
//   }
// The activity's members read here: name, details, state, status_display_type (1: the member
// list names `state`, 2: `details`, absent: `name`), assets { large_image, large_text },
// timestamps { start, end } in seconds since the epoch, buttons [{ label, url }]. Nothing else.
//
// The view asks only while it is shown and the window is visible, once a second.

import { invoke } from "./bridge.js";
import { AVATAR_URL, el, formatClock, outlineIcon, setAttr, setHidden, setText, toggleClass, ui } from "./view.js";

const POLL_INTERVAL_MS = 1000;

export const CARD_TEXT = {
  nav: "Discord card",
  heading: "Discord card",
  intro: "What others see on Discord, as Discord was last told.",
  memberList: "In the member list",
  profile: "On your profile",
  you: "You",
  listeningTo: "Listening to ",
  held: "Discord still shows this card. The update follows in a few seconds.",
  nothing: "Discord shows no activity of yours right now.",
  keptOff: "Nothing is shown on Discord",
  unavailable: "The preview is not available right now.",
  cardLabel: "Your activity card",
  buttonsLabel: "Buttons on the card",
  defaultArtwork: "Orvalo",
};

// Discord's own name for the members of the card's line in the member list.
const STATUS_DISPLAY_STATE = 1;
const STATUS_DISPLAY_DETAILS = 2;

const ICON_CARD =
  "M5.5 4h13A2.5 2.5 0 0 1 21 6.5v11a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 17.5v-11A2.5 2.5 0 0 1 5.5 4ZM7 8.5h4v4H7ZM14 9.5h3.5M14 12.5h3.5M7 16h10.5";

// The parts of the view, filled by mountCard.
const card = {};

let shown = false;
let pollTimer = null;
// Answers are drawn in the order the questions were asked: a slow answer never replaces a newer.
let asked = 0;
let drawn = 0;
let lastActivity = null;
let artworkFailedUrl = null;

function text(value) {
  return typeof value === "string" ? value : "";
}

function object(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
}

// What the member list says after "Listening to", by the document's status_display_type.
export function memberListTarget(activity) {
  const name = text(activity.name);
  if (activity.status_display_type === STATUS_DISPLAY_STATE) return text(activity.state) || name;
  if (activity.status_display_type === STATUS_DISPLAY_DETAILS) return text(activity.details) || name;
  return name;
}

// The time bar's place, from the document's timestamps and the clock; null without both times.
function timeBar(activity, nowMs) {
  const times = object(activity.timestamps);
  if (!times || !Number.isFinite(times.start) || !Number.isFinite(times.end) || times.end <= times.start) return null;
  const lengthMs = (times.end - times.start) * 1000;
  const elapsedMs = Math.min(lengthMs, Math.max(0, nowMs - times.start * 1000));
  return { elapsedMs, lengthMs };
}

function buildView() {
  card.memberTarget = el("strong");
  card.memberLine = el("span", { cls: "member-activity" }, CARD_TEXT.listeningTo, card.memberTarget);
  const memberRow = el(
    "div",
    { cls: "member-row" },
    el("span", { cls: "member-avatar", attrs: { "aria-hidden": "true" } }),
    el("div", {}, el("strong", { text: CARD_TEXT.you }), card.memberLine),
  );

  card.header = el("p", { cls: "card-header" });
  card.artwork = el("img", { attrs: { src: AVATAR_URL, alt: CARD_TEXT.defaultArtwork } });
  card.details = el("strong", { cls: "card-details" });
  card.state = el("span", { cls: "card-state" });
  card.caption = el("span", { cls: "card-caption", hidden: true });
  card.fill = el("span");
  card.bar = el(
    "div",
    {
      cls: "card-bar",
      attrs: { role: "progressbar", "aria-label": "Time on the card", "aria-valuemin": "0", "aria-valuemax": "0" },
    },
    card.fill,
  );
  card.elapsed = el("span", { text: "0:00" });
  card.length = el("span", { text: "0:00" });
  card.time = el(
    "div",
    { cls: "card-time", hidden: true },
    card.bar,
    el("div", { cls: "card-clock", attrs: { "aria-hidden": "true" } }, card.elapsed, card.length),
  );
  card.buttons = el("ul", { cls: "card-buttons", attrs: { "aria-label": CARD_TEXT.buttonsLabel } });
  card.panel = el(
    "div",
    { cls: "discord-card", attrs: { role: "group", "aria-label": CARD_TEXT.cardLabel } },
    card.header,
    el(
      "div",
      { cls: "card-body" },
      el("div", { cls: "card-art" }, card.artwork),
      el("div", { cls: "card-lines" }, card.details, card.state, card.caption),
    ),
    card.time,
    card.buttons,
  );

  card.held = el("p", { cls: "card-note is-held", text: CARD_TEXT.held, hidden: true, attrs: { role: "status" } });
  card.empty = el("p", { cls: "card-note", text: CARD_TEXT.nothing, hidden: true });
  // Why nothing is shown, when the user chose it: read out when it changes.
  card.keptOff = el(
    "p",
    { cls: "card-note is-kept-off", hidden: true, attrs: { role: "status" } },
    el("strong", { text: CARD_TEXT.keptOff }),
    " ",
    el("span"),
  );
  // The engine's sentence, as the status shows it: Discord's answer is news, not an error here.
  card.refused = el("p", { cls: "card-note is-refused", hidden: true, attrs: { role: "status" } });

  card.view = el(
    "section",
    { cls: "view card-view", hidden: true, attrs: { id: "card-view", "aria-label": CARD_TEXT.heading } },
    el("p", { cls: "card-intro", text: CARD_TEXT.intro }),
    el("h3", { cls: "card-section-label", text: CARD_TEXT.memberList }),
    memberRow,
    el("h3", { cls: "card-section-label", text: CARD_TEXT.profile }),
    card.held,
    card.refused,
    card.empty,
    card.keptOff,
    card.panel,
  );
  card.memberRow = memberRow;
}

function drawButtons(buttons) {
  const labels = Array.isArray(buttons) ? buttons.map((b) => text(object(b)?.label)).filter((l) => l !== "") : [];
  const current = Array.from(card.buttons.children, (li) => li.textContent);
  if (current.length !== labels.length || current.some((label, i) => label !== labels[i])) {
    card.buttons.replaceChildren(...labels.map((label) => el("li", { cls: "card-button", text: label })));
  }
  setHidden(card.buttons, labels.length === 0);
}

function drawArtwork(activity) {
  const assets = object(activity.assets);
  const image = assets ? text(assets.large_image) : "";
  const caption = assets ? text(assets.large_text) : "";
  let wanted = AVATAR_URL;
  if (image !== "") {
    try {
      wanted = new URL(image, document.baseURI).href;
    } catch {
      wanted = AVATAR_URL;
    }
  }
  // A picture that failed stays replaced by the avatar until the card names another one.
  if (wanted !== artworkFailedUrl) artworkFailedUrl = null;
  if (wanted === artworkFailedUrl) wanted = AVATAR_URL;
  if (card.artwork.src !== wanted) card.artwork.src = wanted;
  setAttr(card.artwork, "alt", caption || (image !== "" ? `${text(activity.details)} artwork` : CARD_TEXT.defaultArtwork));
  if (caption) setAttr(card.artwork, "title", caption);
  else card.artwork.removeAttribute("title");
  setText(card.caption, caption);
  setHidden(card.caption, caption === "");
}

function onArtworkError() {
  if (card.artwork.src === AVATAR_URL) return;
  artworkFailedUrl = card.artwork.src;
  card.artwork.src = AVATAR_URL;
}

function drawTime() {
  const place = lastActivity ? timeBar(lastActivity, Date.now()) : null;
  setHidden(card.time, place === null);
  if (place === null) return;
  card.fill.style.width = `${(place.elapsedMs / place.lengthMs) * 100}%`;
  const elapsed = formatClock(place.elapsedMs);
  const length = formatClock(place.lengthMs);
  setText(card.elapsed, elapsed);
  setText(card.length, length);
  setAttr(card.bar, "aria-valuemax", String(Math.floor(place.lengthMs / 1000)));
  setAttr(card.bar, "aria-valuenow", String(Math.floor(place.elapsedMs / 1000)));
  setAttr(card.bar, "aria-valuetext", `${elapsed} of ${length}`);
}

// Draws one answer of `presence_card`; anything that is not one draws as no preview.
export function renderCard(reply) {
  const answer = object(reply);
  const activity = answer ? object(answer.activity) : null;
  lastActivity = activity;
  const known = answer !== null;
  toggleClass(card.view, "is-unknown", !known);
  setHidden(card.held, !(activity && answer.held === true));
  const keptOff = answer && activity === null ? text(answer.keptOff) : "";
  const refused = answer ? text(answer.refused) : "";
  setText(card.refused, refused);
  setHidden(card.refused, refused === "");
  setText(card.empty, known ? CARD_TEXT.nothing : CARD_TEXT.unavailable);
  setHidden(card.empty, activity !== null || keptOff !== "");
  setText(card.keptOff.lastChild, keptOff);
  setHidden(card.keptOff, keptOff === "");
  setHidden(card.panel, activity === null);
  toggleClass(card.memberRow, "has-activity", activity !== null);
  setHidden(card.memberLine, activity === null);
  if (activity === null) {
    drawTime();
    return;
  }
  setText(card.memberTarget, memberListTarget(activity));
  setText(card.header, `${CARD_TEXT.listeningTo}${text(activity.name)}`);
  setText(card.details, text(activity.details));
  setText(card.state, text(activity.state));
  drawArtwork(activity);
  drawButtons(activity.buttons);
  drawTime();
}

async function refreshCard() {
  const question = ++asked;
  let reply = null;
  try {
    reply = await invoke("presence_card");
  } catch {
    reply = null;
  }
  if (question < drawn) return;
  drawn = question;
  renderCard(reply);
}

function tick() {
  drawTime();
  refreshCard();
}

function startPolling() {
  if (pollTimer !== null || !shown || document.visibilityState !== "visible") return;
  refreshCard();
  pollTimer = setInterval(tick, POLL_INTERVAL_MS);
}

function stopPolling() {
  clearInterval(pollTimer);
  pollTimer = null;
}

// The sections of the other screens, which the card view stands in for while it is shown.
const OTHER_VIEWS = ["#presence-control", "#player-view", "#discord-connect-view", "#mobile-view"];

let toolbarTitle = null;
let toolbarTitleBefore = "";

// Shows the card view instead of the other screens, or goes back to them.
export function showCardView(on) {
  if (on === shown) return;
  shown = on;
  setHidden(card.view, !on);
  toggleClass(card.view.parentElement, "shows-card", on);
  for (const [button, active] of [
    [card.nowPlaying, !on],
    [card.navButton, on],
  ]) {
    toggleClass(button, "is-active", active);
    if (active) setAttr(button, "aria-current", "page");
    else button.removeAttribute("aria-current");
  }
  if (toolbarTitle) {
    if (on) toolbarTitleBefore = toolbarTitle.textContent;
    setText(toolbarTitle, on ? CARD_TEXT.heading : toolbarTitleBefore);
  }
  if (on) startPolling();
  else stopPolling();
}

export function cardViewShown() {
  return shown;
}

// Adds the view and its place in the sidebar to the mounted page.
export function mountCard() {
  buildView();
  const content = ui["player-view"].parentElement;
  content.append(card.view);
  const nav = document.querySelector("nav");
  card.nowPlaying = nav.querySelector(".nav-item");
  card.navButton = el("button", { cls: "nav-item", attrs: { type: "button" } }, outlineIcon(ICON_CARD, 15), CARD_TEXT.nav);
  nav.append(card.navButton);
  toolbarTitle = content.querySelector(".toolbar h1");
  for (const selector of OTHER_VIEWS) content.querySelector(selector)?.classList.add("beside-card");

  card.navButton.addEventListener("click", () => showCardView(true));
  card.nowPlaying.addEventListener("click", () => showCardView(false));
  // Any other control of the toolbar opens a screen of its own: the card gives way to it.
  content.querySelector(".toolbar").addEventListener("click", (event) => {
    if (event.target instanceof Element && event.target.closest("button")) showCardView(false);
  });
  card.artwork.addEventListener("error", onArtworkError);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") startPolling();
    else stopPolling();
  });
}
