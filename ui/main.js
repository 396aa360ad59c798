// Orvalo Presence interface: draws the engine's presence status, drives the presence switch and
// unlink, runs the Discord sign-in and hands an old stored device token to the engine. The audio
// relay lives in relay.js, the settings view in settings.js, the preview of the Discord card in
// card.js, the markup and the page's own sentences in view.js.

import { invoke, listen } from "./bridge.js";
import { mountCard } from "./card.js";
import { mountMedia, showMediaTrack } from "./media.js";
import { mountPrivate, notePlayingTrack } from "./private.js";
import { onRelaySwitchClick, setRelayEnabled, stopRelay } from "./relay.js";
import { mountSettings } from "./settings.js";
import {
  AVATAR_URL,
  SPOKEN,
  TEXT,
  formatClock,
  ui,
  mountView,
  setText,
  setHidden,
  setClassName,
  setAttr,
  toggleClass,
  setDisabled,
  showLinkPlace,
} from "./view.js";

const PROGRESS_INTERVAL_MS = 250;
// While the engine still reads the saved link at start-up, the page looks again this often.
const LINK_READ_RECHECK_MS = 500;

const STATE_LABELS = {
  connected: ["Live on Discord", "Live"],
  idle: ["Ready", "Ready"],
  needsPairing: ["Not linked", "Checking"],
  needsDiscordToken: ["Discord not connected", "Checking"],
  disabled: ["Presence off", "Off"],
  unavailable: ["Mobile setup", "Checking"],
};
const DEFAULT_STATE_LABELS = ["Connecting", "Checking"];
// The engine's plain sentence while no link is held; any other it sends then is a reason the
// link screen shows (the service could not be told of an unlink, which the engine keeps saying
// until a new link begins).
const PLAIN_NO_LINK = "Connect your Discord account to publish Rich Presence.";

// ---------------------------------------------------------------------------------------------
// Device token

// Where earlier versions of this page kept the device token, in the clear. The engine now keeps
// the link in the desktop keyring; an entry still found here is handed over once and removed.
const TOKEN_KEY = "orvalo.presence.device-token.v1";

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

// A token the engine has only just been given may still be reported as unpaired until the worker's
// next cycle (up to one sleep plus one Discord command). Until a status confirms the link, or this
// long has passed, an unpaired status is not taken as the link being lost.
const TOKEN_SETTLE_MS = 15000;

// Each time the page hands a token to the engine (or learns that the engine was just given one),
// the generation moves on. A status requested under an older generation says nothing about the new
// token, and an unpaired status is trusted only once the link has been confirmed or has had time
// to settle in the engine.
let tokenGeneration = 0;
let tokenInstalledAt = 0;
let tokenConfirmed = true;
// Whether the link shown now has been asked where it lasts.
let linkPlaceAsked = false;
// Whether the page last knew the device as linked; losing the link turns the audio off once.
let linkKnown = false;

function showLinkLostReason(sentence) {
  setText(ui["discord-connect-notice"], sentence);
  setHidden(ui["discord-connect-notice"], sentence === "");
}

function noteTokenInstall() {
  tokenGeneration += 1;
  tokenInstalledAt = Date.now();
  tokenConfirmed = false;
  linkKnown = true;
  // No status may come once the link has had time to settle (the engine announces changes only),
  // so the last one heard under this install is weighed again then.
  setTimeout(weighAfterSettling, TOKEN_SETTLE_MS);
}

function weighAfterSettling() {
  if (lastStatus && lastStatusGeneration === tokenGeneration) renderStatus(lastStatus, tokenGeneration);
}

// ---------------------------------------------------------------------------------------------
// Status rendering

let lastStatus = null;
// The token generation the last status was heard under; null when it carried no fresh word.
let lastStatusGeneration = null;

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
let lastProgressWidth = null;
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

function trackPosition(track) {
  const elapsed = track.playbackState === "playing" ? Math.max(0, Date.now() - numberOr0(track.sampledAtMs)) : 0;
  return Math.min(track.lengthMs, numberOr0(track.positionMs) + elapsed);
}

// The bar's value in whole seconds, so that a screen reader's copy changes once a second at most.
function setProgressValue(positionMs, lengthMs) {
  const bar = ui["progress-fill"].parentElement;
  setAttr(bar, "aria-valuemax", String(Math.max(0, Math.floor(lengthMs / 1000))));
  setAttr(bar, "aria-valuenow", String(Math.max(0, Math.floor(positionMs / 1000))));
  setAttr(bar, "aria-valuetext", SPOKEN.progress(formatClock(positionMs), formatClock(lengthMs)));
}

