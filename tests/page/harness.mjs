// Shared fixtures for the page tests: a tiny static server for ui/ (with the window's content
// security policy), Debian's chromium driven by playwright-core, and a fake native bridge that the
// tests steer from the outside.

import { before, after } from "node:test";
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const uiDir = path.join(repoRoot, "ui");
export const TOKEN_KEY = "orvalo.presence.device-token.v1";

// The window's own policy, from the file its build reads.
export const CSP = fs.readFileSync(path.join(repoRoot, "src/shell/content-security-policy.txt"), "utf8").trim();

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

// Serves ui/ plus `extra` routes ({ "/path": { status, type, body } }) on 127.0.0.1, port 0.
// `hits` counts the requests per path.
export async function startServer(extra = {}) {
  const hits = new Map();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    hits.set(url.pathname, (hits.get(url.pathname) ?? 0) + 1);
    const headers = { "Content-Security-Policy": CSP, "Cache-Control": "no-store" };
    const route = extra[url.pathname];
    if (route) {
      res.writeHead(route.status ?? 200, { ...headers, "Content-Type": route.type ?? "text/html; charset=utf-8" });
      res.end(route.body ?? "");
      return;
    }
    const file = path.normalize(path.join(uiDir, url.pathname === "/" ? "index.html" : url.pathname));
    if (!file.startsWith(uiDir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, headers);
      res.end();
      return;
    }
    res.writeHead(200, { ...headers, "Content-Type": MIME[path.extname(file)] ?? "application/octet-stream" });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    hits,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

export async function launchBrowser() {
  // Playwright gives every launch a fresh temporary profile directory.
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-sync",
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
}

export function artifactDir(name) {
  const dir = path.join(repoRoot, "build", "artifacts", "page", name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Runs in the page before any of its scripts. Replies per command are
//   { ok: value } | { err: value } | "hold" (the call waits until the test settles it).
function installFakeBridge(setup) {
  const fake = {
    calls: [],
    replies: setup.replies,
    held: [],
    listeners: {},
    emit(event, payload) {
      for (const handler of this.listeners[event] ?? []) handler(structuredClone(payload));
    },
    settle(command, reply) {
      const index = this.held.findIndex((h) => h.command === command);
      if (index < 0) throw new Error(`no held call of ${command}`);
      const [held] = this.held.splice(index, 1);
      if ("ok" in reply) held.resolve(structuredClone(reply.ok));
      else held.reject(reply.err);
    },
    count(command) {
      return this.calls.filter((c) => c.command === command).length;
    },
  };
  window.__fake = fake;
  window.__ORVALO_BRIDGE__ = {
    invoke(command, args) {
      fake.calls.push({ command, args: structuredClone(args ?? null), at: Date.now() });
      const reply = fake.replies[command];
      return new Promise((resolve, reject) => {
        if (reply === "hold") fake.held.push({ command, resolve, reject });
        else if (reply && "ok" in reply) resolve(structuredClone(reply.ok));
        else if (reply && "err" in reply) reject(reply.err);
        else reject(`unexpected command ${command}`);
      });
    },
    listen(event, handler) {
      (fake.listeners[event] ??= []).push(handler);
    },
  };
  if (setup.token !== undefined) {
    // Only on the first document of the context: later reloads keep what the page stored.
    if (!sessionStorage.getItem("__seeded")) {
      sessionStorage.setItem("__seeded", "1");
      if (setup.token === null) localStorage.removeItem(setup.tokenKey);
      else localStorage.setItem(setup.tokenKey, setup.token);
    }
  }
}

export const INITIAL_STATUS = {
  state: "needsDiscordToken",
  message: "Connect your Discord account to publish Rich Presence.",
  enabled: true,
  platform: "Linux",
  paired: false,
  nowPlaying: null,
};

export function track(overrides = {}) {
  return {
    title: "Night Drive",
    author: "Lumen Park",
    albumName: "Afterglow",
    uri: "https://orvalo.example/track/1",
    artworkUrl: null,
    explicit: false,
    lengthMs: 5000,
    positionMs: 1000,
    playbackState: "playing",
    sampledAtMs: 0,
    transition: null,
    ...overrides,
  };
}

export function status(overrides = {}) {
  return {
    state: "connected",
    message: "This track is live on your Discord profile.",
    enabled: true,
    platform: "Linux",
    paired: true,
    nowPlaying: null,
    ...overrides,
  };
}

// Opens the page with a fake bridge. Options: status (what presence_status answers), replies
// (more command replies), token (stored device token; null for none), clock (epoch ms to install a
// controllable clock at), context options (viewport, isMobile, reducedMotion, ignoreHTTPSErrors), path,
// init (extra init script function), initArg.
export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 700, height: 470 },
    isMobile: options.isMobile ?? false,
    reducedMotion: options.reducedMotion ?? "no-preference",
    ignoreHTTPSErrors: options.ignoreHTTPSErrors ?? false,
  });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  const replies = {
    presence_status: { ok: options.status ?? INITIAL_STATUS },
    restore_presence_device: { ok: status({ state: "connecting", message: "Checking what Orvalo is playing." }) },
    presence_link_place: { ok: { kept: "keyring" } },
    ...(options.replies ?? {}),
  };
  // A paused clock at a fixed future moment: time moves only when a test runs it forward.
  if (options.clock !== undefined) await page.clock.pauseAt(options.clock);
  await page.addInitScript(installFakeBridge, { replies, token: options.token ?? null, tokenKey: TOKEN_KEY });
  if (options.init) await page.addInitScript(options.init, options.initArg);
  await page.goto(server.origin + (options.path ?? "/index.html"));
  return { context, page, errors };
}

