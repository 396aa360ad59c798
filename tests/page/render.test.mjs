// Start-up and status rendering: the DOM tree, the mount errors, the stored-token restore, the
// state table, visibility, the track area and the progress clock.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import {
  pageSuite,
  show,
  status,
  track,
  setReply,
  calls,
  storedToken,
  text,
  isHidden,
  INITIAL_STATUS,
} from "./harness.mjs";

const T0 = Date.UTC(2031, 2, 14, 12, 0, 0);
const TOKEN = "a".repeat(20) + "B-_9".repeat(6);
const T = { timeout: 30000 };
// What the window says while the engine it lost starts again.
const ENGINE_STOPPED = "The presence engine stopped unexpectedly. Starting it again\u2026";

const suite = pageSuite({
  routes: {
    "/no-app.html": {
      body: '<!doctype html><html lang="en"><head><script type="module" src="./main.js"></script></head><body></body></html>',
    },
  },
});
const withPage = suite.withPage;

describe("start-up", () => {
  // Every refusal of the window's content security policy, from before the page's first script.
  const recordRefusals = () => {
    window.__refused = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__refused.push(`${e.violatedDirective} ${e.blockedURI}`));
  };

  test("builds the interface into #app with the initial texts and every section hidden", T, async () => {
    await withPage({ clock: T0, replies: { presence_status: "hold" }, init: recordRefusals }, async ({ page, errors }) => {
      assert.deepEqual(errors, []);
      assert.deepEqual(await page.evaluate(() => window.__refused), [], "the window's policy refuses nothing the page loads");
      // What a screen reader names the page (the window test finds the document by it over AT-SPI).
      const cdp = await page.context().newCDPSession(page);
      const { nodes } = await cdp.send("Accessibility.getFullAXTree");
      const root = nodes.find((n) => n.role?.value === "RootWebArea");
      assert.equal(root?.name?.value, "Orvalo Presence");
      assert.equal(await page.getAttribute("html", "lang"), "en");
      assert.equal(await page.getAttribute('meta[name="theme-color"]', "content"), "#09090b");
      assert.equal(await page.locator("main#app > div.window").count(), 1);
      assert.equal(await text(page, "#sidebar-label"), "Starting");
      assert.equal(await page.getAttribute("#sidebar-dot", "class"), "connection-dot");
      assert.equal(await text(page, "#toolbar-subtitle"), "Discord Rich Presence");
      for (const id of ["#presence-control", "#player-view", "#discord-connect-view", "#mobile-view"]) {
        assert.equal(await isHidden(page, id), true, id);
      }
      const tree = await page.evaluate(() => ({
        nav: document.querySelector("nav").getAttribute("aria-label"),
        navItem: document.querySelector("nav button").className,
        navCurrent: document.querySelector("nav button").getAttribute("aria-current"),
        navText: document.querySelector("nav button").textContent,
        brand: document.querySelector(".sidebar-brand").textContent,
        brandAlt: document.querySelector(".sidebar-brand img").getAttribute("alt"),
        presenceSwitch: ["role", "aria-checked", "aria-label", "type"].map((a) =>
          document.querySelector("#presence-switch").getAttribute(a),
        ),
        relaySwitch: ["role", "aria-checked", "aria-label"].map((a) =>
          document.querySelector("#audio-relay-switch").getAttribute(a),
        ),
        title: document.querySelector("#track-title").textContent,
        author: document.querySelector("#track-author").textContent,
        artworkAlt: document.querySelector("#artwork").getAttribute("alt"),
        artwork: document.querySelector("#artwork").src,
        rows: document.querySelectorAll("#player-view .settings-group > .settings-row").length,
        separators: document.querySelectorAll("#player-view .settings-group > .settings-separator").length,
        settingsLabel: document.querySelector(".settings-group").getAttribute("aria-label"),
        relayMessage: document.querySelector("#audio-relay-message").textContent,
        connect: document.querySelector("#discord-connect-button").textContent,
        connectText: document.querySelector("#discord-connect-view p").textContent,
        errorRole: document.querySelector("#discord-connect-error").getAttribute("role"),
        mobile: document.querySelector("#mobile-view").textContent,
        label: document.querySelector(".presence-label").textContent,
      }));
      assert.deepEqual(tree, {
        nav: "App sections",
        navItem: "nav-item is-active",
        navCurrent: "page",
        navText: "Now Playing",
        brand: "OrvaloPresence",
        brandAlt: "",
        presenceSwitch: ["switch", "true", "Discord presence", "button"],
        relaySwitch: ["switch", "false", "High-quality audio"],
        title: "Waiting for music",
        author: "Join a Orvalo session",
        artworkAlt: "Current album artwork",
        artwork: `${suite.server.origin}/orvalo-avatar.png`,
        rows: 3,
        separators: 2,
        settingsLabel: "Presence status",
        relayMessage: "Lossless Orvalo mix over a secure relay",
        connect: "Connect Discord",
        connectText:
          "Orvalo uses Discord OAuth to link this device to your account. No pairing code is needed; your current Orvalo voice session is followed automatically.",
        errorRole: "alert",
        mobile: "Not available on this deviceThis platform does not support Discord Rich Presence yet.",
        label: "LISTENING TO ORVALO",
      });
    });
  });

  test("without #app the page throws the mount error and never polls", T, async () => {
    await withPage({ clock: T0, path: "/no-app.html" }, async ({ page, errors }) => {
      await page.clock.runFor(2000);
      assert.deepEqual(errors, ["Orvalo Presence could not mount its interface."]);
      assert.equal((await calls(page)).length, 0);
    });
  });

  test("a missing element throws its own error and starts nothing", T, async () => {
    const hideArtwork = () => {
      const original = Document.prototype.getElementById;
      Document.prototype.getElementById = function (id) {
        return id === "artwork" ? null : original.call(this, id);
      };
    };
    await withPage({ clock: T0, init: hideArtwork }, async ({ page, errors }) => {
      await page.clock.runFor(2000);
      assert.deepEqual(errors, ["Orvalo Presence is missing #artwork."]);
      assert.equal((await calls(page)).length, 0);
    });
  });

  test("a token stored by an earlier version is handed over once, when the engine holds no link, and removed", T, async () => {
    await withPage({ clock: T0, token: TOKEN }, async ({ page }) => {
      const [asked, first, second, third] = await calls(page);
      assert.equal(asked.command, "presence_status", "first asked whether the engine holds a link");
      assert.equal(first.command, "restore_presence_device");
      assert.ok(first.args.deviceToken === TOKEN, "the stored token is handed to the engine");
      assert.equal(second.command, "presence_link_place", "asked where the link lasts before the copy goes");
      assert.equal(third.command, "presence_status");
      assert.equal(await storedToken(page), null, "the clear copy is gone once handed over");

      await page.reload();
      await page.clock.runFor(1000);
      assert.equal((await calls(page, "restore_presence_device")).length, 0, "a later start restores nothing");
      assert.equal(await storedToken(page), null);
    });
  });

  test("a failed restore removes the stored token", T, async () => {
    const replies = { restore_presence_device: { err: "The saved Orvalo account link is invalid." } };
    await withPage({ clock: T0, token: TOKEN, replies }, async ({ page }) => {
      await page.clock.runFor(500);
      assert.equal(await storedToken(page), null);
      assert.equal(await text(page, "#discord-connect-error"), "");
    });
  });

  test("no stored token means no restore; the status is asked once, then only told", T, async () => {
    await withPage({ clock: T0 }, async ({ page }) => {
      await page.clock.runFor(2000);
      const all = await calls(page);
      assert.equal(all.filter((c) => c.command === "restore_presence_device").length, 0);
      assert.equal(all.filter((c) => c.command === "presence_status").length, 1);
      await show(page, status({ state: "connected", nowPlaying: track({ sampledAtMs: T0 }) }));
      await page.clock.runFor(10000);
      assert.equal(await text(page, "#sidebar-label"), "Live on Discord");
      assert.equal((await calls(page, "presence_status")).length, 1, "told, never asked again");
    });
  });
});

