// The "Private listening" view: what the user keeps off Discord. A private session sends Discord
// nothing for an hour, until tomorrow or until it is turned off; the hide list keeps every track
// whose artist or title is on it off Discord. The player goes on showing what plays either way,
// and the status says why Discord shows nothing.
//
// Both are settings of the engine, read and changed through the same commands as the settings
// view's (see settings.js):
//
//   presence_settings     {}                 -> SettingsRecord, of which this view reads
//                                               hiddenTexts: string[] and privateUntil: number
//                                               (0 off, -1 until turned off, else Unix seconds)
//   set_presence_setting  { key, value }     -> SettingsRecord, or the sentence for why nothing
//       key "privateUntil"                   value 0 | -1 | Unix seconds
//       key "hiddenTexts"                    value string[] (kept trimmed, without repeats)
//
// Event: presence-settings-changed: a shown view asks for the record again.

import { invoke, listen } from "./bridge.js";
import { showCardView } from "./card.js";
import { el, outlineIcon, setAttr, setDisabled, setHidden, setText, toggleClass, ui } from "./view.js";

export const PRIVATE_TEXT = {
  nav: "Private listening",
  heading: "Private listening",
  intro: "Keep tracks off Discord. This window still shows what plays.",
  session: "Private session",
  sessionOff: "Discord sees what you play.",
  sessionUntil: (time) => `Discord shows nothing until ${time}.`,
  sessionOn: "Discord shows nothing until you turn it off.",
  choices: [
    ["off", "Off"],
    ["1h", "For 1 hour"],
    ["until-tomorrow", "Until tomorrow"],
    ["on", "Until I turn it off"],
  ],
  until: (time) => `Until ${time}`,
  hideList: "Hide list",
  hideListLine: "Tracks by these artists or with these titles never reach Discord.",
  hideArtist: "Hide this artist",
  hideTitle: "Hide this title",
  hideArtistLabel: (artist) => `Hide the artist \u201c${artist}\u201d from Discord`,
  hideTitleLabel: (title) => `Hide the title \u201c${title}\u201d from Discord`,
  listLabel: "Hidden artists and titles",
  nothingHidden: "Nothing is hidden.",
  remove: "Remove",
  removeLabel: (text) => `Remove \u201c${text}\u201d from the hide list`,
  unread: "Could not read the settings.",
  notSaved: "Could not save this change.",
};

const ICON_EYE_OFF =
  "M3 3l18 18M10.6 10.6a2 2 0 0 0 2.8 2.8M9.9 5.1A9.8 9.8 0 0 1 12 5c5 0 8.5 4.2 9.5 7-.4 1.1-1.2 2.5-2.4 3.8M6.6 6.6C4.6 7.9 3.2 9.9 2.5 12c1 2.8 4.5 7 9.5 7 1.6 0 3-.4 4.3-1.1";

const view = {};
let shown = false;
// The engine's record last drawn; null until it answered since the view was shown.
let record = null;
let saving = false;
let changedMeanwhile = false;
// The track the player shows now, for the two buttons that hide it.
let track = null;

function isRecord(value) {
  return value !== null && typeof value === "object" && Array.isArray(value.hiddenTexts) && Number.isInteger(value.privateUntil);
}

function text(value) {
  return typeof value === "string" ? value.trim() : "";
}

function clockText(unixSeconds) {
  const when = new Date(unixSeconds * 1000);
  const pad = (n) => String(n).padStart(2, "0");
  return `${pad(when.getHours())}:${pad(when.getMinutes())}`;
}

// The session's end for a choice made now, as the engine keeps it.
export function privateUntilFor(choice, nowMs) {
  if (choice === "on") return -1;
  if (choice === "1h") return Math.floor(nowMs / 1000) + 3600;
  if (choice === "until-tomorrow") {
    const now = new Date(nowMs);
    return Math.floor(new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1).getTime() / 1000);
  }
  return 0;
}

// Whether `entry` is already on the list, compared as the engine compares (trimmed, case
// ignored), so the button for it steps aside.
function listed(entry) {
  const wanted = entry.toLocaleLowerCase();
  return record !== null && record.hiddenTexts.some((t) => text(t).toLocaleLowerCase() === wanted);
}

