// The page's markup and its words: the element tree, the sentences the page writes itself, and
// cheap DOM writes. Elements built with an id are recorded, so that after mounting every one of
// them can be looked up (and a missing one reported) without a second list of ids to keep in step.

export const AVATAR_URL = new URL("./orvalo-avatar.png", import.meta.url).href;

export const TEXT = {
  connectDiscord: "Connect Discord",
  waitingForDiscord: "Waiting for Discord\u2026",
  openSignInFailed: "Could not open Discord sign-in.",
  signInFailed: "Discord sign-in failed. Try again.",
  relayIdle: "Lossless Orvalo mix over a secure relay",
  relayConnecting: "Connecting\u2026",
  relayStreaming: "Streaming Orvalo's real mix",
  relayNoTicket: "Could not start high-quality audio. Retrying\u2026",
  relayRetrying: " Retrying\u2026",
  relayInterrupted: "Audio connection interrupted. Reconnecting\u2026",
  noTitle: "Waiting for music",
  noAuthor: "Join a Orvalo session",
  linkedInKeyring: "Linked with a read-only device key",
  linkedInFile: (folder, reason) => `Linked with a read-only device key, kept in ${folder} (${reason ?? "no keyring found"})`,
  // The engine's own words for why the link could not be kept (a locked keyring, a full disk).
  linkedThisRun: (reason) => (reason ? `Linked for this run only: ${reason}` : "Linked for this run only"),
  nowPlaying: "Now Playing",
  settings: "Settings",
  startAtLogin: "Start at login",
  startAtLoginLine: "Keeps Discord showing your track from the moment you log in, without opening this window.",
  keepRunning: "Keep Discord updated after I close this window",
  keepRunningLine:
    "Closing the window leaves your track on Discord. High-quality audio plays only while the window is open.",
  cardGroup: "Discord card",
  memberListShows: "Member list shows",
  memberListShowsLine: "The member list\u2019s line after \u201cListening to\u201d",
  whenPaused: "When paused",
  whenPausedLine: "The card while a track stays paused",
  memberListChoices: [
    ["orvalo", "Orvalo"],
    ["artist", "The artist"],
    ["title", "The title"],
  ],
  whenPausedChoices: [
    ["keep", "Keep the card"],
    ["clear-after-5-min", "Clear after 5 minutes"],
  ],
  quit: "Quit Orvalo Presence",
  quitting: "Quitting\u2026",
  quitLine: "Stops updating Discord and clears your track from it.",
  settingsUnread: "Could not read the settings.",
  settingNotSaved: "Could not save this setting.",
  quitFailed: "Could not quit Orvalo Presence.",
};

// Words only a screen reader hears: the track's place and the track itself, for the live region.
export const SPOKEN = {
  progress: (elapsed, duration) => `${elapsed} of ${duration}`,
  track: (title, author) => (author ? `${title} by ${author}` : title),
  pausedAt: (progress) => `, paused at ${progress}`,
  paused: ", paused",
};

const ICON_MUSIC =
  "M9 18V5l11-2v13M9 9l11-2M6 21c-1.7 0-3-1-3-2.3s1.3-2.3 3-2.3 3 1 3 2.3S7.7 21 6 21Zm11-2c-1.7 0-3-1-3-2.3s1.3-2.3 3-2.3 3 1 3 2.3S18.7 19 17 19Z";
const ICON_GEAR =
  "M12 15.2a3.2 3.2 0 1 0 0-6.4 3.2 3.2 0 0 0 0 6.4ZM19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1Z";
const ICON_BACK = "M15 18l-6-6 6-6";
const ICON_POWER = "M12 3v8M6.3 6.8a8 8 0 1 0 11.4 0";
const ICON_LINK =
  "M9.6 14.4 14.4 9.6M7.8 17.6l-1.4 1.3a3.4 3.4 0 0 1-4.8-4.8l3.2-3.2a3.4 3.4 0 0 1 4.8 0M16.2 6.4l1.4-1.3a3.4 3.4 0 1 1 4.8 4.8l-3.2 3.2a3.4 3.4 0 0 1-4.8 0";

