// Cost of the page's high-quality audio path per relay frame: the real page (ui/) in Debian's
// chromium with a fake native bridge, the audio switch turned on, and 10 000 frames of 20 ms
// (48 kHz stereo, 16-bit) handed to the page's socket message handler as fast as it takes them.
// The socket is a stand-in object, so only the page's own work is timed: decoding each frame and
// scheduling it on the AudioContext. The context's clock is made to advance 20 ms per frame, as
// it would in real time, so every frame is scheduled rather than dropped by the queue limit.
// Prints one JSON line: the median over batches of the time per frame, in milliseconds.
//
//   node tools/bench/relay_frames.mjs [FRAMES]

import { launchBrowser, openPage, startServer, status } from "../../tests/page/harness.mjs";

const FRAMES = Number(process.argv[2] ?? 10000);
const BATCH = 100;

// Runs in the page before its module: a WebSocket that connects nowhere and lets the benchmark
// deliver messages, and an AudioContext clock the benchmark can set.
function installRelayStandIns() {
  window.__sockets = [];
  class BenchSocket extends EventTarget {
    constructor(url) {
      super();
      this.url = url;
      this.binaryType = "blob";
      this.readyState = 0;
      window.__sockets.push(this);
      setTimeout(() => {
        this.readyState = 1;
        this.dispatchEvent(new Event("open"));
      }, 0);
    }
    send() {}
    close() {
      this.readyState = 3;
    }
  }
  window.WebSocket = BenchSocket;
  window.__scheduled = 0;
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (...args) {
    window.__scheduled += 1;
    return start.apply(this, args);
  };
  const real = Object.getOwnPropertyDescriptor(BaseAudioContext.prototype, "currentTime");
  Object.defineProperty(BaseAudioContext.prototype, "currentTime", {
    configurable: true,
    get() {
      return typeof window.__benchClock === "number" ? window.__benchClock : real.get.call(this);
    },
  });
}

const server = await startServer();
const browser = await launchBrowser();
let exitCode = 0;
try {
  const { page, errors } = await openPage(browser, server, {
    status: status(),
    replies: { get_audio_ticket: { ok: { socketUrl: "wss://relay.invalid/relay?ticket=bench" } } },
    init: installRelayStandIns,
  });
  await page.click("#audio-relay-switch");
  await page.waitForFunction(() => window.__sockets.length > 0 && window.__sockets.at(-1).readyState === 1, null, {
    timeout: 10000,
  });
  const result = await page.evaluate(
    ({ frames, batch }) => {
      const socket = window.__sockets.at(-1);
      // A 20 ms frame: kind 3, empty A and B fields, 960 stereo samples.
      const sampleCount = 960 * 2;
      const payloads = [];
      for (let variant = 0; variant < 8; variant += 1) {
        const bytes = new Uint8Array(12 + sampleCount * 2);
        bytes[0] = 3;
        const view = new DataView(bytes.buffer);
        for (let i = 0; i < sampleCount; i += 1) {
          view.setInt16(12 + 2 * i, Math.round(12000 * Math.sin((i + variant * 97) / 23)), true);
        }
        payloads.push(bytes.buffer);
      }
      const perFrameMs = [];
      let clock = 0;
      const scheduledBefore = window.__scheduled;
      for (let done = 0; done < frames; done += batch) {
        const start = performance.now();
        for (let i = 0; i < batch; i += 1) {
          window.__benchClock = clock;
          clock += 0.02;
          socket.dispatchEvent(new MessageEvent("message", { data: payloads[(done + i) % payloads.length] }));
        }
        perFrameMs.push((performance.now() - start) / batch);
      }
      delete window.__benchClock;
      perFrameMs.sort((a, b) => a - b);
      return {
        frames,
        scheduled: window.__scheduled - scheduledBefore,
        medianMs: perFrameMs[Math.floor(perFrameMs.length / 2)],
        p95Ms: perFrameMs[Math.min(perFrameMs.length - 1, Math.round(0.95 * (perFrameMs.length - 1)))],
      };
    },
    { frames: FRAMES, batch: BATCH },
  );
  if (result.scheduled !== FRAMES) throw new Error(`only ${result.scheduled} of ${FRAMES} frames were scheduled`);
  if (errors.length > 0) throw new Error(`the page reported errors: ${errors.join("; ")}`);
  console.log(JSON.stringify(result));
} catch (error) {
  console.error(`relay frame benchmark failed: ${error && error.message ? error.message : error}`);
  exitCode = 1;
} finally {
  await browser.close();
  await server.close();
}
process.exit(exitCode);