function buildView() {
  view.sessionLine = el("span", { id: "private-session-line", text: PRIVATE_TEXT.sessionOff });
  view.current = el("option", { attrs: { value: "current" }, hidden: true });
  view.select = el(
    "select",
    {
      id: "private-session-select",
      cls: "settings-select",
      attrs: { "aria-label": PRIVATE_TEXT.session, "aria-describedby": "private-session-line" },
    },
    view.current,
    ...PRIVATE_TEXT.choices.map(([value, label]) => el("option", { attrs: { value }, text: label })),
  );
  const icon = () =>
    el("span", { cls: "settings-icon private-icon", attrs: { "aria-hidden": "true" } }, outlineIcon(ICON_EYE_OFF, 16));
  const row = (title, line, ...controls) =>
    el("div", { cls: "settings-row" }, icon(), el("div", {}, el("strong", { text: title }), line), ...controls);

  view.hideArtist = el("button", { id: "hide-artist-button", cls: "text-button", attrs: { type: "button" }, text: PRIVATE_TEXT.hideArtist });
  view.hideTitle = el("button", { id: "hide-title-button", cls: "text-button", attrs: { type: "button" }, text: PRIVATE_TEXT.hideTitle });
  view.list = el("ul", { id: "hide-list", cls: "hide-list", attrs: { "aria-label": PRIVATE_TEXT.listLabel } });
  view.empty = el("p", { id: "hide-list-empty", cls: "hide-list-empty", text: PRIVATE_TEXT.nothingHidden });
  view.error = el("p", { id: "private-error", cls: "settings-error", attrs: { role: "alert" } });

  view.section = el(
    "section",
    { id: "private-view", cls: "view private-view", hidden: true, attrs: { "aria-label": PRIVATE_TEXT.heading } },
    el("p", { cls: "card-intro", text: PRIVATE_TEXT.intro }),
    el(
      "div",
      { cls: "settings-group", attrs: { role: "group", "aria-label": PRIVATE_TEXT.session } },
      row(PRIVATE_TEXT.session, view.sessionLine, view.select),
    ),
    el(
      "div",
      { cls: "settings-group", attrs: { role: "group", "aria-label": PRIVATE_TEXT.hideList } },
      row(
        PRIVATE_TEXT.hideList,
        el("span", { id: "hide-list-line", text: PRIVATE_TEXT.hideListLine }),
        el("div", { cls: "hide-buttons" }, view.hideArtist, view.hideTitle),
      ),
      el("div", { cls: "settings-separator" }),
      view.empty,
      view.list,
    ),
    view.error,
  );
}

function drawSession(nowMs) {
  const until = record ? record.privateUntil : 0;
  let choice = "off";
  let line = PRIVATE_TEXT.sessionOff;
  if (until === -1) {
    choice = "on";
    line = PRIVATE_TEXT.sessionOn;
  } else if (until * 1000 > nowMs) {
    choice = "current";
    line = PRIVATE_TEXT.sessionUntil(clockText(until));
    setText(view.current, PRIVATE_TEXT.until(clockText(until)));
  }
  setHidden(view.current, choice !== "current");
  if (view.select.value !== choice) view.select.value = choice;
  setText(view.sessionLine, line);
  setDisabled(view.select, record === null || saving);
}

function drawList() {
  const entries = record ? record.hiddenTexts.filter((t) => typeof t === "string") : [];
  const current = Array.from(view.list.children, (li) => li.dataset.entry);
  if (current.length !== entries.length || current.some((entry, i) => entry !== entries[i])) {
    view.list.replaceChildren(
      ...entries.map((entry) => {
        const remove = el("button", {
          cls: "text-button",
          attrs: { type: "button", "aria-label": PRIVATE_TEXT.removeLabel(entry) },
          text: PRIVATE_TEXT.remove,
        });
        remove.addEventListener("click", () => removeEntry(entry));
        const item = el("li", { cls: "hide-entry" }, el("span", { text: entry }), remove);
        item.dataset.entry = entry;
        return item;
      }),
    );
  }
  for (const button of view.list.querySelectorAll("button")) setDisabled(button, saving);
  setHidden(view.list, entries.length === 0);
  setHidden(view.empty, entries.length !== 0 || record === null);
}

function drawButtons() {
  const artist = text(track?.author);
  const title = text(track?.title);
  for (const [button, value, label] of [
    [view.hideArtist, artist, PRIVATE_TEXT.hideArtistLabel],
    [view.hideTitle, title, PRIVATE_TEXT.hideTitleLabel],
  ]) {
    setHidden(button, value === "" || record === null || listed(value));
    if (value !== "") {
      setAttr(button, "aria-label", label(value));
      setAttr(button, "title", value);
    }
    setDisabled(button, saving);
  }
}

function draw() {
  if (!view.section) return;
  drawSession(Date.now());
  drawList();
  drawButtons();
}

