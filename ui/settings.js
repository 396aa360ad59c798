// The settings view: how Orvalo Presence runs beyond its window. A button in the toolbar opens it
// in place of the current screen, Back (or Escape) returns; every time it opens, the engine is
// asked for the settings as they are now, since the desktop's own tools may have changed the
// login entry meanwhile; while it is open, it follows the engine's word that they changed.
//
// Commands it calls through the bridge (answered by the engine; a failure is one sentence):
//
//   presence_settings     {}                 -> SettingsRecord
//   set_presence_setting  { key, value }     -> SettingsRecord, or the sentence for why nothing
//                                               changed (a settings file the user must fix, a
//                                               folder that cannot be written, a Flatpak)
//       key "startAtLogin" | "keepRunning"   value true | false
//       key "memberListShows"                value "orvalo" | "artist" | "title"
//       key "whenPaused"                     value "keep" | "clear-after-5-min"
//   quit_presence         {}                 -> null: the engine clears the track from Discord
//                                               and ends, and the window with it
//
// Event it listens to: presence-settings-changed (no payload): the engine's settings changed,
// whoever changed them; an open view asks for the record again.
//
//   SettingsRecord = { startAtLogin: boolean, keepRunning: boolean, memberListShows: string,
//                      whenPaused: string, hiddenTexts: string[], privateUntil: number,
//                      problem: string | null }
//
// The hide list and the private session have a view of their own (private.js).
//
// `startAtLogin` is the login entry's real state; `problem` is the sentence for a settings file
// that could not be read (the defaults are then in use and nothing is saved over it).

import { invoke, listen } from "./bridge.js";
import { TEXT, ui, setText, setHidden, setAttr, toggleClass, setDisabled } from "./view.js";

let open = false;
// The record last drawn; null until the engine has answered since the view opened.
let record = null;
// Keys whose change is on its way to the engine.
const saving = new Set();
// The engine said its settings changed while a change of ours was on its way.
let changedMeanwhile = false;
let quitting = false;

const SWITCHES = {
  startAtLogin: "start-at-login-switch",
  keepRunning: "keep-running-switch",
};

// The card's choices, each a select whose options are the engine's words.
const CHOICES = {
  memberListShows: "member-list-shows-select",
  whenPaused: "when-paused-select",
};

function isRecord(value) {
  return value !== null && typeof value === "object" && typeof value.keepRunning === "boolean";
}

function sentenceOr(error, fallback) {
  return typeof error === "string" && error !== "" ? error : fallback;
}

function showError(sentence) {
  setText(ui["settings-error"], sentence);
}

function renderRecord(value) {
  record = value;
  for (const [key, id] of Object.entries(SWITCHES)) {
    const on = record !== null && record[key] === true;
    toggleClass(ui[id], "is-on", on);
    setAttr(ui[id], "aria-checked", on ? "true" : "false");
    setDisabled(ui[id], record === null || saving.has(key));
  }
  for (const [key, id] of Object.entries(CHOICES)) {
    const select = ui[id];
    const word = record !== null ? record[key] : undefined;
    // A word the view does not know shows the default, the first choice.
    select.selectedIndex = Math.max(0, [...select.options].findIndex((option) => option.value === word));
    setDisabled(select, record === null || saving.has(key));
  }
  const problem = record !== null && typeof record.problem === "string" ? record.problem : "";
  setText(ui["settings-problem"], problem);
  setHidden(ui["settings-problem"], problem === "");
  setHidden(ui["quit-row"], !(record !== null && record.keepRunning === true));
}

async function loadSettings() {
  renderRecord(null);
  try {
    const value = await invoke("presence_settings");
    if (open && isRecord(value)) renderRecord(value);
  } catch (error) {
    if (open) showError(sentenceOr(error, TEXT.settingsUnread));
  }
}