// One page server (ui/ plus `routes`, as startServer takes them) and one browser for a whole test
// file, started before its first test and closed after its last. `artifacts` names the folder its
// screenshots go to (suite.artifacts). suite.withPage(options, fn) opens a page as openPage does,
// runs `runFor` ms of its paused clock when asked (so the first answers land), hands the opened page
// to fn and closes it however fn ends.
export function pageSuite({ routes = {}, artifacts = null } = {}) {
  const suite = {
    server: null,
    browser: null,
    artifacts: null,
    async withPage({ runFor, ...options }, fn) {
      const opened = await openPage(suite.browser, suite.server, options);
      try {
        if (runFor !== undefined) await opened.page.clock.runFor(runFor);
        return await fn(opened);
      } finally {
        await opened.context.close();
      }
    },
  };
  before(async () => {
    suite.server = await startServer(routes);
    suite.browser = await launchBrowser();
    if (artifacts !== null) {
      suite.artifacts = artifactDir(artifacts);
      console.log(`# screenshots in ${suite.artifacts}`);
    }
  }, { timeout: 60000 });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  }, { timeout: 60000 });
  return suite;
}

// Announces `s` as the window does when the engine's status changes (and answers a later
// question with it), then lets half a second of the page's paused clock run.
export async function show(page, s) {
  await setReply(page, "presence_status", { ok: s });
  await page.evaluate((status) => window.__fake.emit("presence-status-changed", status), s);
  await page.clock.runFor(500);
}

export function setReply(page, command, reply) {
  return page.evaluate(([c, r]) => (window.__fake.replies[c] = r), [command, reply]);
}

export function calls(page, command) {
  return page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.command === c), command);
}

export function storedToken(page) {
  return page.evaluate((key) => localStorage.getItem(key), TOKEN_KEY);
}

export function text(page, selector) {
  return page.locator(selector).textContent();
}

export function isHidden(page, selector) {
  return page.$eval(selector, (node) => node.hidden);
}

// Reads pixels ("#rrggbb") of a screenshot by drawing it on a canvas in a blank page of the same browser.
export async function pixels(page, points) {
  const shot = await page.screenshot();
  const reader = await page.context().newPage();
  try {
    return await reader.evaluate(
      async ([data, pts]) => {
        const img = new Image();
        img.src = `data:image/png;base64,${data}`;
        await img.decode();
        const canvas = document.createElement("canvas");
        canvas.width = img.width;
        canvas.height = img.height;
        const ctx = canvas.getContext("2d");
        ctx.drawImage(img, 0, 0);
        return pts.map(([x, y]) => {
          const [r, g, b] = ctx.getImageData(x, y, 1, 1).data;
          return "#" + [r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("");
        });
      },
      [shot.toString("base64"), points],
    );
  } finally {
    await reader.close();
  }
}

// Whether the window shows each element whole: drawn, wholly inside the viewport, and for the
// elements listed as sentences not cut; plus whether the content pane has to scroll. Every entry
// reads "ok" or what is wrong with it.
export function fit(page, ids, sentences) {
  return page.evaluate(
    ([ids, sentences]) => {
      const out = {};
      for (const id of ids) {
        const n = document.querySelector(id);
        const r = n.getBoundingClientRect();
        const drawn = n.offsetParent !== null && r.width > 0 && r.height > 0;
        const inside = r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
        const whole = !sentences.includes(id) || (n.scrollWidth <= n.clientWidth && getComputedStyle(n).whiteSpace !== "nowrap");
        out[id] = drawn && inside && whole ? "ok" : `drawn ${drawn}, inside ${inside}, whole ${whole}: ${JSON.stringify(r)}`;
      }
      const content = document.querySelector(".content");
      out.scrolls = content.scrollHeight > content.clientHeight;
      return out;
    },
    [ids, sentences],
  );
}

// What `fit` answers when everything fits.
export const allFit = (ids) => ({ ...Object.fromEntries(ids.map((id) => [id, "ok"])), scrolls: false });

// Waits for a condition evaluated in the page (real timers only).
export function waitFor(page, fn, arg, timeout = 5000) {
  return page.waitForFunction(fn, arg, { timeout, polling: 20 });
}