describe("status rendering", () => {
  const rows = [
    // state, sidebar label, status value
    ["connected", "Live on Discord", "Live"],
    ["idle", "Ready", "Ready"],
    ["needsPairing", "Not linked", "Checking"],
    ["needsDiscordToken", "Discord not connected", "Checking"],
    ["disabled", "Presence off", "Off"],
    ["unavailable", "Mobile setup", "Checking"],
    ["connecting", "Connecting", "Checking"],
    ["somethingNew", "Connecting", "Checking"],
  ];

  test("every state sets the sidebar label, the status value and the state classes", T, async () => {
    await withPage({ clock: T0 }, async ({ page }) => {
      for (const [state, label, value] of rows) {
        await show(page, status({ state, message: `Message for ${state}` }));
        const seen = await page.evaluate(() => ({
          label: document.querySelector("#sidebar-label").textContent,
          value: document.querySelector("#status-value").textContent,
          dot: document.querySelector("#sidebar-dot").getAttribute("class"),
          valueClass: document.querySelector("#status-value").getAttribute("class"),
          message: document.querySelector("#status-message").textContent,
        }));
        assert.deepEqual(
          seen,
          {
            label,
            value,
            dot: `connection-dot is-${state}`,
            valueClass: `status-value is-${state}`,
            message: `Message for ${state}`,
          },
          state,
        );
      }
    });
  });

  test("the Discord row names the Discord it reached unless it is the plain one", T, async () => {
    await withPage({ clock: T0 }, async ({ page }) => {
      const rowTitle = () => page.evaluate(() => document.querySelector("#status-message").parentElement.querySelector("strong").textContent);
      for (const [discordClient, title] of [
        ["Discord (Flatpak)", "Discord (Flatpak)"],
        ["Vesktop (Flatpak)", "Vesktop (Flatpak)"],
        [undefined, "Discord"],
        ["", "Discord"],
        [42, "Discord"],
      ]) {
        await show(page, status({ state: "connected", discordClient }));
        assert.equal(await rowTitle(), title, String(discordClient));
      }
    });
  });

  test("visibility follows the state and the link", T, async () => {
    const cases = [
      // state, paired, control, player, connect, mobile (true = shown)
      ["connected", true, true, true, false, false],
      ["idle", true, true, true, false, false],
      ["disabled", true, true, true, false, false],
      ["somethingNew", true, true, true, false, false],
      // Without a link the way to make one stays on screen, with presence on or off.
      ["disabled", false, true, false, true, false],
      ["connecting", false, true, false, true, false],
      ["somethingNew", false, true, false, true, false],
      ["needsDiscordToken", false, true, false, true, false],
      ["needsDiscordToken", true, true, false, true, false],
      ["unavailable", true, false, false, false, true],
    ];
    await withPage({ clock: T0 }, async ({ page }) => {
      for (const [state, paired, ...expected] of cases) {
        await show(page, status({ state, paired }));
        const shown = await page.evaluate(() =>
          ["#presence-control", "#player-view", "#discord-connect-view", "#mobile-view"].map(
            (id) => !document.querySelector(id).hidden && getComputedStyle(document.querySelector(id)).display !== "none",
          ),
        );
        assert.deepEqual(shown, expected, `${state} paired=${paired}`);
      }
    });
  });

  test("the presence switch, its message and the subtitle", T, async () => {
    const cases = [
      // status, switch on, disabled, control message
      [{ state: "connected", enabled: true }, true, false, "Show Orvalo on your Discord profile"],
      [{ state: "disabled", enabled: false }, false, false, "Presence is off"],
      [{ state: "needsDiscordToken", enabled: true, paired: false }, true, false, "Connect Discord to publish your current track"],
      [{ state: "needsDiscordToken", enabled: false, paired: false }, false, false, "Connect Discord to publish your current track"],
      [{ state: "unavailable", enabled: true }, true, true, "Show Orvalo on your Discord profile"],
    ];
    await withPage({ clock: T0 }, async ({ page }) => {
      for (const [overrides, on, disabled, message] of cases) {
        await show(page, status({ ...overrides, platform: "Linux" }));
        const seen = await page.evaluate(() => {
          const s = document.querySelector("#presence-switch");
          return {
            on: s.classList.contains("is-on"),
            checked: s.getAttribute("aria-checked"),
            disabled: s.disabled,
            message: document.querySelector("#presence-control-message").textContent,
          };
        });
        assert.deepEqual(seen, { on, checked: String(on), disabled, message }, JSON.stringify(overrides));
      }
      assert.equal(await text(page, "#toolbar-subtitle"), "Linux \u00b7 Discord Rich Presence");
    });
  });

  test("an unanswered first question shows nothing until the window tells; its word while the engine restarts is drawn", T, async () => {
    await withPage({ clock: T0, replies: { presence_status: { err: "gone" } } }, async ({ page }) => {
      await page.clock.runFor(1000);
      assert.equal(await text(page, "#sidebar-label"), "Starting");
      assert.equal(await isHidden(page, "#player-view"), true);

      await show(page, status({ state: "connected", nowPlaying: track({ sampledAtMs: T0 }) }));
      // What the window says while the engine it lost starts again: the last link and track.
      await show(page, status({ state: "connecting", message: ENGINE_STOPPED, nowPlaying: track({ sampledAtMs: T0 }) }));
      assert.equal(await text(page, "#sidebar-label"), "Connecting");
      assert.equal(await text(page, "#status-message"), ENGINE_STOPPED);
      assert.equal(await page.getAttribute("#sidebar-dot", "class"), "connection-dot is-connecting");
      assert.equal(await text(page, "#track-title"), "Night Drive");
    });
  });
});