// Puts the view in place of the current screen, or the screen back, with the toolbar and the
// sidebar saying which is shown; the focus goes to the control that leads back.
function showSettings(show) {
  open = show;
  toggleClass(ui["settings-view"].parentElement, "is-settings", show);
  setHidden(ui["settings-view"], !show);
  setHidden(ui["settings-button"], show);
  setHidden(ui["settings-back"], !show);
  setText(ui["toolbar-title"], show ? TEXT.settings : TEXT.nowPlaying);
  const nav = document.querySelector(".nav-item");
  toggleClass(nav, "is-active", !show);
  if (show) nav.removeAttribute("aria-current");
  else nav.setAttribute("aria-current", "page");
  ui[show ? "settings-back" : "settings-button"].focus();
}

function openSettings() {
  if (open) return;
  showSettings(true);
  showError("");
  void loadSettings();
}

function closeSettings() {
  if (open) showSettings(false);
}

// Asks the engine to change one setting; `shown` is the record drawn meanwhile. A control whose
// change failed shows the setting as it still is.
async function saveSetting(key, value, shown) {
  const before = record;
  saving.add(key);
  showError("");
  renderRecord(shown);
  let answer = before;
  try {
    const saved = await invoke("set_presence_setting", { key, value });
    if (isRecord(saved)) answer = saved;
  } catch (error) {
    showError(sentenceOr(error, TEXT.settingNotSaved));
  } finally {
    saving.delete(key);
    if (open) renderRecord(answer);
    if (saving.size === 0 && changedMeanwhile) {
      changedMeanwhile = false;
      void refreshSettings();
    }
  }
}

// Draws the record as the engine has it now, over what the open view shows.
async function refreshSettings() {
  try {
    const value = await invoke("presence_settings");
    if (open && saving.size === 0 && isRecord(value)) renderRecord(value);
  } catch {
    // The view keeps what it shows; opening it again asks afresh.
  }
}

// The engine's settings changed, maybe past this window (a script set a property): an open view
// follows. While a change of ours is on its way, its answer is drawn first and the record is
// asked for after it.
function onSettingsChanged() {
  if (!open) return;
  if (saving.size > 0) {
    changedMeanwhile = true;
    return;
  }
  void refreshSettings();
}

// A switch flips only once the engine has answered.
function onSwitchClick(key) {
  if (record === null || saving.has(key)) return;
  void saveSetting(key, record[key] !== true, record);
}

// A select already shows the new choice; it stays while the engine saves it.
function onChoiceChange(key) {
  const value = ui[CHOICES[key]].value;
  if (record === null || saving.has(key) || record[key] === value) return;
  void saveSetting(key, value, { ...record, [key]: value });
}

async function onQuitClick() {
  if (quitting) return;
  quitting = true;
  showError("");
  setDisabled(ui["quit-button"], true);
  setText(ui["quit-button"], TEXT.quitting);
  try {
    // On success the window goes away with the engine; nothing more to draw.
    await invoke("quit_presence");
  } catch (error) {
    showError(sentenceOr(error, TEXT.quitFailed));
    quitting = false;
    setText(ui["quit-button"], TEXT.quit);
    setDisabled(ui["quit-button"], false);
  }
}

function onKeyDown(event) {
  if (open && event.key === "Escape" && !event.defaultPrevented) {
    event.preventDefault();
    closeSettings();
  }
}

export function mountSettings() {
  ui["settings-button"].addEventListener("click", openSettings);
  ui["settings-back"].addEventListener("click", closeSettings);
  for (const [key, id] of Object.entries(SWITCHES)) ui[id].addEventListener("click", () => onSwitchClick(key));
  for (const [key, id] of Object.entries(CHOICES)) ui[id].addEventListener("change", () => onChoiceChange(key));
  ui["quit-button"].addEventListener("click", onQuitClick);
  document.addEventListener("keydown", onKeyDown);
  listen("presence-settings-changed", onSettingsChanged);
}