// Milliseconds as clock text: minutes without bound, a colon, two-digit seconds; 0:00 for anything
// that is not a number of at least zero.
export function formatClock(ms) {
  const value = Number(ms);
  const seconds = Number.isFinite(value) ? Math.max(0, Math.floor(value / 1000)) : 0;
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return `${minutes}:${rest < 10 ? "0" : ""}${rest}`;
}

// Every element that carries an id, by id; filled by mountView.
export const ui = {};

const recordedIds = [];

export function el(tag, options = {}, ...children) {
  const node = document.createElement(tag);
  if (options.id) {
    node.id = options.id;
    recordedIds.push(options.id);
  }
  if (options.cls) node.className = options.cls;
  if (options.attrs) for (const [k, v] of Object.entries(options.attrs)) node.setAttribute(k, v);
  if (options.hidden) node.hidden = true;
  if (options.text !== undefined) node.textContent = options.text;
  for (const child of children) node.append(child);
  return node;
}

export function outlineIcon(path, size) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  const p = document.createElementNS(ns, "path");
  p.setAttribute("d", path);
  svg.append(p);
  return svg;
}

// A button that a screen reader announces as a switch with its state; the line under its title
// is read as its description, so a changed message is heard when the switch is reached.
function switchButton(id, label, checked, describedBy) {
  return el(
    "button",
    {
      id,
      cls: "system-switch",
      attrs: {
        type: "button",
        role: "switch",
        "aria-checked": checked ? "true" : "false",
        "aria-label": label,
        "aria-describedby": describedBy,
      },
    },
    el("span"),
  );
}