describe("track area", () => {
  const trackArea = (page) =>
    page.evaluate(() => ({
      title: document.querySelector("#track-title").textContent,
      author: document.querySelector("#track-author").textContent,
      alt: document.querySelector("#artwork").alt,
      src: document.querySelector("#artwork").src,
      explicit: document.querySelector("#explicit-badge").hidden,
      pause: document.querySelector("#pause-badge").hidden,
      transition: document.querySelector("#transition-state").hidden,
      label: document.querySelector("#transition-state").textContent,
      progress: document.querySelector("#progress-block").hidden,
      elapsed: document.querySelector("#elapsed-time").textContent,
      duration: document.querySelector("#duration-time").textContent,
      mixing: document.querySelector("#player-view").classList.contains("is-mixing"),
    }));

  test("no track shows the waiting texts, the avatar and no badges", T, async () => {
    await withPage({ clock: T0 }, async ({ page }) => {
      await show(page, status({ state: "connected", nowPlaying: track({ explicit: true, playbackState: "paused" }) }));
      await show(page, status({ state: "idle", nowPlaying: null }));
      const { label, ...seen } = await trackArea(page);
      assert.deepEqual(seen, {
        title: "Waiting for music",
        author: "Join a Orvalo session",
        alt: "Orvalo",
        src: `${suite.server.origin}/orvalo-avatar.png`,
        explicit: true,
        pause: true,
        transition: true,
        progress: true,
        elapsed: "0:00",
        duration: "0:00",
        mixing: false,
      });
    });
  });

  test("a track shows its texts, badges, transition and alt text", T, async () => {
    await withPage({ clock: T0 }, async ({ page }) => {
      const nowPlaying = track({
        title: "Glass Harbour",
        author: "Mira Vale, Ossian",
        explicit: true,
        playbackState: "paused",
        transition: { label: "Blending into Tidal Lines" },
      });
      await show(page, status({ state: "connected", message: "Mixing live on your Discord profile.", nowPlaying }));
      const { src, elapsed, duration, ...seen } = await trackArea(page);
      assert.deepEqual(seen, {
        title: "Glass Harbour",
        author: "Mira Vale, Ossian",
        alt: "Glass Harbour album artwork",
        explicit: false,
        pause: false,
        transition: false,
        label: "Blending into Tidal Lines",
        mixing: true,
        progress: false,
      });

      await show(page, status({ nowPlaying: track({ title: "", author: "", playbackState: "playing" }) }));
      assert.equal(await text(page, "#track-title"), "Waiting for music");
      assert.equal(await text(page, "#track-author"), "Join a Orvalo session");
      assert.equal(await isHidden(page, "#pause-badge"), true);
      assert.equal(await isHidden(page, "#transition-state"), true);
      assert.equal(await page.$eval("#player-view", (n) => n.classList.contains("is-mixing")), false);
    });
  });
});

