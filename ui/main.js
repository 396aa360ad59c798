// Orvalo Presence interface: draws the engine's presence status, drives the switches and the
// Discord sign-in, and plays the high-quality audio relay. It reaches the engine only through
// window.__ORVALO_BRIDGE__ (invoke / listen), which the window shell injects before this module runs.

// Where earlier versions of this page kept the device token, in the clear. The engine now keeps
// the link in the desktop keyring; an entry still found here is handed over once and removed.
const TOKEN_KEY = "orvalo.presence.device-token.v1";
const AVATAR_URL = new URL("./orvalo-avatar.png", document.baseURI).href;

const POLL_INTERVAL_MS = 500;
const PROGRESS_INTERVAL_MS = 250;

// A token the engine has only just been given may still be reported as unpaired until the worker's
// next cycle (up to one sleep plus one Discord command). Until a status confirms the link, or this
// long has passed, an unpaired status is not taken as the link being lost.
const TOKEN_SETTLE_MS = 15000;

// An abandoned sign-in at Discord sends no result. Once the user is back in the window the
// Connect Discord button returns after this grace, and in any case after the give-up limit.
const SIGN_IN_RETURN_GRACE_MS = 5000;
const SIGN_IN_GIVE_UP_MS = 120000;

const RELAY_SAMPLE_RATE = 48000;
const RELAY_CHANNELS = 2;
const RELAY_FRAME_KIND_PCM = 3;
const RELAY_LEAD_S = 0.08;
const RELAY_QUEUE_LIMIT_S = 0.3;
const RELAY_MAX_BACKOFF_MS = 15000;

const TEXT = {
  connectDiscord: "Connect Discord",
  waitingForDiscord: "Waiting for Discord\u2026",
  openSignInFailed: "Could not open Discord sign-in.",
  signInFailed: "Discord sign-in failed. Try again.",
  serviceRestarting: "The local presence service is restarting.",
  relayIdle: "Lossless Orvalo mix over a secure relay",
  relayConnecting: "Connecting\u2026",
  relayStreaming: "Streaming Orvalo's real mix",
  relayNoTicket: "Could not start high-quality audio. Retrying\u2026",
  relayRetrying: " Retrying\u2026",
  relayInterrupted: "Audio connection interrupted. Reconnecting\u2026",
  noTitle: "Waiting for music",
  noAuthor: "Join a Orvalo session",
};

const STATE_LABELS = {
  connected: ["Live on Discord", "Live"],
  idle: ["Ready", "Ready"],
  needsPairing: ["Not linked", "Checking"],
  needsDiscordToken: ["Discord not connected", "Checking"],
  disabled: ["Presence off", "Off"],
  unavailable: ["Mobile setup", "Checking"],
};
const DEFAULT_STATE_LABELS = ["Connecting", "Checking"];

const ICON_MUSIC =
  "M9 18V5l11-2v13M9 9l11-2M6 21c-1.7 0-3-1-3-2.3s1.3-2.3 3-2.3 3 1 3 2.3S7.7 21 6 21Zm11-2c-1.7 0-3-1-3-2.3s1.3-2.3 3-2.3 3 1 3 2.3S18.7 19 17 19Z";
const ICON_LINK =
  "M9.6 14.4 14.4 9.6M7.8 17.6l-1.4 1.3a3.4 3.4 0 0 1-4.8-4.8l3.2-3.2a3.4 3.4 0 0 1 4.8 0M16.2 6.4l1.4-1.3a3.4 3.4 0 1 1 4.8 4.8l-3.2 3.2a3.4 3.4 0 0 1-4.8 0";

const ELEMENT_IDS = [
  "sidebar-dot",
  "sidebar-label",
  "toolbar-subtitle",
  "presence-control",
  "presence-control-message",
  "presence-switch",
  "player-view",
  "discord-connect-view",
  "discord-connect-button",
  "discord-connect-error",
  "mobile-view",
  "audio-relay-switch",
  "audio-relay-message",
  "artwork",
  "pause-badge",
  "track-title",
  "explicit-badge",
  "track-author",
  "transition-state",
  "progress-block",
  "progress-fill",
  "elapsed-time",
  "duration-time",
  "status-message",
  "status-value",
  "unlink-button",
];

// ---------------------------------------------------------------------------------------------
// Bridge

function bridge() {
  return window.__ORVALO_BRIDGE__;
}