async function load() {
  try {
    const value = await invoke("presence_settings");
    if (shown && !saving && isRecord(value)) {
      record = value;
      draw();
    }
  } catch (error) {
    if (shown) setText(view.error, typeof error === "string" && error !== "" ? error : PRIVATE_TEXT.unread);
  }
}

async function save(key, value) {
  if (record === null || saving) return;
  saving = true;
  setText(view.error, "");
  draw();
  try {
    const saved = await invoke("set_presence_setting", { key, value });
    if (isRecord(saved)) record = saved;
  } catch (error) {
    setText(view.error, typeof error === "string" && error !== "" ? error : PRIVATE_TEXT.notSaved);
  } finally {
    saving = false;
    draw();
    if (changedMeanwhile) {
      changedMeanwhile = false;
      void load();
    }
  }
}

function removeEntry(entry) {
  if (record === null) return;
  // The focus moves on to the list's next entry, or to the view's first control.
  const items = Array.from(view.list.children);
  const at = items.findIndex((li) => li.dataset.entry === entry);
  void save(
    "hiddenTexts",
    record.hiddenTexts.filter((t) => t !== entry),
  ).then(() => {
    const next = view.list.children[Math.min(at, view.list.children.length - 1)];
    (next ? next.querySelector("button") : view.select).focus();
  });
}

function addEntry(value) {
  if (record === null || value === "" || listed(value)) return;
  void save("hiddenTexts", [...record.hiddenTexts, value]).then(() => {
    const added = Array.from(view.list.children).find((li) => li.dataset.entry === value);
    added?.querySelector("button")?.focus();
  });
}

function onSessionChange() {
  const choice = view.select.value;
  if (choice === "current") return;
  void save("privateUntil", privateUntilFor(choice, Date.now()));
}

// The player's track, for the buttons that put its artist or title on the list.
export function notePlayingTrack(playing) {
  const next = playing && typeof playing === "object" ? playing : null;
  if (text(next?.author) === text(track?.author) && text(next?.title) === text(track?.title)) return;
  track = next;
  if (shown) drawButtons();
}

let toolbarTitle = null;
let toolbarTitleBefore = "";

export function showPrivateView(on) {
  if (on === shown) return;
  if (on) showCardView(false);
  shown = on;
  setHidden(view.section, !on);
  toggleClass(view.section.parentElement, "shows-private", on);
  const nowPlaying = document.querySelector("nav .nav-item");
  toggleClass(view.navButton, "is-active", on);
  if (on) {
    setAttr(view.navButton, "aria-current", "page");
    toggleClass(nowPlaying, "is-active", false);
    nowPlaying.removeAttribute("aria-current");
    toolbarTitleBefore = toolbarTitle.textContent;
    setText(toolbarTitle, PRIVATE_TEXT.heading);
    record = null;
    setText(view.error, "");
    draw();
    void load();
  } else {
    view.navButton.removeAttribute("aria-current");
    setText(toolbarTitle, toolbarTitleBefore);
  }
}

export function mountPrivate() {
  buildView();
  const content = ui["player-view"].parentElement;
  content.append(view.section);
  for (const node of content.querySelectorAll(":scope > .view:not(#private-view), :scope > #presence-control")) {
    node.classList.add("beside-private");
  }
  const nav = document.querySelector("nav");
  view.navButton = el("button", { cls: "nav-item", attrs: { type: "button" } }, outlineIcon(ICON_EYE_OFF, 15), PRIVATE_TEXT.nav);
  nav.append(view.navButton);
  toolbarTitle = content.querySelector(".toolbar h1");

  view.navButton.addEventListener("click", () => showPrivateView(true));
  // Any other place in the sidebar, and any control of the toolbar, opens a screen of its own.
  // Heard first (capture), so that the title this view put up is gone before the other screen
  // puts up its own.
  nav.addEventListener(
    "click",
    (event) => {
      const item = event.target instanceof Element ? event.target.closest(".nav-item") : null;
      if (item && item !== view.navButton) showPrivateView(false);
    },
    true,
  );
  content.querySelector(".toolbar").addEventListener(
    "click",
    (event) => {
      if (event.target instanceof Element && event.target.closest("button")) showPrivateView(false);
    },
    true,
  );
  view.select.addEventListener("change", onSessionChange);
  view.hideArtist.addEventListener("click", () => addEntry(text(track?.author)));
  view.hideTitle.addEventListener("click", () => addEntry(text(track?.title)));
  listen("presence-settings-changed", () => {
    if (!shown) return;
    if (saving) changedMeanwhile = true;
    else void load();
  });
  // The session's end passes while the view is shown.
  setInterval(() => {
    if (shown && record !== null && record.privateUntil > 0) drawSession(Date.now());
  }, 1000);
}