describe("progress", () => {
  const fill = (page) => page.$eval("#progress-fill", (n) => n.style.width);
  const clocks = (page) => Promise.all([text(page, "#elapsed-time"), text(page, "#duration-time")]);
  const bar = (page) => page.getByRole("progressbar", { name: "Track progress" }).getAttribute("aria-valuetext");

  test("a playing track advances from its sample; paused stays; future samples count as now", T, async () => {
    const cases = [
      // track overrides (sampled relative to the moment of drawing), elapsed, duration, width
      [{ positionMs: 1000, lengthMs: 5000, playbackState: "playing", sampledAgo: 2000 }, "0:03", "0:05", "60%"],
      [{ positionMs: 1000, lengthMs: 5000, playbackState: "paused", sampledAgo: 2000 }, "0:01", "0:05", "20%"],
      [{ positionMs: 1000, lengthMs: 5000, playbackState: "stopped", sampledAgo: 2000 }, "0:01", "0:05", "20%"],
      [{ positionMs: 1000, lengthMs: 5000, playbackState: "playing", sampledAgo: -60000 }, "0:01", "0:05", "20%"],
      [{ positionMs: 4000, lengthMs: 5000, playbackState: "playing", sampledAgo: 9000 }, "0:05", "0:05", "100%"],
      [{ positionMs: 9000, lengthMs: 5000, playbackState: "paused", sampledAgo: 0 }, "0:05", "0:05", "100%"],
      [{ positionMs: 3605000, lengthMs: 7210000, playbackState: "paused", sampledAgo: 0 }, "60:05", "120:10", "50%"],
    ];
    await withPage({ clock: T0 }, async ({ page }) => {
      for (const [{ sampledAgo, ...overrides }, elapsed, duration, width] of cases) {
        // The poll lands 500 ms from now; the sample is placed relative to that moment.
        const drawnAt = (await page.evaluate(() => Date.now())) + 500;
        await show(page, status({ nowPlaying: track({ ...overrides, sampledAtMs: drawnAt - sampledAgo }) }));
        assert.deepEqual(await clocks(page), [elapsed, duration], JSON.stringify(overrides));
        assert.equal(await fill(page), width, JSON.stringify(overrides));
        assert.equal(await isHidden(page, "#progress-block"), false);
        // A screen reader reads the same place as one phrase.
        assert.equal(await bar(page), `${elapsed} of ${duration}`, JSON.stringify(overrides));
      }
    });
  });

  test("the bar moves every 250 ms between polls", T, async () => {
    await withPage({ clock: T0 }, async ({ page }) => {
      const drawnAt = (await page.evaluate(() => Date.now())) + 500;
      await show(page, status({ nowPlaying: track({ positionMs: 0, lengthMs: 10000, sampledAtMs: drawnAt }) }));
      // Keep every later poll on the same sample so only the local clock moves the bar.
      assert.equal(await fill(page), "0%");
      await page.clock.runFor(250);
      assert.equal(await fill(page), "2.5%");
      await page.clock.runFor(1750);
      assert.equal(await fill(page), "20%");
      assert.deepEqual(await clocks(page), ["0:02", "0:10"]);
      const value = await page.$eval('[role="progressbar"]', (n) => [n.getAttribute("aria-valuenow"), n.getAttribute("aria-valuemax")]);
      assert.deepEqual(value, ["2", "10"], "whole seconds");
    });
  });

  test("one-pixel advances are drawn at once; larger moves glide", T, async () => {
    const glide = (page) =>
      page.$eval("#progress-fill", (n) => getComputedStyle(n).transitionDuration);
    const devicePixels = (page) =>
      page.$eval("#progress-fill", (n) =>
        Math.round(n.getBoundingClientRect().width * window.devicePixelRatio),
      );
    await withPage({ clock: T0 }, async ({ page }) => {
      const drawnAt = (await page.evaluate(() => Date.now())) + 500;
      // Ten minutes: the bar's end reaches the next device pixel every second or so.
      const playing = track({ positionMs: 60000, lengthMs: 600000, sampledAtMs: drawnAt });
      await show(page, status({ nowPlaying: playing }));
      assert.equal(await glide(page), "0.25s", "the first position glides in");
      await page.waitForTimeout(300); // the glide runs on real time
      await page.clock.runFor(500);
      const before = await devicePixels(page);
      let steps = 0;
      for (let i = 0; i < 40 && steps < 2; i += 1) {
        const width = await fill(page);
        await page.clock.runFor(250);
        if ((await fill(page)) !== width) {
          steps += 1;
          assert.equal(await glide(page), "0s", "a one-pixel advance");
        }
      }
      assert.equal(steps, 2);
      assert.equal((await devicePixels(page)) - before, 2);
      // A seek moves the bar far: that move glides again.
      const seekAt = (await page.evaluate(() => Date.now())) + 500;
      await show(page, status({ nowPlaying: { ...playing, positionMs: 300000, sampledAtMs: seekAt } }));
      assert.equal(await fill(page), "50%");
      assert.equal(await glide(page), "0.25s");
    });
  });

  test("no track, no length or a zero length hides the block with the bar at 0%", T, async () => {
    await withPage({ clock: T0 }, async ({ page }) => {
      for (const lengthMs of [0, null, undefined]) {
        await show(page, status({ nowPlaying: track({ positionMs: 3000, sampledAtMs: T0 }) }));
        assert.equal(await isHidden(page, "#progress-block"), false);
        const nowPlaying = track({ positionMs: 3000, sampledAtMs: T0 });
        if (lengthMs === undefined) delete nowPlaying.lengthMs;
        else nowPlaying.lengthMs = lengthMs;
        await show(page, status({ nowPlaying }));
        assert.equal(await isHidden(page, "#progress-block"), true, String(lengthMs));
        assert.equal(await fill(page), "0%");
        assert.deepEqual(await clocks(page), ["0:00", "0:00"]);
      }
      await show(page, status({ nowPlaying: null }));
      assert.equal(await isHidden(page, "#progress-block"), true);
      assert.equal(await fill(page), "0%");
    });
  });

  test("clock text: minutes keep counting past 59, negatives show 0:00", T, async () => {
    // The clock is reached through the rendered durations.
    const cases = [
      [0, "0:00"],
      [999, "0:00"],
      [1000, "0:01"],
      [59999, "0:59"],
      [60000, "1:00"],
      [3605000, "60:05"],
      [-5000, "0:00"],
    ];
    await withPage({ clock: T0 }, async ({ page }) => {
      for (const [ms, expected] of cases) {
        // A negative position of a paused one-hour track is drawn as the elapsed time.
        await show(page, status({ nowPlaying: track({ positionMs: ms, lengthMs: 7200000, playbackState: "paused" }) }));
        assert.equal(await text(page, "#elapsed-time"), expected, String(ms));
      }
    });
  });
});