function buildTree() {
  const sidebar = el(
    "aside",
    { cls: "sidebar" },
    el(
      "div",
      { cls: "sidebar-brand" },
      el("img", { attrs: { src: AVATAR_URL, alt: "" } }),
      el("div", {}, el("strong", { text: "Orvalo" }), el("span", { text: "Presence" })),
    ),
    el(
      "nav",
      { attrs: { "aria-label": "App sections" } },
      el(
        "button",
        { cls: "nav-item is-active", attrs: { type: "button", "aria-current": "page" } },
        outlineIcon(ICON_MUSIC, 15),
        "Now Playing",
      ),
    ),
    el(
      "div",
      { cls: "sidebar-foot" },
      el("span", { id: "sidebar-dot", cls: "connection-dot" }),
      el("span", { id: "sidebar-label", text: "Starting" }),
    ),
  );

  // Back sits before the title while the settings show; the settings button at the far end.
  const toolbar = el(
    "header",
    { cls: "toolbar" },
    el(
      "div",
      { cls: "toolbar-heading" },
      el(
        "button",
        { id: "settings-back", cls: "toolbar-back", hidden: true, attrs: { type: "button" } },
        outlineIcon(ICON_BACK, 15),
        "Back",
      ),
      el(
        "div",
        {},
        el("h1", { id: "toolbar-title", text: TEXT.nowPlaying }),
        el("p", { id: "toolbar-subtitle", text: "Discord Rich Presence" }),
      ),
    ),
    el(
      "button",
      { id: "settings-button", cls: "toolbar-button", attrs: { type: "button", "aria-controls": "settings-view" } },
      outlineIcon(ICON_GEAR, 15),
      TEXT.settings,
    ),
  );

  const presenceControl = el(
    "section",
    { id: "presence-control", cls: "presence-control", hidden: true },
    el(
      "div",
      {},
      el("strong", { text: "Discord presence" }),
      el("span", { id: "presence-control-message", text: "Show Orvalo on your profile" }),
    ),
    switchButton("presence-switch", "Discord presence", true, "presence-control-message"),
  );

  const progressBlock = el(
    "div",
    { id: "progress-block", cls: "progress-block", hidden: true },
    // Read as one phrase ("1:01 of 3:20") through the bar; the two clocks alone would not say
    // which is which.
    el(
      "div",
      {
        cls: "progress-track",
        attrs: { role: "progressbar", "aria-label": "Track progress", "aria-valuemin": "0", "aria-valuemax": "0" },
      },
      el("span", { id: "progress-fill" }),
    ),
    el(
      "div",
      { cls: "time-row", attrs: { "aria-hidden": "true" } },
      el("span", { id: "elapsed-time", text: "0:00" }),
      el("span", { id: "duration-time", text: "0:00" }),
    ),
  );

  const playerRow = el(
    "div",
    { cls: "player-row" },
    el(
      "div",
      { cls: "artwork-frame" },
      el("img", { id: "artwork", attrs: { src: AVATAR_URL, alt: "Current album artwork" } }),
      el("span", { id: "pause-badge", cls: "pause-badge", text: "II", hidden: true }),
    ),
    el(
      "div",
      { cls: "track-column" },
      el("p", { cls: "presence-label", text: "LISTENING TO ORVALO" }),
      el(
        "div",
        { cls: "track-title-row" },
        el("h2", { id: "track-title", text: TEXT.noTitle }),
        el("span", { id: "explicit-badge", cls: "explicit-badge", text: "E", hidden: true }),
      ),
      el("p", { id: "track-author", cls: "track-author", text: TEXT.noAuthor }),
      el("p", { id: "transition-state", cls: "transition-state", hidden: true }),
      progressBlock,
    ),
  );

  const settingsRow = (icon, title, message, control) =>
    el("div", { cls: "settings-row" }, icon, el("div", {}, el("strong", { text: title }), message), control);

  // What the link row shows may be shortened; a screen reader reads the whole sentence from its
  // hidden twin, which also describes the Unlink button.
  const linkPlace = el(
    "span",
    {},
    el("span", { id: "link-place-message", text: TEXT.linkedInKeyring, attrs: { "aria-hidden": "true" } }),
    el("span", { id: "link-place-spoken", cls: "visually-hidden", text: TEXT.linkedInKeyring }),
  );

  const settings = el(
    "div",
    { cls: "settings-group", attrs: { role: "group", "aria-label": "Presence status" } },
    settingsRow(
      el("span", { cls: "settings-icon discord-icon", text: "D", attrs: { "aria-hidden": "true" } }),
      "Discord",
      el("span", { id: "status-message", text: "Connecting" }),
      el("span", { id: "status-value", cls: "status-value", text: "Checking" }),
    ),
    el("div", { cls: "settings-separator" }),
    settingsRow(
      el("span", { cls: "settings-icon", text: "\u266a", attrs: { "aria-hidden": "true" } }),
      "High-quality audio",
      el("span", { id: "audio-relay-message", text: TEXT.relayIdle }),
      switchButton("audio-relay-switch", "High-quality audio", false, "audio-relay-message"),
    ),
    el("div", { cls: "settings-separator" }),
    settingsRow(
      el("span", { cls: "settings-icon link-icon", text: "\u2197", attrs: { "aria-hidden": "true" } }),
      "Orvalo server",
      linkPlace,
      el("button", {
        id: "unlink-button",
        cls: "text-button",
        attrs: { type: "button", "aria-describedby": "link-place-spoken" },
        text: "Unlink",
      }),
    ),
  );

  const playerView = el("section", { id: "player-view", cls: "view player-view", hidden: true }, playerRow, settings);

  const connectView = el(
    "section",
    { id: "discord-connect-view", cls: "view pairing-view", hidden: true },
    el("div", { cls: "pairing-icon", attrs: { "aria-hidden": "true" } }, outlineIcon(ICON_LINK, 23)),
    el("h2", { text: "Connect your Discord account" }),
    el("p", {
      text:
        "Orvalo uses Discord OAuth to link this device to your account. No pairing code is needed; " +
        "your current Orvalo voice session is followed automatically.",
    }),
    // Why the link went away (an expired link), kept until the user connects again.
    el("p", { id: "discord-connect-notice", cls: "pairing-notice", hidden: true }),
    el("button", {
      id: "discord-connect-button",
      cls: "primary-button",
      attrs: { type: "button" },
      text: TEXT.connectDiscord,
    }),
    el("p", { id: "discord-connect-error", cls: "pairing-error", attrs: { role: "alert" } }),
  );

  const mobileView = el(
    "section",
    { id: "mobile-view", cls: "view mobile-view", hidden: true },
    el("h2", { text: "Not available on this device" }),
    el("p", { text: "This platform does not support Discord Rich Presence yet." }),
  );

  // The connection state and the status sentence, read out politely whenever they change; the
  // visible copies sit in the sidebar and the Discord row, which are not always on screen.
  const announcer = el("p", {
    id: "status-announcer",
    cls: "visually-hidden",
    attrs: { role: "status", "aria-live": "polite", "aria-atomic": "true" },
  });

  const content = el(
    "main",
    { cls: "content" },
    toolbar,
    presenceControl,
    playerView,
    connectView,
    mobileView,
    buildSettingsView(settingsRow),
  );
  return el("div", { cls: "window" }, sidebar, content, announcer);
}