function invoke(command, args = {}) {
  const b = bridge();
  if (!b || typeof b.invoke !== "function") {
    return Promise.reject(new Error("The Orvalo Presence bridge is not available."));
  }
  try {
    return Promise.resolve(b.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

function listen(event, handler) {
  const b = bridge();
  if (b && typeof b.listen === "function") b.listen(event, handler);
}

// ---------------------------------------------------------------------------------------------
// DOM construction

function el(tag, options = {}, ...children) {
  const node = document.createElement(tag);
  if (options.id) node.id = options.id;
  if (options.cls) node.className = options.cls;
  if (options.attrs) for (const [k, v] of Object.entries(options.attrs)) node.setAttribute(k, v);
  if (options.hidden) node.hidden = true;
  if (options.text !== undefined) node.textContent = options.text;
  for (const child of children) node.append(child);
  return node;
}

function outlineIcon(path, size) {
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

function switchButton(id, label, checked) {
  return el(
    "button",
    {
      id,
      cls: "system-switch",
      attrs: { type: "button", role: "switch", "aria-checked": checked ? "true" : "false", "aria-label": label },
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

  const toolbar = el(
    "header",
    { cls: "toolbar" },
    el("div", {}, el("h1", { text: "Now Playing" }), el("p", { id: "toolbar-subtitle", text: "Discord Rich Presence" })),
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
    switchButton("presence-switch", "Discord presence", true),
  );

  const progressBlock = el(
    "div",
    { id: "progress-block", cls: "progress-block", hidden: true },
    el("div", { cls: "progress-track" }, el("span", { id: "progress-fill" })),
    el(
      "div",
      { cls: "time-row" },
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

  const settings = el(
    "div",
    { cls: "settings-group", attrs: { "aria-label": "Presence status" } },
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
      switchButton("audio-relay-switch", "High-quality audio", false),
    ),
    el("div", { cls: "settings-separator" }),
    settingsRow(
      el("span", { cls: "settings-icon link-icon", text: "\u2197", attrs: { "aria-hidden": "true" } }),
      "Orvalo server",
      el("span", { text: "Linked with a read-only device key" }),
      el("button", { id: "unlink-button", cls: "text-button", attrs: { type: "button" }, text: "Unlink" }),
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

  const content = el("main", { cls: "content" }, toolbar, presenceControl, playerView, connectView, mobileView);
  return el("div", { cls: "window" }, sidebar, content);
}

// ---------------------------------------------------------------------------------------------
// Cheap DOM writes: the page redraws every 500 ms, so only what changed is touched.

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

function setClassName(node, value) {
  if (node.getAttribute("class") !== value) node.setAttribute("class", value);
}

function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

function toggleClass(node, name, on) {
  if (node.classList.contains(name) !== on) node.classList.toggle(name, on);
}

function setDisabled(node, disabled) {
  if (node.disabled !== disabled) node.disabled = disabled;
}

// ---------------------------------------------------------------------------------------------
// Local storage (read only to move an old entry to the engine)

function storedToken() {
  try {
    const value = window.localStorage.getItem(TOKEN_KEY);
    return typeof value === "string" && value !== "" ? value : null;
  } catch {
    return null;
  }
}

function removeStoredToken() {
  try {
    window.localStorage.removeItem(TOKEN_KEY);
  } catch {
    // Nothing stored that could be removed.
  }
}

// ---------------------------------------------------------------------------------------------
// Page state

let ui = null;
let lastStatus = null;
let toggleInFlight = false;

// Each time the page hands a token to the engine (or learns that the engine was just given one),
// the generation moves on. A status requested under an older generation says nothing about the new
// token, and an unpaired status is trusted only once the link has been confirmed or has had time
// to settle in the engine.
let tokenGeneration = 0;
let tokenInstalledAt = 0;
let tokenConfirmed = true;
// Whether the page last knew the device as linked; losing the link turns the audio off once.
let linkKnown = false;

function noteTokenInstall() {
  tokenGeneration += 1;
  tokenInstalledAt = Date.now();
  tokenConfirmed = false;
  linkKnown = true;
}

let artworkFailedUrl = null;

let signInWaiting = false;
let signInGraceTimer = null;
let signInGiveUpTimer = null;

let relayEnabled = false;
let relaySocket = null;
let audioContext = null;
let nextStartTime = 0;
let retryCount = 0;
let reconnectTimer = null;
// Bumped whenever the relay stops or a new attempt begins, so an attempt whose ticket or audio
// resume arrives late can tell that it has been superseded.
let relayAttempt = 0;

let lastProgressWidth = null;

// ---------------------------------------------------------------------------------------------
// Status rendering

function formatClock(ms) {
  const value = Number(ms);
  const seconds = Number.isFinite(value) ? Math.max(0, Math.floor(value / 1000)) : 0;
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return `${minutes}:${rest < 10 ? "0" : ""}${rest}`;
}

function numberOr0(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function nonEmptyString(value) {
  return typeof value === "string" && value !== "" ? value : null;
}

function currentTrack(status) {
  const track = status ? status.nowPlaying : null;
  return track && typeof track === "object" ? track : null;
}

function trackHasLength(track) {
  return track !== null && numberOr0(track.lengthMs) > 0;
}

// Every width change glides over 0.25 s, and each frame of that glide repaints the window. The
// width is therefore written only when the bar's end reaches another whole device pixel of the
// track (a 3-minute track moves about two pixels a second). A move of a single device pixel is
// drawn at once: gliding over one pixel shows nothing the eye can tell from a step, yet costs
// some fifteen repaints of the window every time. Every larger move (a new track, a seek, a
// resume, the first status) glides as before.
let lastProgressPixels = null;
let lastProgressStepped = false;

function setProgressWidth(fraction) {
  const trackWidth = ui["progress-fill"].parentElement.clientWidth * (window.devicePixelRatio || 1);
  const pixels = Math.round(fraction * trackWidth);
  const width = `${fraction * 100}%`;
  if (lastProgressWidth === width || (lastProgressPixels === pixels && trackWidth > 0)) return;
  const stepped = trackWidth > 0 && lastProgressPixels !== null && Math.abs(pixels - lastProgressPixels) <= 1;
  if (stepped !== lastProgressStepped) {
    ui["progress-fill"].style.transition = stepped ? "none" : "";
    lastProgressStepped = stepped;
  }
  ui["progress-fill"].style.width = width;
  lastProgressWidth = width;
  lastProgressPixels = pixels;
}

function renderProgress() {
  const track = currentTrack(lastStatus);
  if (!trackHasLength(track)) {
    setProgressWidth(0);
    setText(ui["elapsed-time"], "0:00");
    setText(ui["duration-time"], "0:00");
    return;
  }
  const length = track.lengthMs;
  const elapsed = track.playbackState === "playing" ? Math.max(0, Date.now() - numberOr0(track.sampledAtMs)) : 0;
  const position = Math.min(length, numberOr0(track.positionMs) + elapsed);
  setProgressWidth(Math.max(0, position / length));
  setText(ui["elapsed-time"], formatClock(position));
  setText(ui["duration-time"], formatClock(length));
}

function wantedArtwork(track) {
  let wanted = null;
  const url = track ? nonEmptyString(track.artworkUrl) : null;
  if (url !== null) {
    try {
      wanted = new URL(url, document.baseURI).href;
    } catch {
      wanted = null;
    }
  }
  // A cover that failed stays replaced by the avatar until the track names a different one;
  // assigning it again on every poll would reload the broken address twice a second.
  if (wanted !== artworkFailedUrl) artworkFailedUrl = null;
  if (wanted === null || wanted === artworkFailedUrl) return AVATAR_URL;
  return wanted;
}

function renderTrack(status) {
  const track = currentTrack(status);
  const transition = track && track.transition && typeof track.transition === "object" ? track.transition : null;

  toggleClass(ui["player-view"], "is-mixing", transition !== null);
  const title = (track && nonEmptyString(track.title)) || TEXT.noTitle;
  setText(ui["track-title"], title);
  setText(ui["track-author"], (track && nonEmptyString(track.author)) || TEXT.noAuthor);
  setHidden(ui["transition-state"], transition === null);
  setText(ui["transition-state"], (transition && nonEmptyString(transition.label)) || "");
  setHidden(ui["explicit-badge"], !(track && track.explicit === true));
  setHidden(ui["pause-badge"], !(track && track.playbackState === "paused"));

  const artwork = ui.artwork;
  const wanted = wantedArtwork(track);
  if (artwork.src !== wanted) artwork.src = wanted;
  setAttr(artwork, "alt", track ? `${title} album artwork` : "Orvalo");

  setHidden(ui["progress-block"], !trackHasLength(track));
}

// `requestGeneration` is the token generation at the moment the status was asked for; null for a
// status that carries no fresh word from the engine.
function renderStatus(status, requestGeneration = null) {
  lastStatus = status;
  const state = typeof status.state === "string" ? status.state : String(status.state);
  const paired = status.paired === true;
  const enabled = status.enabled === true;

  setHidden(ui["presence-control"], state === "unavailable");
  setHidden(ui["player-view"], state === "unavailable" || state === "needsDiscordToken" || !paired);
  setHidden(ui["discord-connect-view"], state !== "needsDiscordToken");
  setHidden(ui["mobile-view"], state !== "unavailable");

  const presenceSwitch = ui["presence-switch"];
  setDisabled(presenceSwitch, toggleInFlight || state === "unavailable");
  toggleClass(presenceSwitch, "is-on", enabled);
  setAttr(presenceSwitch, "aria-checked", enabled ? "true" : "false");

  let controlMessage = "Presence is off";
  if (state === "needsDiscordToken") controlMessage = "Connect Discord to publish your current track";
  else if (enabled) controlMessage = "Show Orvalo on your Discord profile";
  setText(ui["presence-control-message"], controlMessage);

  setText(ui["toolbar-subtitle"], `${status.platform} \u00b7 Discord Rich Presence`);

  setClassName(ui["sidebar-dot"], `connection-dot is-${state}`);
  setClassName(ui["status-value"], `status-value is-${state}`);
  const [sidebarLabel, statusValue] = Object.hasOwn(STATE_LABELS, state) ? STATE_LABELS[state] : DEFAULT_STATE_LABELS;
  setText(ui["sidebar-label"], sidebarLabel);
  setText(ui["status-value"], statusValue);

  setText(ui["status-message"], typeof status.message === "string" ? status.message : "");

  renderTrack(status);
  renderProgress();

  const fresh = requestGeneration !== null && requestGeneration === tokenGeneration;
  if (fresh && paired) {
    tokenConfirmed = true;
    linkKnown = true;
  }
  if (status.paired === false && linkKnown && fresh) {
    const settled = tokenConfirmed || Date.now() - tokenInstalledAt >= TOKEN_SETTLE_MS;
    if (settled) {
      // The engine has forgotten the link, so the relay it paid for stops.
      linkKnown = false;
      setRelayEnabled(false);
      stopRelay();
    }
  }
}

async function refreshStatus() {
  const generation = tokenGeneration;
  let status;
  try {
    status = await invoke("presence_status");
  } catch {
    if (lastStatus) {
      renderStatus({ ...lastStatus, state: "connecting", message: TEXT.serviceRestarting });
    }
    return;
  }
  if (status && typeof status === "object") renderStatus(status, generation);
}

async function startInterface() {
  // A link saved by an earlier version moves to the engine, which keeps it in the keyring; the
  // clear copy goes whatever the outcome, so it is handed over only once.
  const token = storedToken();
  if (token !== null) {
    noteTokenInstall();
    try {
      await invoke("restore_presence_device", { deviceToken: token });
      noteTokenInstall();
    } catch {
      // An invalid old entry is simply dropped.
    }
    removeStoredToken();
  }
  await refreshStatus();
}

// ---------------------------------------------------------------------------------------------
// Presence switch and unlink

async function onPresenceSwitchClick() {
  if (!lastStatus || toggleInFlight) return;
  toggleInFlight = true;
  setDisabled(ui["presence-switch"], true);
  const generation = tokenGeneration;
  try {
    const status = await invoke("set_presence_enabled", { enabled: lastStatus.enabled !== true });
    if (status && typeof status === "object") renderStatus(status, generation);
  } catch {
    // The next poll shows the true state.
  } finally {
    toggleInFlight = false;
    refreshStatus();
  }
}

async function onUnlinkClick() {
  removeStoredToken();
  linkKnown = false;
  setRelayEnabled(false);
  stopRelay();
  const generation = tokenGeneration;
  try {
    const status = await invoke("unlink_presence");
    if (status && typeof status === "object") renderStatus(status, generation);
  } catch {
    // The next poll shows the true state.
  }
}

// ---------------------------------------------------------------------------------------------
// Discord sign-in

function clearSignInTimers() {
  clearTimeout(signInGraceTimer);
  clearTimeout(signInGiveUpTimer);
  signInGraceTimer = null;
  signInGiveUpTimer = null;
}

function resetConnectButton() {
  signInWaiting = false;
  clearSignInTimers();
  const button = ui["discord-connect-button"];
  setDisabled(button, false);
  setText(button, TEXT.connectDiscord);
}

async function onConnectClick() {
  const button = ui["discord-connect-button"];
  if (button.disabled) return;
  clearSignInTimers();
  setText(ui["discord-connect-error"], "");
  setDisabled(button, true);
  setText(button, TEXT.waitingForDiscord);
  try {
    await invoke("start_discord_oauth");
  } catch (error) {
    setText(ui["discord-connect-error"], typeof error === "string" ? error : TEXT.openSignInFailed);
    resetConnectButton();
    return;
  }
  // An event may already have settled this sign-in while the call was returning.
  if (!button.disabled) return;
  signInWaiting = true;
  signInGiveUpTimer = setTimeout(resetConnectButton, SIGN_IN_GIVE_UP_MS);
}

// The browser took the user away; coming back to the window without a result means the sign-in
// was most likely abandoned. A result that still arrives later completes normally.
function onWindowReturned() {
  if (!signInWaiting || signInGraceTimer !== null) return;
  signInGraceTimer = setTimeout(resetConnectButton, SIGN_IN_RETURN_GRACE_MS);
}

function onWindowLeft() {
  if (signInGraceTimer !== null) {
    clearTimeout(signInGraceTimer);
    signInGraceTimer = null;
  }
}

function onOAuthResult(payload) {
  resetConnectButton();
  const result = payload && typeof payload === "object" ? payload : {};
  if (result.ok !== true) {
    setText(ui["discord-connect-error"], nonEmptyString(result.error) || TEXT.signInFailed);
    return;
  }
  // The engine has installed the new token and keeps it itself; the page only notes the change.
  if (nonEmptyString(result.deviceToken) !== null) noteTokenInstall();
  refreshStatus();
}

function onArtworkError() {
  const artwork = ui.artwork;
  if (artwork.src === AVATAR_URL) return;
  artworkFailedUrl = artwork.src;
  artwork.src = AVATAR_URL;
}

// ---------------------------------------------------------------------------------------------
// High-quality audio relay

function setRelayEnabled(on) {
  relayEnabled = on;
  const relaySwitch = ui["audio-relay-switch"];
  toggleClass(relaySwitch, "is-on", on);
  setAttr(relaySwitch, "aria-checked", on ? "true" : "false");
}

function onRelaySwitchClick() {
  const on = !relayEnabled;
  setRelayEnabled(on);
  if (on) startRelay();
  else stopRelay();
}

function decodeRelayFrame(bytes) {
  const length = bytes.byteLength;
  if (length < 3) return null;
  const kind = bytes[0];
  const a = bytes[2];
  if (3 + a >= length) return null;
  const b = bytes[3 + a];
  const start = 12 + a + b;
  if (kind !== RELAY_FRAME_KIND_PCM || start > length) return null;
  if ((length - start) % 2 !== 0) return null;
  const count = (length - start) / 2;
  const view = new DataView(bytes.buffer, bytes.byteOffset, length);
  const samples = new Int16Array(count);
  for (let i = 0; i < count; i += 1) samples[i] = view.getInt16(start + 2 * i, true);
  return samples;
}

function scheduleRelayAudio(samples) {
  if (!audioContext || !samples || samples.length === 0) return;
  const frames = Math.floor(samples.length / RELAY_CHANNELS);
  if (frames === 0) return;
  const now = audioContext.currentTime;
  if (nextStartTime > now + RELAY_QUEUE_LIMIT_S) return;
  const buffer = audioContext.createBuffer(RELAY_CHANNELS, frames, RELAY_SAMPLE_RATE);
  const left = buffer.getChannelData(0);
  const right = buffer.getChannelData(1);
  for (let i = 0; i < frames; i += 1) {
    left[i] = samples[2 * i] / 32768;
    right[i] = samples[2 * i + 1] / 32768;
  }
  const source = audioContext.createBufferSource();
  source.buffer = buffer;
  source.connect(audioContext.destination);
  const startAt = Math.max(now + RELAY_LEAD_S, nextStartTime);
  source.start(startAt);
  nextStartTime = startAt + frames / RELAY_SAMPLE_RATE;
}

function scheduleReconnect(message) {
  if (!relayEnabled || reconnectTimer !== null) return;
  setText(ui["audio-relay-message"], message);
  const delay = Math.min(RELAY_MAX_BACKOFF_MS, 1000 * 2 ** retryCount);
  retryCount += 1;
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    startRelay();
  }, delay);
}

async function ensureAudioContext() {
  if (!audioContext || audioContext.state === "closed") {
    audioContext = new AudioContext({ sampleRate: RELAY_SAMPLE_RATE });
  }
  if (audioContext.state === "suspended") await audioContext.resume();
}

function openRelaySocket(url) {
  let socket;
  try {
    socket = new WebSocket(url);
  } catch {
    scheduleReconnect(TEXT.relayInterrupted);
    return;
  }
  socket.binaryType = "arraybuffer";
  relaySocket = socket;
  socket.addEventListener("open", () => {
    if (socket !== relaySocket) return;
    retryCount = 0;
    setText(ui["audio-relay-message"], TEXT.relayStreaming);
  });
  socket.addEventListener("message", (event) => {
    if (socket !== relaySocket || !(event.data instanceof ArrayBuffer)) return;
    const samples = decodeRelayFrame(new Uint8Array(event.data));
    if (samples) scheduleRelayAudio(samples);
  });
  socket.addEventListener("close", () => {
    if (socket !== relaySocket) return;
    relaySocket = null;
    scheduleReconnect(TEXT.relayInterrupted);
  });
  socket.addEventListener("error", () => {
    if (socket !== relaySocket) return;
    socket.close();
  });
}

async function startRelay() {
  if (!relayEnabled) return;
  relayAttempt += 1;
  const attempt = relayAttempt;
  setText(ui["audio-relay-message"], TEXT.relayConnecting);
  let ticket;
  try {
    ticket = await invoke("get_audio_ticket");
  } catch (error) {
    if (attempt !== relayAttempt) return;
    scheduleReconnect(typeof error === "string" ? error + TEXT.relayRetrying : TEXT.relayNoTicket);
    return;
  }
  if (!relayEnabled || attempt !== relayAttempt) return;
  try {
    await ensureAudioContext();
  } catch {
    if (attempt !== relayAttempt) return;
    scheduleReconnect(TEXT.relayNoTicket);
    return;
  }
  if (!relayEnabled || attempt !== relayAttempt) return;
  const url = ticket && typeof ticket === "object" ? ticket.socketUrl : null;
  if (typeof url !== "string") {
    scheduleReconnect(TEXT.relayNoTicket);
    return;
  }
  nextStartTime = 0;
  if (relaySocket) {
    const previous = relaySocket;
    relaySocket = null;
    previous.close();
  }
  openRelaySocket(url);
}

function stopRelay() {
  relayAttempt += 1;
  clearTimeout(reconnectTimer);
  reconnectTimer = null;
  retryCount = 0;
  const socket = relaySocket;
  relaySocket = null;
  if (socket) socket.close();
  if (audioContext) {
    const context = audioContext;
    audioContext = null;
    if (context.state !== "closed") context.close().catch(() => {});
  }
  nextStartTime = 0;
  setText(ui["audio-relay-message"], TEXT.relayIdle);
}

// ---------------------------------------------------------------------------------------------
// Start-up

function mount() {
  const app = document.getElementById("app");
  if (!app) throw new Error("Orvalo Presence could not mount its interface.");
  app.replaceChildren(buildTree());

  const found = {};
  for (const id of ELEMENT_IDS) {
    const node = document.getElementById(id);
    if (!node) throw new Error(`Orvalo Presence is missing #${id}.`);
    found[id] = node;
  }
  ui = found;

  ui["presence-switch"].addEventListener("click", onPresenceSwitchClick);
  ui["unlink-button"].addEventListener("click", onUnlinkClick);
  ui["discord-connect-button"].addEventListener("click", onConnectClick);
  ui["audio-relay-switch"].addEventListener("click", onRelaySwitchClick);
  listen("discord-oauth-result", onOAuthResult);
  ui.artwork.addEventListener("error", onArtworkError);
  window.addEventListener("focus", onWindowReturned);
  window.addEventListener("blur", onWindowLeft);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") onWindowReturned();
    else onWindowLeft();
  });

  startInterface();
  setInterval(refreshStatus, POLL_INTERVAL_MS);
  setInterval(renderProgress, PROGRESS_INTERVAL_MS);
}

mount();