describe("the track Discord still shows", () => {
  const HOLDING = "Orvalo is changing tracks. Holding the current presence.";
  const UNREACHABLE = "Orvalo is temporarily unreachable. Your last presence is being held.";
  const NO_DISCORD = "Open the Discord desktop app. Orvalo will connect automatically.";
  const seen = (page) =>
    page.evaluate(() => ({
      title: document.querySelector("#track-title").textContent,
      held: document.querySelector("#player-view").classList.contains("is-held"),
      opacity: getComputedStyle(document.querySelector(".player-row")).opacity,
      message: document.querySelector("#status-message").textContent,
    }));

  test("a gap or an outage keeps the track, dimmed, beside its sentence; a cleared activity drops it", T, async () => {
    const cases = [
      // status, title, held
      [status({ state: "connected", nowPlaying: track() }), "Night Drive", false],
      [status({ state: "connecting", message: HOLDING, nowPlaying: track() }), "Night Drive", true],
      [status({ state: "connecting", message: UNREACHABLE, nowPlaying: track() }), "Night Drive", true],
      [status({ state: "connecting", message: NO_DISCORD, nowPlaying: track() }), "Night Drive", true],
      [status({ state: "connecting", message: UNREACHABLE, nowPlaying: null }), "Waiting for music", false],
      [status({ state: "idle", message: "Linked. Join a Orvalo session to publish a track." }), "Waiting for music", false],
      [status({ state: "connected", nowPlaying: track({ title: "Glass Harbour" }) }), "Glass Harbour", false],
      [status({ state: "disabled", enabled: false, message: "Discord presence is off." }), "Waiting for music", false],
    ];
    await withPage({ clock: T0 }, async ({ page }) => {
      for (const [s, title, held] of cases) {
        await show(page, s);
        assert.deepEqual(
          await seen(page),
          { title, held, opacity: held ? "0.55" : "1", message: s.message },
          `${s.state}: ${s.message}`,
        );
      }
    });
  });

  test("while the engine starts again, the last track stays, dimmed", T, async () => {
    await withPage({ clock: T0, status: status({ state: "connected", nowPlaying: track() }) }, async ({ page }) => {
      await page.clock.runFor(500);
      await show(page, status({ state: "connecting", message: ENGINE_STOPPED, nowPlaying: track() }));
      assert.deepEqual(await seen(page), {
        title: "Night Drive",
        held: true,
        opacity: "0.55",
        message: ENGINE_STOPPED,
      });
    });
  });
});