// A choice among a few named values, labelled by its row's title and described by its line.
function choiceSelect(id, label, describedBy, choices) {
  return el(
    "select",
    { id, cls: "settings-select", attrs: { "aria-label": label, "aria-describedby": describedBy } },
    ...choices.map(([value, text]) => el("option", { attrs: { value }, text })),
  );
}

// How the program runs beyond the window. Each switch is described by the line under its title;
// the problem line says why the settings file is not in use, the error line why a change was not
// saved.
function buildSettingsView(settingsRow) {
  const iconOf = (cls, path) =>
    el("span", { cls: `settings-icon ${cls}`, attrs: { "aria-hidden": "true" } }, outlineIcon(path, 16));
  return el(
    "section",
    { id: "settings-view", cls: "view settings-view", hidden: true, attrs: { "aria-labelledby": "toolbar-title" } },
    el("p", { id: "settings-problem", cls: "settings-problem", hidden: true, attrs: { role: "status" } }),
    el(
      "div",
      { cls: "settings-group", attrs: { role: "group", "aria-label": "Running" } },
      settingsRow(
        iconOf("power-icon", ICON_POWER),
        TEXT.startAtLogin,
        el("span", { id: "start-at-login-line", text: TEXT.startAtLoginLine }),
        switchButton("start-at-login-switch", TEXT.startAtLogin, false, "start-at-login-line"),
      ),
      el("div", { cls: "settings-separator" }),
      settingsRow(
        el("span", { cls: "settings-icon discord-icon", text: "D", attrs: { "aria-hidden": "true" } }),
        TEXT.keepRunning,
        el("span", { id: "keep-running-line", text: TEXT.keepRunningLine }),
        switchButton("keep-running-switch", TEXT.keepRunning, false, "keep-running-line"),
      ),
    ),
    el(
      "div",
      { cls: "settings-group", attrs: { role: "group", "aria-label": TEXT.cardGroup } },
      settingsRow(
        el("span", { cls: "settings-icon discord-icon", text: "D", attrs: { "aria-hidden": "true" } }),
        TEXT.memberListShows,
        el("span", { id: "member-list-shows-line", text: TEXT.memberListShowsLine }),
        choiceSelect("member-list-shows-select", TEXT.memberListShows, "member-list-shows-line", TEXT.memberListChoices),
      ),
      el("div", { cls: "settings-separator" }),
      settingsRow(
        el("span", { cls: "settings-icon discord-icon", text: "D", attrs: { "aria-hidden": "true" } }),
        TEXT.whenPaused,
        el("span", { id: "when-paused-line", text: TEXT.whenPausedLine }),
        choiceSelect("when-paused-select", TEXT.whenPaused, "when-paused-line", TEXT.whenPausedChoices),
      ),
    ),
    el("p", { id: "settings-error", cls: "settings-error", attrs: { role: "alert" } }),
    el(
      "div",
      { id: "quit-row", cls: "quit-row", hidden: true },
      el("span", { id: "quit-line", text: TEXT.quitLine }),
      el("button", {
        id: "quit-button",
        cls: "quit-button",
        attrs: { type: "button", "aria-describedby": "quit-line" },
        text: TEXT.quit,
      }),
    ),
  );
}

