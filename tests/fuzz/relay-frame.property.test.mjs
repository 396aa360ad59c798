// Property test of the page's relay frame decoder: many seeded random frames, mostly shaped like
// real ones and then cut, bent or replaced by noise, are decoded by the page's own
// decodeRelayFrame (imported from its module) and by a reference decoder written here from the
// frame layout; the results must agree.

import { test } from "node:test";
import assert from "node:assert/strict";
import { decodeRelayFrame as decode } from "../../ui/relay.js";

// Kind (3 = PCM), one byte the player ignores, length-prefixed fields A and B, 8 skipped bytes,
// then signed 16-bit little-endian samples to the end: at most a second of 48 kHz stereo.
const MOST_SAMPLES = 48000 * 2;

function referenceDecode(bytes) {
  const length = bytes.length;
  if (length < 3) return null;
  const a = bytes[2];
  if (3 + a >= length) return null;
  const b = bytes[3 + a];
  const start = 12 + a + b;
  if (bytes[0] !== 3 || start > length) return null;
  if ((length - start) % 2 === 1) return null;
  if ((length - start) / 2 > MOST_SAMPLES) return null;
  const samples = [];
  for (let i = start; i < length; i += 2) {
    const unsigned = bytes[i] + 256 * bytes[i + 1];
    samples.push(unsigned >= 32768 ? unsigned - 65536 : unsigned);
  }
  return samples;
}

// mulberry32: small, seedable, good enough to spread cases.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function makeFrame(next) {
  const int = (n) => Math.floor(next() * n);
  const bytesOf = (n) => Array.from({ length: n }, () => int(256));
  if (next() < 0.15) return bytesOf(int(40)); // noise
  const a = next() < 0.1 ? 255 - int(4) : int(12);
  const b = next() < 0.1 ? 255 - int(4) : int(12);
  const kind = next() < 0.8 ? 3 : int(256);
  const sampleBytes = next() < 0.7 ? 2 * int(40) : int(80);
  let frame = [kind, int(256), a, ...bytesOf(a), b, ...bytesOf(b), ...bytesOf(8), ...bytesOf(sampleBytes)];
  const bend = next();
  if (bend < 0.15) frame = frame.slice(0, int(frame.length + 1)); // cut short
  else if (bend < 0.3) frame[int(frame.length)] = int(256); // one byte changed
  else if (bend < 0.35) frame.push(...bytesOf(1 + int(3))); // a little extra
  return frame;
}

// The page receives a view of a message's buffer; place the bytes at a random offset inside a
// larger buffer so that the decoder must respect the view's own start and length.
function asView(frame, next) {
  const before = Math.floor(next() * 5);
  const after = Math.floor(next() * 5);
  const buffer = new ArrayBuffer(before + frame.length + after);
  const all = new Uint8Array(buffer);
  all.fill(0xee);
  all.set(frame, before);
  return new Uint8Array(buffer, before, frame.length);
}

function hex(frame) {
  return frame.map((x) => x.toString(16).padStart(2, "0")).join("");
}

function decodeToArray(decode, view) {
  const out = decode(view);
  return out == null ? null : Array.from(out);
}

test("the page decoder agrees with the reference on the frame layout's edge cases", () => {
  const samplesFrom12 = [3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0x7f, 0x00, 0x80];
  const table = [
    { name: "two bytes", frame: [3, 0] },
    { name: "kind 4", frame: [4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0] },
    { name: "field A past the end", frame: [3, 0, 5, 1, 2] },
    { name: "field B past the end", frame: [3, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0] },
    { name: "odd sample bytes", frame: [3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3] },
    { name: "samples from byte 12", frame: samplesFrom12, want: [32767, -32768] },
    { name: "header only", frame: [3, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], want: [] },
    { name: "six sample bytes", frame: [3, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3, 0], want: [1, 2, 3] },
    { name: "one second", frame: [3, ...new Array(11 + 2 * MOST_SAMPLES).fill(0)], want: new Array(MOST_SAMPLES).fill(0) },
    { name: "more than a second", frame: [3, ...new Array(11 + 2 * MOST_SAMPLES + 2).fill(0)] },
  ];
  for (const { name, frame, want } of table) {
    const got = decodeToArray(decode, Uint8Array.from(frame));
    assert.deepEqual(got, referenceDecode(frame), `${name}: ${hex(frame)}`);
    if (want) assert.deepEqual(got, want, name);
    else assert.equal(got, null, name);
  }
});

test("the page decoder agrees with the reference on 20000 seeded random frames", () => {
  const next = random(0x0f2a1c3d);
  let decoded = 0;
  for (let i = 0; i < 20000; i += 1) {
    const frame = makeFrame(next);
    const expected = referenceDecode(frame);
    const got = decodeToArray(decode, asView(frame, next));
    assert.deepEqual(got, expected, `case ${i}, frame ${hex(frame)}`);
    if (expected) decoded += 1;
  }
  // The generator must reach both sides of the decision, or the comparison proves little.
  assert.ok(decoded > 2000 && decoded < 18000, `decoded ${decoded} of 20000`);
});