describe("link screen", () => {
  const EXPIRED = "This account link expired. Connect Discord again.";
  const CONNECT = "Connect your Discord account to publish Rich Presence.";
  const linked = status({ state: "connected", nowPlaying: track() });
  const expired = status({ state: "needsDiscordToken", message: EXPIRED, paired: false });
  const noToken = status({ state: "needsDiscordToken", message: CONNECT, paired: false });
  const offUnlinked = status({ state: "disabled", enabled: false, message: "Discord presence is off.", paired: false });
  const NOT_TOLD = "Unlinked on this computer, but Orvalo could not be reached to end the link there.";
  const notTold = status({ state: "needsDiscordToken", message: NOT_TOLD, paired: false });
  const notice = (page) =>
    page.evaluate(() => {
      const n = document.querySelector("#discord-connect-notice");
      return {
        screen: !document.querySelector("#discord-connect-view").hidden,
        shown: !n.hidden && n.getBoundingClientRect().height > 0,
        text: n.textContent,
      };
    });

  test("an expired link is explained on the link screen until the user connects again", T, async () => {
    const cases = [
      // name, statuses in turn ("unlink" clicks Unlink), the notice left on the link screen,
      // the unlink's answer
      ["expiry, then the usual no-link status", [linked, expired, noToken, noToken], EXPIRED],
      ["expiry, then presence switched off", [linked, expired, offUnlinked], EXPIRED],
      ["unlinked by the user", [linked, "unlink", noToken], null],
      ["unlinked, the service not told (the engine keeps saying so)", [linked, "unlink", notTold, notTold], NOT_TOLD, notTold],
      ["never linked", [noToken, noToken], null],
    ];
    for (const [name, steps, expected, unlinked = noToken] of cases) {
      const replies = { unlink_presence: { ok: unlinked }, start_discord_oauth: { ok: null } };
      await withPage({ clock: T0, status: steps[0], replies }, async ({ page }) => {
        for (const step of steps) {
          if (step === "unlink") await page.click("#unlink-button");
          else await show(page, step);
        }
        const shown = expected !== null;
        assert.deepEqual(await notice(page), { screen: true, shown, text: expected ?? "" }, name);
        // Connecting again is where the explanation has done its job.
        await page.click("#discord-connect-button");
        assert.deepEqual(await notice(page), { screen: true, shown: false, text: "" }, `${name}, after Connect`);
        // A sign-in started also ends the engine's word about the unlink.
        await show(page, steps.at(-1) === "unlink" || steps.at(-1) === notTold ? noToken : steps.at(-1));
        assert.equal((await notice(page)).shown, false, `${name}, a later poll`);
      });
    }
  });

  test("a link that comes back takes the explanation away", T, async () => {
    await withPage({ clock: T0, status: linked, replies: { unlink_presence: { ok: noToken } } }, async ({ page }) => {
      for (const s of [linked, expired, noToken]) await show(page, s);
      assert.equal((await notice(page)).shown, true);
      await show(page, linked);
      assert.deepEqual(await notice(page), { screen: false, shown: false, text: "" });
      await page.click("#unlink-button");
      await setReply(page, "presence_status", { ok: noToken });
      await page.clock.runFor(500);
      assert.deepEqual(await notice(page), { screen: true, shown: false, text: "" });
    });
  });

  test("while the saved link is read, the status says so and no new sign-in is offered", T, async () => {
    const sentences = [
      "Reading the saved Orvalo account link. Unlock your keyring if your desktop asks.",
      // The link is in a keyring that stays locked: it is read again once unlocked.
      "The saved link is in your locked keyring. Unlock it to go on.",
    ];
    for (const sentence of sentences) {
      const reading = status({ state: "connecting", message: sentence, paired: false });
      await withPage({ clock: T0, status: reading }, async ({ page }) => {
        await page.clock.runFor(500);
        assert.equal(await text(page, "#status-message"), sentence);
        assert.equal((await notice(page)).screen, true);
        assert.equal(await page.locator("#discord-connect-button").isVisible(), false);
        // Nothing was saved: the invitation comes back.
        await show(page, noToken);
        assert.equal(await page.locator("#discord-connect-button").isVisible(), true);
        assert.equal((await notice(page)).shown, false);
      });
    }
  });

  test("with presence off and no link, Connect Discord is on screen and starts the sign-in", T, async () => {
    await withPage({ clock: T0, status: offUnlinked, replies: { start_discord_oauth: { ok: null } } }, async ({ page }) => {
      await page.clock.runFor(500);
      assert.equal(await text(page, "#presence-control-message"), "Presence is off");
      assert.equal(await page.locator("#discord-connect-button").isVisible(), true);
      await page.click("#discord-connect-button");
      assert.equal((await calls(page, "start_discord_oauth")).length, 1);
      assert.equal(await text(page, "#discord-connect-button"), "Waiting for Discord\u2026");
    });
  });
});

