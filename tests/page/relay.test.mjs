// The high-quality audio player against a real relay: a TLS WebSocket server on loopback with a
// throwaway certificate made here, and an audio context whose clock the test controls.

import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import https from "node:https";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { WebSocketServer } from "ws";
import { pageSuite, status, setReply, tempDir } from "./harness.mjs";

const T0 = Date.UTC(2031, 5, 1, 8, 0, 0);
const T = { timeout: 60000 };
const IDLE = "Lossless Orvalo mix over a secure relay";
const STREAMING = "Streaming Orvalo's real mix";
const INTERRUPTED = "Audio connection interrupted. Reconnecting\u2026";

const suite = pageSuite();
let relay;

async function startRelay() {
  const dir = tempDir("orvalo-relay-");
  execFileSync(
    "openssl",
    [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
      "-keyout", path.join(dir, "key.pem"), "-out", path.join(dir, "cert.pem"), "-days", "1",
      "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
    ],
    { stdio: "ignore" },
  );
  const tls = https.createServer({ key: fs.readFileSync(path.join(dir, "key.pem")), cert: fs.readFileSync(path.join(dir, "cert.pem")) });
  fs.rmSync(dir, { recursive: true, force: true });
  const wss = new WebSocketServer({ server: tls });
  const state = { sockets: [], closed: 0, received: 0, onConnection: null };
  wss.on("connection", (ws, req) => {
    state.sockets.push(ws);
    ws.requestPath = req.url;
    ws.on("message", () => state.sockets.includes(ws) && (state.received += 1));
    // Sockets of earlier tests may still report their close; only this test's count.
    ws.on("close", () => state.sockets.includes(ws) && (state.closed += 1));
    state.onConnection?.(ws);
  });
  await new Promise((resolve) => tls.listen(0, "127.0.0.1", resolve));
  const { port } = tls.address();
  return {
    state,
    url: (ticket) => `wss://127.0.0.1:${port}/relay?ticket=${ticket}`,
    reset() {
      for (const ws of state.sockets) ws.terminate();
      state.sockets = [];
      state.closed = 0;
      state.received = 0;
      state.onConnection = null;
    },
    close: () =>
      new Promise((resolve) => {
        for (const ws of wss.clients) ws.terminate();
        wss.close(() => {
          tls.closeAllConnections?.();
          tls.close(() => resolve());
        });
      }),
  };
}

before(async () => {
  relay = await startRelay();
}, { timeout: 60000 });

after(async () => {
  await relay?.close();
}, { timeout: 60000 });

// Observes the page's audio without changing how it plays: the context's clock can be pinned,
// every scheduled buffer is recorded, and handled socket messages and decoded frames (each read
// through one DataView) are counted.
function observeAudio() {
  const audio = { clock: null, starts: [], contexts: 0, closed: 0, rates: [], messages: 0, decoded: 0 };
  window.__audio = audio;
  const RealView = window.DataView;
  window.DataView = class extends RealView {
    constructor(...args) {
      super(...args);
      audio.decoded += 1;
    }
  };
  const Real = window.AudioContext;
  window.AudioContext = class extends Real {
    constructor(options) {
      super(options);
      audio.contexts += 1;
      audio.rates.push(this.sampleRate);
    }
    get currentTime() {
      return audio.clock ?? super.currentTime;
    }
    close() {
      audio.closed += 1;
      return super.close();
    }
  };
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when, ...rest) {
    const b = this.buffer;
    audio.starts.push({
      when,
      frames: b.length,
      channels: b.numberOfChannels,
      rate: b.sampleRate,
      left: Array.from(b.getChannelData(0).slice(0, 4)),
      right: Array.from(b.getChannelData(1).slice(0, 4)),
    });
    return start.call(this, when, ...rest);
  };
  const add = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function (type, listener, ...rest) {
    if (type !== "message") return add.call(this, type, listener, ...rest);
    return add.call(this, type, (event) => {
      listener(event);
      audio.messages += 1;
    }, ...rest);
  };
}