function renderProgress() {
  const track = currentTrack(lastStatus);
  if (!trackHasLength(track)) {
    setProgressWidth(0);
    setText(ui["elapsed-time"], "0:00");
    setText(ui["duration-time"], "0:00");
    setProgressValue(0, 0);
    return;
  }
  const length = track.lengthMs;
  const position = trackPosition(track);
  setProgressWidth(Math.max(0, position / length));
  setText(ui["elapsed-time"], formatClock(position));
  setText(ui["duration-time"], formatClock(length));
  setProgressValue(position, length);
}

let artworkFailedUrl = null;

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

function onArtworkError() {
  const artwork = ui.artwork;
  if (artwork.src === AVATAR_URL) return;
  artworkFailedUrl = artwork.src;
  artwork.src = AVATAR_URL;
}

function renderTrack(status) {
  const track = currentTrack(status);
  showMediaTrack(track);
  const transition = track && track.transition && typeof track.transition === "object" ? track.transition : null;

  toggleClass(ui["player-view"], "is-mixing", transition !== null);
  // A connecting status with a track is not live right now: through a short gap or an outage
  // Discord keeps showing the last track, and so does the player, dimmed, beside the sentence
  // that says why (the same holds while Discord itself cannot be reached).
  toggleClass(ui["player-view"], "is-held", status.state === "connecting" && track !== null);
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

// The track as the live region says it: who plays what, and where a paused track stands. A
// playing track's moving clock is left out, or the region would speak every second.
function spokenTrack(track) {
  const title = nonEmptyString(track.title) || TEXT.noTitle;
  let words = SPOKEN.track(title, nonEmptyString(track.author));
  if (track.playbackState === "paused") {
    words += trackHasLength(track)
      ? SPOKEN.pausedAt(SPOKEN.progress(formatClock(trackPosition(track)), formatClock(track.lengthMs)))
      : SPOKEN.paused;
  }
  return `${words}.`;
}

// `requestGeneration` is the token generation at the moment the status was asked for; null for a
// status that carries no fresh word from the engine.
function renderStatus(status, requestGeneration = null) {
  lastStatus = status;
  notePlayingTrack(currentTrack(status));
  lastStatusGeneration = requestGeneration;
  const state = typeof status.state === "string" ? status.state : String(status.state);
  const paired = status.paired === true;
  const enabled = status.enabled === true;

  // Without a link the way to make one stays on screen, whether presence is on or off.
  const linkScreen = state !== "unavailable" && (state === "needsDiscordToken" || !paired);
  setHidden(ui["presence-control"], state === "unavailable");
  setHidden(ui["player-view"], state === "unavailable" || linkScreen);
  setHidden(ui["discord-connect-view"], !linkScreen);
  // While the engine still reads the saved link (a keyring may be asking to be unlocked), the
  // status says so and no new sign-in is offered in its place.
  setHidden(ui["discord-connect-button"], state === "connecting" && !paired);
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

  const message = typeof status.message === "string" ? status.message : "";
  setText(ui["status-message"], message);
  if (linkScreen && state === "needsDiscordToken" && message !== "" && message !== PLAIN_NO_LINK) {
    showLinkLostReason(message);
  }
  // A Discord in a Flatpak or a Snap (or another client) is named, so the user can tell which one shows the track.
  setText(ui["status-message"].parentElement.querySelector("strong"), nonEmptyString(status.discordClient) || "Discord");
  const track = linkScreen || state === "unavailable" ? null : currentTrack(status);
  const spoken = [message === "" ? sidebarLabel : `${sidebarLabel}. ${message}`];
  if (track !== null) spoken.push(spokenTrack(track));
  setText(ui["status-announcer"], spoken.join(message === "" ? ". " : " "));

  renderTrack(status);
  renderProgress();

  // Each link the engine reports is asked where it lasts once: restored, saved or signed in.
  if (paired && !linkPlaceAsked) {
    linkPlaceAsked = true;
    void refreshLinkPlace();
  } else if (!paired) {
    linkPlaceAsked = false;
  }

  const fresh = requestGeneration !== null && requestGeneration === tokenGeneration;
  if (fresh && paired) {
    tokenConfirmed = true;
    linkKnown = true;
    showLinkLostReason("");
  }
  if (status.paired === false && linkKnown && fresh) {
    const settled = tokenConfirmed || Date.now() - tokenInstalledAt >= TOKEN_SETTLE_MS;
    if (settled) {
      // The engine has forgotten the link, so the page forgets the copy an earlier version left
      // (handing it back at the next start would bring back a link that is gone), the relay it
      // paid for stops, and the sentence that came with the loss (an expired link) stays on the
      // link screen after the status moves on.
      linkKnown = false;
      removeStoredToken();
      showLinkLostReason(message);
      setRelayEnabled(false);
      stopRelay();
    }
  }
}

// The page asks for the status once, at load; from then on the window tells it every change (and,
// while no engine answers, why). An unanswered question leaves that to the window.
async function refreshStatus() {
  const generation = tokenGeneration;
  let status;
  try {
    status = await invoke("presence_status");
  } catch {
    return;
  }
  if (status && typeof status === "object") renderStatus(status, generation);
}

// Asks the engine where the link lasts and says so in the link row; returns whether it lasts
// beyond this run (in the keyring or the private file). Unknown counts as not lasting.
async function refreshLinkPlace() {
  let place = null;
  try {
    place = await invoke("presence_link_place");
  } catch {
    place = null;
  }
  const kept = place && typeof place === "object" ? place.kept : null;
  const reason = nonEmptyString(place?.reason);
  if (kept === "file" && typeof place.folder === "string") {
    showLinkPlace((folder) => TEXT.linkedInFile(folder, reason), place.folder);
  } else if (kept === "session") {
    // A link file that could not be written names its folder inside the reason; that folder is
    // shortened like the file's own so the row keeps its lines.
    const at = reason ? reason.match(/^(.* in )(\/.+)(: [^:]+)$/) : null;
    if (at) showLinkPlace((folder) => TEXT.linkedThisRun(at[1] + folder + at[3]), at[2]);
    else showLinkPlace(TEXT.linkedThisRun(reason));
  } else {
    showLinkPlace(TEXT.linkedInKeyring);
  }
  return kept === "keyring" || kept === "file";
}

// Whether the engine already holds a link of its own: one it loaded from where it keeps links, or
// one a sign-in made before the page was up. Either is newer than a copy an earlier version left
// in the page. Unknown counts as no link.
// While the engine still reads the link it saved (a keyring may wait for its unlock prompt), it
// says "connecting" with no link held; the answer waits for the read to end, so that an old copy
// never replaces a newer link that is only being read.
async function engineHoldsLink() {
  for (;;) {
    let status;
    try {
      status = await invoke("presence_status");
    } catch {
      return false;
    }
    if (status === null || typeof status !== "object") return false;
    if (status.paired === true) return true;
    if (status.state !== "connecting") return false;
    await new Promise((resolve) => setTimeout(resolve, LINK_READ_RECHECK_MS));
  }
}

async function startInterface() {
  // A link saved by an earlier version moves to the engine, unless the engine holds a newer one.
  // The old copy goes only once the engine has kept the link beyond this run; an entry the engine
  // refuses, or one it no longer needs, is simply dropped.
  let token = storedToken();
  if (token !== null && (await engineHoldsLink())) {
    removeStoredToken();
    token = null;
  }
  if (token !== null) {
    noteTokenInstall();
    let accepted = false;
    try {
      await invoke("restore_presence_device", { deviceToken: token });
      noteTokenInstall();
      accepted = true;
    } catch {
      removeStoredToken();
    }
    if (accepted) {
      linkPlaceAsked = true;
      if (await refreshLinkPlace()) removeStoredToken();
    }
  }
  await refreshStatus();
}

// ---------------------------------------------------------------------------------------------
// Presence switch and unlink

let toggleInFlight = false;

async function onPresenceSwitchClick() {
  if (!lastStatus || toggleInFlight) return;
  toggleInFlight = true;
  setDisabled(ui["presence-switch"], true);
  const generation = tokenGeneration;
  try {
    const status = await invoke("set_presence_enabled", { enabled: lastStatus.enabled !== true });
    if (status && typeof status === "object") renderStatus(status, generation);
  } catch {
    // The engine announces the true state.
  } finally {
    toggleInFlight = false;
    setDisabled(ui["presence-switch"], lastStatus?.state === "unavailable");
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
    // The engine announces the true state.
  }
}

// ---------------------------------------------------------------------------------------------
// Discord sign-in

// An abandoned sign-in at Discord sends no result. Once the user is back in the window the
// Connect Discord button returns after this grace, and in any case after the give-up limit.
const SIGN_IN_RETURN_GRACE_MS = 5000;
const SIGN_IN_GIVE_UP_MS = 120000;

let signInWaiting = false;
let signInGraceTimer = null;
let signInGiveUpTimer = null;
// Completions the program announced and has not reported yet. A callback delivered twice runs two
// for one sign-in; the first to end may be the one that found the sign-in already taken, so the
// answer is given once the last has ended.
let completionsRunning = 0;
// Whether a completion linked the device since Connect Discord was last pressed: a failure of
// another completion of the same sign-in is then no answer of its own.
let signInLinked = false;
// The failure to show once every completion has ended, unless one linked the device.
let signInFailure = null;

function clearSignInTimers() {
  clearTimeout(signInGraceTimer);
  clearTimeout(signInGiveUpTimer);
  signInGraceTimer = null;
  signInGiveUpTimer = null;
}

function resetConnectButton() {
  signInWaiting = false;
  completionsRunning = 0;
  clearSignInTimers();
  const button = ui["discord-connect-button"];
  setDisabled(button, false);
  setText(button, TEXT.connectDiscord);
}

async function onConnectClick() {
  const button = ui["discord-connect-button"];
  if (button.disabled) return;
  clearSignInTimers();
  signInLinked = false;
  signInFailure = null;
  showLinkLostReason("");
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

// The program took the callback and is completing the sign-in (two exchanges, up to ~16 s): the
// button waits for the result, however the window's focus comes and goes meanwhile. The event says
// how many completions the delivery started; one when it does not say.
function onCallbackAccepted(payload) {
  const started = payload && typeof payload === "object" ? payload.completions : undefined;
  completionsRunning += Number.isSafeInteger(started) && started > 0 ? started : 1;
  clearSignInTimers();
  signInWaiting = false;
  setText(ui["discord-connect-error"], "");
  const button = ui["discord-connect-button"];
  setDisabled(button, true);
  setText(button, TEXT.waitingForDiscord);
  signInGiveUpTimer = setTimeout(answerSignIn, SIGN_IN_GIVE_UP_MS);
}

// Ends the wait with the sign-in's one answer: the link, if any completion made it, else the
// failure last reported. A link clears the line an earlier attempt left, so that it cannot come
// back with the link screen after a later unlink.
function answerSignIn() {
  resetConnectButton();
  setText(ui["discord-connect-error"], signInLinked ? "" : (signInFailure ?? ""));
  signInFailure = null;
}

function onOAuthResult(payload) {
  completionsRunning = Math.max(0, completionsRunning - 1);
  const result = payload && typeof payload === "object" ? payload : {};
  if (result.ok === true) {
    signInLinked = true;
    // The new link is newer than any copy an earlier version left in the page.
    removeStoredToken();
    // The engine has installed the new token and keeps it itself; the page only notes the change.
    if (nonEmptyString(result.deviceToken) !== null) noteTokenInstall();
    // One question, so that the first status drawn after the link is one asked for under it.
    refreshStatus();
  } else if (!signInLinked) {
    signInFailure = nonEmptyString(result.error) || TEXT.signInFailed;
  }
  if (completionsRunning === 0) answerSignIn();
}

// ---------------------------------------------------------------------------------------------
// Status changes

// The window passes on every status the engine announces (and, while no engine answers, its own
// with the reason), so the page redraws when something changed and is otherwise left alone.
function onStatusChanged(status) {
  if (status && typeof status === "object") renderStatus(status, tokenGeneration);
}

// ---------------------------------------------------------------------------------------------
// Minimized or hidden window

// Nobody sees a minimized or hidden window, so its page stops redrawing the clock and catches up
// at once when it is shown again. Status changes still arrive and are drawn meanwhile: a lost link
// is what stops the audio relay.
let progressTimer = null;

function startTicking() {
  if (progressTimer === null) progressTimer = setInterval(renderProgress, PROGRESS_INTERVAL_MS);
}

function stopTicking() {
  clearInterval(progressTimer);
  progressTimer = null;
}

function onVisibilityChange() {
  if (document.visibilityState === "visible") {
    renderProgress();
    startTicking();
    onWindowReturned();
  } else {
    stopTicking();
    onWindowLeft();
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up

function mount() {
  mountView();
  mountCard();
  mountPrivate();

  ui["presence-switch"].addEventListener("click", onPresenceSwitchClick);
  ui["unlink-button"].addEventListener("click", onUnlinkClick);
  ui["discord-connect-button"].addEventListener("click", onConnectClick);
  ui["audio-relay-switch"].addEventListener("click", onRelaySwitchClick);
  // In this order: events sent before the page listened arrive as it subscribes, and a held
  // acceptance must come before its result.
  listen("discord-callback-accepted", onCallbackAccepted);
  listen("discord-oauth-result", onOAuthResult);
  listen("presence-status-changed", onStatusChanged);
  ui.artwork.addEventListener("error", onArtworkError);
  mountSettings();
  mountMedia();
  window.addEventListener("focus", onWindowReturned);
  window.addEventListener("blur", onWindowLeft);
  document.addEventListener("visibilitychange", onVisibilityChange);

  startInterface();
  if (document.visibilityState === "visible") startTicking();
}

mount();