describe("announcements", () => {
  test("the connection state and the status sentence are announced politely, once per change", T, async () => {
    const cases = [
      // status, what is announced
      [status({ state: "connected" }), "Live on Discord. This track is live on your Discord profile."],
      [
        status({ state: "connecting", message: "Orvalo is temporarily unreachable. Your last presence is being held." }),
        "Connecting. Orvalo is temporarily unreachable. Your last presence is being held.",
      ],
      [
        status({ state: "needsDiscordToken", paired: false, message: "This account link expired. Connect Discord again." }),
        "Discord not connected. This account link expired. Connect Discord again.",
      ],
      [status({ state: "disabled", enabled: false, message: "Discord presence is off." }), "Presence off. Discord presence is off."],
      [status({ state: "idle", message: "" }), "Ready"],
      // The track goes with the sentence; a paused one says where it stands.
      [
        status({ state: "connected", nowPlaying: track({ playbackState: "paused", positionMs: 61000, lengthMs: 200000 }) }),
        "Live on Discord. This track is live on your Discord profile. Night Drive by Lumen Park, paused at 1:01 of 3:20.",
      ],
      [status({ state: "idle", message: "", nowPlaying: track({ author: "", playbackState: "paused", lengthMs: 0 }) }), "Ready. Night Drive, paused."],
      // A track the link screen does not show is not read out.
      [
        status({ state: "needsDiscordToken", paired: false, message: "Connect your Discord account to publish Rich Presence.", nowPlaying: track() }),
        "Discord not connected. Connect your Discord account to publish Rich Presence.",
      ],
      // Last: a playing track, whose moving clock must not be announced as it moves.
      [status({ state: "idle", message: "", nowPlaying: track({ lengthMs: 200000, sampledAtMs: T0 }) }), "Ready. Night Drive by Lumen Park."],
    ];
    await withPage({ clock: T0 }, async ({ page }) => {
      const region = page.getByRole("status");
      assert.deepEqual(
        await region.evaluate((n) => [n.getAttribute("aria-live"), n.getAttribute("aria-atomic"), n.id]),
        ["polite", "true", "status-announcer"],
      );
      // Kept out of sight: the same words are on screen in the sidebar and the Discord row.
      const box = await region.boundingBox();
      assert.ok(box.width <= 1 && box.height <= 1, JSON.stringify(box));
      await page.evaluate(() => {
        window.__announced = 0;
        new MutationObserver(() => (window.__announced += 1)).observe(document.querySelector("#status-announcer"), {
          childList: true,
          characterData: true,
          subtree: true,
        });
      });
      for (const [s, announced] of cases) {
        await show(page, s);
        assert.equal(await region.textContent(), announced, s.state);
      }
      const changes = await page.evaluate(() => window.__announced);
      // The same status polled again is not announced again.
      await page.clock.runFor(2000);
      assert.equal(await page.evaluate(() => window.__announced), changes);
    });
  });
});

test("the initial engine status shows the connect screen only", T, async () => {
  await withPage({ clock: T0, status: INITIAL_STATUS }, async ({ page }) => {
    assert.equal(await isHidden(page, "#discord-connect-view"), false);
    assert.equal(await isHidden(page, "#player-view"), true);
    assert.equal(await text(page, "#sidebar-label"), "Discord not connected");
  });
});