function withPlayer(options, fn) {
  relay.reset();
  return suite.withPage({ status: status({ state: "idle" }), ignoreHTTPSErrors: true, init: observeAudio, ...options }, fn);
}

async function until(fn, what) {
  for (let i = 0; i < 500; i += 1) {
    if (await fn()) return;
    await sleep(20);
  }
  assert.fail(`timed out waiting for ${what}`);
}

const message = (page) => page.$eval("#audio-relay-message", (n) => n.textContent);
const audio = (page) => page.evaluate(() => window.__audio);
const ticketCalls = (page) => page.evaluate(() => window.__fake.calls.filter((c) => c.command === "get_audio_ticket").map((c) => c.at));
const ticket = (name) => ({ ok: { socketUrl: relay.url(name), expiresAt: "2031-06-01T08:05:00Z" } });

// Frame: kind, byte 1, field A, field B, the fixed 8 bytes, then the sample bytes as given.
function frame({ kind = 3, a = [], b = [], samples = [], sampleBytes = null } = {}) {
  const body = sampleBytes ?? Buffer.from(new Int16Array(samples).buffer);
  return Buffer.concat([Buffer.from([kind, 0x11, a.length, ...a, b.length, ...b]), Buffer.alloc(8, 0xee), body]);
}

async function streaming(page) {
  await page.click("#audio-relay-switch");
  await until(async () => relay.state.sockets.length === 1 && (await message(page)) === STREAMING, "the stream");
  return relay.state.sockets[0];
}

describe("frames", () => {
  test("malformed frames are dropped silently and the connection stays open", T, async () => {
    await withPlayer({ replies: { get_audio_ticket: ticket("frames") } }, async ({ page }) => {
      const ws = await streaming(page);
      assert.equal(ws.requestPath, "/relay?ticket=frames");
      const messages = [
        Buffer.from([3, 0]), // too short
        frame({ kind: 4, samples: [1, 2, 3, 4] }), // not audio
        Buffer.from([3, 0, 5, 1, 2]), // field A runs past the end
        Buffer.concat([Buffer.from([3, 0, 0, 40]), Buffer.alloc(12)]), // field B runs past the end
        frame({ sampleBytes: Buffer.from([1, 2, 3, 4, 5]) }), // odd number of sample bytes
        frame({ samples: [] }), // no samples: nothing to play
        frame({ samples: [16384, -32768, 32767, -16384] }), // A = 0, B = 0: samples from byte 12
        frame({ a: [9, 9], b: [8, 8, 8], samples: [1000, -1000, 555] }), // 6 bytes: one stereo frame
      ];
      for (const m of messages) ws.send(m);
      ws.send("a text message is ignored");
      await until(async () => (await audio(page)).messages === messages.length + 1, "all messages");
      const seen = await audio(page);
      assert.deepEqual(seen.rates, [48000]);
      assert.deepEqual(
        seen.starts.map(({ frames, channels, rate, left, right }) => ({ frames, channels, rate, left, right })),
        [
          { frames: 2, channels: 2, rate: 48000, left: [0.5, 32767 / 32768], right: [-1, -0.5] },
          { frames: 1, channels: 2, rate: 48000, left: [1000 / 32768], right: [-1000 / 32768] },
        ],
      );
      assert.equal(await message(page), STREAMING);
      assert.equal(relay.state.closed, 0);
      assert.equal(relay.state.received, 0, "the player never sends");
    });
  });

  test("frames are queued 0.08 s ahead, back to back, and at most 0.3 s ahead", T, async () => {
    await withPlayer({ replies: { get_audio_ticket: ticket("schedule") } }, async ({ page }) => {
      const ws = await streaming(page);
      const tenth = frame({ samples: new Array(4800 * 2).fill(100) }); // 0.1 s
      const sendAt = async (clock, count) => {
        const before = (await audio(page)).messages;
        await page.evaluate((c) => (window.__audio.clock = c), clock);
        for (let i = 0; i < count; i += 1) ws.send(tenth);
        await until(async () => (await audio(page)).messages === before + count, "the burst");
      };
      await sendAt(10, 5); // three fit, two are dropped
      await sendAt(10.2, 1); // the queue drained a little
      await sendAt(20, 1); // after a gap playback restarts just ahead of now
      const starts = (await audio(page)).starts.map((s) => s.when);
      const expected = [10.08, 10.18, 10.28, 10.38, 20.08];
      assert.equal(starts.length, expected.length, JSON.stringify(starts));
      starts.forEach((when, i) => assert.ok(Math.abs(when - expected[i]) < 1e-9, `${when} vs ${expected[i]}`));
    });
  });
  test("a frame is decoded only while the queue has room, and only up to a second of audio", T, async () => {
    await withPlayer({ replies: { get_audio_ticket: ticket("bounds") } }, async ({ page }) => {
      const ws = await streaming(page);
      const second = 48000;
      const send = async (clock, frames) => {
        const before = (await audio(page)).messages;
        await page.evaluate((c) => (window.__audio.clock = c), clock);
        for (const f of frames) ws.send(f);
        await until(async () => (await audio(page)).messages === before + frames.length, "the frames");
      };
      const tenth = frame({ samples: new Array(4800 * 2).fill(100) });
      await send(10, [tenth, tenth, tenth]); // 0.3 s queued: the queue is full
      await send(10, [tenth, tenth]);
      assert.equal((await audio(page)).decoded, 3, "frames that find the queue full are not decoded");

      // Later the queue is empty: one second plays whole, anything longer is no frame at all.
      await send(20, [frame({ samples: new Array(second * 2 + 2).fill(7) })]);
      await send(30, [frame({ samples: new Array(second * 2).fill(7) })]);
      const seen = await audio(page);
      assert.equal(seen.decoded, 4);
      assert.deepEqual(seen.starts.map((s) => s.frames), [4800, 4800, 4800, second]);
      assert.ok(Math.abs(seen.starts[3].when - 30.08) < 1e-9);
      assert.equal(relay.state.closed, 0, "the connection stays open");
    });
  });
});