// Replaces the content of #app with the interface and fills `ui`; throws when the mount point or
// any element built with an id cannot be found in the document.
export function mountView() {
  const app = document.getElementById("app");
  if (!app) throw new Error("Orvalo Presence could not mount its interface.");
  app.replaceChildren(buildTree());
  for (const id of recordedIds) {
    const node = document.getElementById(id);
    if (!node) throw new Error(`Orvalo Presence is missing #${id}.`);
    ui[id] = node;
  }
}

// ---------------------------------------------------------------------------------------------
// The link row

// One line more and the tallest player screen no longer fits in the window.
const LINK_PLACE_MAX_LINES = 3;
// A folder path is shown with at most this many characters, fewer while the sentence takes more
// lines than it may, down to the least.
const FOLDER_SHOWN_MOST = 48;
const FOLDER_SHOWN_LEAST = 16;
const FOLDER_SHOWN_STEP = 8;

// The path in at most `max` characters: its start and, longer, its end (which names the program's
// own folder), with an ellipsis between; the end starts at a folder's name where one is near.
// Never splits a character.
export function shortenPath(path, max) {
  const chars = Array.from(path);
  if (chars.length <= max) return path;
  const tail = Math.ceil((max - 1) * 0.6);
  const head = max - 1 - tail;
  let end = chars.slice(chars.length - tail);
  const slash = end.indexOf("/");
  if (slash > 0 && slash < end.length / 2) end = end.slice(slash);
  return `${chars.slice(0, head).join("")}\u2026${end.join("")}`;
}

// Lines the node's text takes on screen; 0 while it is not laid out.
function linesTaken(node) {
  const range = document.createRange();
  range.selectNodeContents(node);
  return new Set(Array.from(range.getClientRects(), (rect) => Math.round(rect.top))).size;
}

// Says where the link lasts: `sentence` is the words, or for a link kept in a folder a function
// that puts the folder into them. A long folder is shortened in the middle, so that the row never
// pushes the controls below it out of the window; the whole path is the tooltip, and the whole
// sentence is what a screen reader reads.
export function showLinkPlace(sentence, folder = null) {
  const shown = ui["link-place-message"];
  const whole = folder === null ? sentence : sentence(folder);
  setText(ui["link-place-spoken"], whole);
  if (folder === null) {
    setText(shown, whole);
  } else {
    for (let most = FOLDER_SHOWN_MOST; ; most -= FOLDER_SHOWN_STEP) {
      setText(shown, sentence(shortenPath(folder, most)));
      if (most - FOLDER_SHOWN_STEP < FOLDER_SHOWN_LEAST || linesTaken(shown) <= LINK_PLACE_MAX_LINES) break;
    }
  }
  if (shown.textContent === whole) shown.removeAttribute("title");
  else setAttr(shown, "title", folder);
}

// ---------------------------------------------------------------------------------------------
// Cheap DOM writes: the page redraws at every status change and the clock four times a second, so
// only what changed is touched.

export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

export function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

export function setClassName(node, value) {
  if (node.getAttribute("class") !== value) node.setAttribute("class", value);
}

export function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

export function toggleClass(node, name, on) {
  if (node.classList.contains(name) !== on) node.classList.toggle(name, on);
}

// A focused control that is disabled while its action runs loses the keyboard focus to the page;
// it takes it back when it is enabled again, unless the user has moved on meanwhile, so that a
// keyboard or screen-reader user stays where they pressed and hears the control's new state.
const focusLostTo = new Set();

export function setDisabled(node, disabled) {
  if (node.disabled === disabled) return;
  if (disabled && document.activeElement === node) focusLostTo.add(node);
  node.disabled = disabled;
  if (disabled || !focusLostTo.delete(node)) return;
  const active = document.activeElement;
  if ((active === null || active === document.body) && !node.closest("[hidden]")) node.focus();
}
