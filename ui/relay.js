// High-quality audio: the relay frame decoder and the player behind the audio switch. A ticket
// from the engine names a WebSocket; each binary message is one frame of PCM that is queued on an
// AudioContext a little ahead of its clock.

import { invoke } from "./bridge.js";
import { TEXT, ui, setText, setAttr, toggleClass } from "./view.js";

const RELAY_SAMPLE_RATE = 48000;
const RELAY_CHANNELS = 2;
const RELAY_FRAME_KIND_PCM = 3;
const RELAY_LEAD_S = 0.08;
const RELAY_QUEUE_LIMIT_S = 0.3;
// No frame carries more than a second of audio: a larger one is no frame of a live relay, and
// decoding it would cost memory and time out of all proportion to what the queue can hold.
const RELAY_MAX_FRAME_SAMPLES = RELAY_SAMPLE_RATE * RELAY_CHANNELS;
const RELAY_MAX_BACKOFF_MS = 15000;

let relayEnabled = false;
let relaySocket = null;
let audioContext = null;
let nextStartTime = 0;
let retryCount = 0;
let reconnectTimer = null;
// Bumped whenever the relay stops or a new attempt begins, so an attempt whose ticket or audio
// resume arrives late can tell that it has been superseded.
let relayAttempt = 0;

// Kind (3 = PCM), one byte the player ignores, length-prefixed fields A and B, 8 skipped bytes,
// then signed 16-bit little-endian samples to the end, at most a second of them. Anything else is
// null.
export function decodeRelayFrame(bytes) {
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
  if (count > RELAY_MAX_FRAME_SAMPLES) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, length);
  const samples = new Int16Array(count);
  for (let i = 0; i < count; i += 1) samples[i] = view.getInt16(start + 2 * i, true);
  return samples;
}

export function setRelayEnabled(on) {
  relayEnabled = on;
  const relaySwitch = ui["audio-relay-switch"];
  toggleClass(relaySwitch, "is-on", on);
  setAttr(relaySwitch, "aria-checked", on ? "true" : "false");
}

export function relayIsOn() {
  return relayEnabled;
}

export function onRelaySwitchClick() {
  const on = !relayEnabled;
  setRelayEnabled(on);
  if (on) startRelay();
  else stopRelay();
}

// A frame that arrives while the queue is full is dropped before it is decoded, so a relay that
// sends faster than the audio plays costs no more than the frames that are played.
function playRelayFrame(bytes) {
  if (!audioContext) return;
  const now = audioContext.currentTime;
  if (nextStartTime > now + RELAY_QUEUE_LIMIT_S) return;
  const samples = decodeRelayFrame(bytes);
  if (samples) scheduleRelayAudio(samples, now);
}

function scheduleRelayAudio(samples, now) {
  const frames = Math.floor(samples.length / RELAY_CHANNELS);
  if (frames === 0) return;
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
    playRelayFrame(new Uint8Array(event.data));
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

export function stopRelay() {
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