describe("connection", () => {
  test("failed tickets retry after 1, 2, 4, 8, then 15 s; an open resets the wait", T, async () => {
    const noSession = { err: "Join a Orvalo session to stream audio." };
    await withPlayer({ clock: T0, replies: { get_audio_ticket: noSession } }, async ({ page }) => {
      await page.click("#audio-relay-switch");
      await page.clock.runFor(0);
      assert.equal(await message(page), "Join a Orvalo session to stream audio. Retrying\u2026");
      await page.clock.runFor(1000 + 2000 + 4000 + 8000 + 15000 + 15000);
      const at = await ticketCalls(page);
      const waits = at.slice(1).map((t, i) => t - at[i]);
      assert.deepEqual(waits, [1000, 2000, 4000, 8000, 15000, 15000]);

      // A non-sentence error gets the general text.
      await setReply(page, "get_audio_ticket", { err: { code: 500 } });
      await page.clock.runFor(15000);
      assert.equal(await message(page), "Could not start high-quality audio. Retrying\u2026");

      // The next attempt opens a socket; when the relay drops it the wait is back at 1 s.
      await setReply(page, "get_audio_ticket", ticket("after-failures"));
      await page.clock.runFor(15000);
      await until(async () => (await message(page)) === STREAMING, "the stream");
      relay.state.sockets[0].close();
      await until(async () => (await message(page)) === INTERRUPTED, "the interruption");
      const before = (await ticketCalls(page)).length;
      await page.clock.runFor(999);
      assert.equal((await ticketCalls(page)).length, before);
      await page.clock.runFor(1);
      assert.equal((await ticketCalls(page)).length, before + 1, "every attempt asks for a fresh ticket");
      await until(async () => relay.state.sockets.length === 2, "the reconnect");
    });
  });

  test("a socket that cannot connect reports the interruption and retries", T, async () => {
    const refused = { ok: { socketUrl: "wss://127.0.0.1:1/relay", expiresAt: "2031-06-01T08:05:00Z" } };
    await withPlayer({ clock: T0, replies: { get_audio_ticket: refused } }, async ({ page }) => {
      await page.click("#audio-relay-switch");
      await until(async () => (await message(page)) === INTERRUPTED, "the interruption");
      await page.clock.runFor(1000);
      assert.equal((await ticketCalls(page)).length, 2);
    });
  });

  test("switching off during the ticket request discards the ticket", T, async () => {
    await withPlayer({ clock: T0, replies: { get_audio_ticket: "hold" } }, async ({ page }) => {
      await page.click("#audio-relay-switch");
      assert.equal(await message(page), "Connecting\u2026");
      await page.click("#audio-relay-switch");
      assert.equal(await message(page), IDLE);
      await page.evaluate((t) => window.__fake.settle("get_audio_ticket", t), ticket("late"));
      await page.clock.runFor(20000);
      assert.equal((await audio(page)).contexts, 0);
      assert.equal(await message(page), IDLE);
      assert.equal((await ticketCalls(page)).length, 1);
      // Switching on again ends the window with a stream of its own: a socket opened with the late
      // ticket would have reached the relay before it.
      await setReply(page, "get_audio_ticket", ticket("again"));
      await page.click("#audio-relay-switch");
      await until(async () => (await message(page)) === STREAMING, "the stream after switching on again");
      assert.deepEqual(relay.state.sockets.map((ws) => ws.requestPath), ["/relay?ticket=again"]);
      assert.equal((await ticketCalls(page)).length, 2);
    });
  });

  test("a ticket for an earlier switch-on is dropped when the switch went off and on again", T, async () => {
    await withPlayer({ clock: T0, replies: { get_audio_ticket: "hold" } }, async ({ page }) => {
      await page.click("#audio-relay-switch");
      await page.click("#audio-relay-switch");
      await page.click("#audio-relay-switch");
      await page.evaluate((t) => window.__fake.settle("get_audio_ticket", t), ticket("stale"));
      await page.evaluate((t) => window.__fake.settle("get_audio_ticket", t), ticket("current"));
      await until(async () => (await message(page)) === STREAMING, "the stream");
      // A later stream ends the window: a socket opened with the stale ticket would have reached
      // the relay before it.
      await page.click("#audio-relay-switch");
      await setReply(page, "get_audio_ticket", ticket("later"));
      await page.click("#audio-relay-switch");
      await until(
        async () => relay.state.sockets.length >= 2 && (await message(page)) === STREAMING,
        "the later stream",
      );
      assert.deepEqual(relay.state.sockets.map((ws) => ws.requestPath), ["/relay?ticket=current", "/relay?ticket=later"]);
    });
  });

  test("switching off while streaming closes quietly and restores the idle text", T, async () => {
    await withPlayer({ clock: T0, replies: { get_audio_ticket: ticket("stop") } }, async ({ page }) => {
      await streaming(page);
      await page.click("#audio-relay-switch");
      assert.equal(await message(page), IDLE);
      await until(async () => relay.state.closed === 1, "the close");
      await page.clock.runFor(30000);
      assert.equal(await message(page), IDLE);
      assert.equal((await ticketCalls(page)).length, 1);
      const seen = await audio(page);
      assert.equal(seen.contexts, 1);
      assert.equal(seen.closed, 1);
      const relaySwitch = await page.$eval("#audio-relay-switch", (n) => [n.classList.contains("is-on"), n.getAttribute("aria-checked")]);
      assert.deepEqual(relaySwitch, [false, "false"]);
      // Switching on again ends the window: one more ticket and one more socket, for that stream
      // only (a reconnection while off would have come before them).
      await page.click("#audio-relay-switch");
      await until(
        async () => relay.state.sockets.length >= 2 && (await message(page)) === STREAMING,
        "the stream after switching on again",
      );
      assert.equal((await ticketCalls(page)).length, 2);
      assert.equal(relay.state.sockets.length, 2);
    });
  });
});
