// The look: screenshots at the window's size and around the narrow breakpoint (kept as artifacts),
// one-line texts that end in an ellipsis, reduced motion, and pixels from the palette.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { pageSuite, show, status, track, setReply, pixels, fit, allFit } from "./harness.mjs";

const EXPIRED = "This account link expired. Connect Discord again.";

const T0 = Date.UTC(2031, 2, 14, 12, 0, 0);
const T = { timeout: 45000 };

const playing = status({
  state: "connected",
  nowPlaying: track({ positionMs: 61000, lengthMs: 200000, sampledAtMs: T0, explicit: true, playbackState: "paused" }),
});

const suite = pageSuite({ artifacts: "style" });

function withPage(options, fn) {
  return suite.withPage({ clock: T0, status: playing, runFor: 500, ...options }, fn);
}

// The centre of an element, in page pixels.
const centre = (page, selector) =>
  page.$eval(selector, (n) => {
    const r = n.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  });

describe("layout", () => {
  // The window's WebKitGTK reads no nested rules, while chromium here does: a lost brace would put
  // every following rule inside another one, unseen by these tests and dropped in the window.
  test("every style rule stands at the top level or in a media query", T, async () => {
    await withPage({}, async ({ page }) => {
      const nested = await page.evaluate(() => {
        const found = [];
        for (const sheet of document.styleSheets) {
          const walk = (rules, inStyleRule) => {
            for (const rule of rules) {
              if (inStyleRule) found.push(rule.cssText.slice(0, 60));
              if (rule.cssRules) walk(rule.cssRules, inStyleRule || rule instanceof CSSStyleRule);
            }
          };
          walk(sheet.cssRules, false);
        }
        return found;
      });
      assert.deepEqual(nested, []);
    });
  });

  const widths = [
    // width, sidebar shown, content padding, artwork size
    [700, true, "16px 26px 14px", 128],
    [561, true, "16px 26px 14px", 128],
    [560, false, "22px", 120],
  ];
  for (const [width, sidebar, padding, artwork] of widths) {
    test(`${width} px wide: sidebar ${sidebar ? "shown" : "hidden"}`, T, async () => {
      await withPage({ viewport: { width, height: 470 } }, async ({ page }) => {
        const seen = await page.evaluate(() => ({
          sidebar: getComputedStyle(document.querySelector(".sidebar")).display !== "none",
          padding: getComputedStyle(document.querySelector(".content")).padding,
          artwork: document.querySelector(".artwork-frame").getBoundingClientRect().width,
          scrollsX: document.documentElement.scrollWidth > document.documentElement.clientWidth,
          bodyScrolls: document.scrollingElement.scrollHeight > document.scrollingElement.clientHeight,
        }));
        assert.deepEqual(seen, { sidebar, padding, artwork, scrollsX: false, bodyScrolls: false });
        await page.screenshot({ path: path.join(suite.artifacts, `player-${width}x470.png`) });
      });
    });
  }

  // A touch device's browser lays a page out 980 px wide and shrinks it, unless the page asks for
  // the device's own width; the window needs no such line.
  test("a touch device's browser lays the page out at the device's width", T, async () => {
    await withPage({ viewport: { width: 560, height: 470 }, isMobile: true }, async ({ page }) => {
      const seen = await page.evaluate(() => ({
        width: document.documentElement.clientWidth,
        sidebar: getComputedStyle(document.querySelector(".sidebar")).display !== "none",
        scrollsX: document.documentElement.scrollWidth > document.documentElement.clientWidth,
      }));
      assert.deepEqual(seen, { width: 560, sidebar: false, scrollsX: false });
    });
  });

  test("the connect screen and the mobile screen", T, async () => {
    const screens = [
      ["connect", status({ state: "needsDiscordToken", paired: false, message: "Connect your Discord account to publish Rich Presence." })],
      ["mobile", status({ state: "unavailable" })],
    ];
    for (const [name, s] of screens) {
      await withPage({ status: s }, async ({ page }) => {
        const shot = path.join(suite.artifacts, `${name}-700x470.png`);
        await page.screenshot({ path: shot });
        assert.ok(fs.statSync(shot).size > 0);
      });
    }
  });

  test("long titles stay on one line with an ellipsis, a long status sentence wraps whole; neither widens the layout", T, async () => {
    const long = "An extraordinarily long piece of text that goes on and on well past the edge ".repeat(4);
    const s = status({ message: long, nowPlaying: track({ title: long, author: long, explicit: true }) });
    await withPage({ status: s }, async ({ page }) => {
      const seen = await page.evaluate(() =>
        ["#track-title", "#track-author"].map((id) => {
          const n = document.querySelector(id);
          const style = getComputedStyle(n);
          return {
            id,
            overflow: style.textOverflow,
            oneLine: n.getBoundingClientRect().height < 2 * parseFloat(style.fontSize) * 1.5,
            cut: n.scrollWidth > n.clientWidth,
            inside: n.getBoundingClientRect().right <= document.querySelector(".content").getBoundingClientRect().right,
          };
        }),
      );
      for (const row of seen) {
        assert.deepEqual(row, { id: row.id, overflow: "ellipsis", oneLine: true, cut: true, inside: true });
      }
      const sentence = await page.$eval("#status-message", (n) => {
        const style = getComputedStyle(n);
        return {
          text: n.textContent,
          overflow: style.textOverflow,
          wraps: n.getBoundingClientRect().height > 2 * parseFloat(style.fontSize),
          cut: n.scrollWidth > n.clientWidth,
          inside: n.getBoundingClientRect().right <= document.querySelector(".content").getBoundingClientRect().right,
        };
      });
      assert.deepEqual(sentence, { text: long, overflow: "clip", wraps: true, cut: false, inside: true });
      const layout = await page.evaluate(() => ({
        contentScrollsX: document.querySelector(".content").scrollWidth > document.querySelector(".content").clientWidth,
        badgeVisible: document.querySelector("#explicit-badge").getBoundingClientRect().width > 0,
        badgeInside:
          document.querySelector("#explicit-badge").getBoundingClientRect().right <=
          document.querySelector(".content").getBoundingClientRect().right,
      }));
      assert.deepEqual(layout, { contentScrollsX: false, badgeVisible: true, badgeInside: true });
      // The panel's line under "Discord presence" follows the same one-line rule.
      const panelLine = await page.$eval("#presence-control-message", (n) => {
        const style = getComputedStyle(n);
        return [style.whiteSpace, style.overflow, style.textOverflow];
      });
      assert.deepEqual(panelLine, ["nowrap", "hidden", "ellipsis"]);
      await page.screenshot({ path: path.join(suite.artifacts, "long-texts-700x470.png") });
    });
  });
});

describe("fits 700 × 470", () => {
  // The longest sentences each line can get, reached the way a user would meet them.
  const PLAYER = [
    "#presence-switch",
    "#presence-control-message",
    "#artwork",
    "#track-title",
    "#track-author",
    "#transition-state",
    "#progress-block",
    "#status-message",
    "#status-value",
    "#audio-relay-switch",
    "#audio-relay-message",
    "#unlink-button",
  ];
  const LINK = [
    "#presence-switch",
    "#presence-control-message",
    "#discord-connect-notice",
    "#discord-connect-button",
    "#discord-connect-error",
  ];
  const SENTENCES = ["#status-message", "#audio-relay-message", "#discord-connect-notice", "#discord-connect-error"];

  // Every named element drawn and wholly inside the window, nothing to scroll, no sentence cut.
  const fits = (page, ids) => fit(page, ids, SENTENCES);

  test("the player screen: a held, mixing track with the longest status and audio sentences", T, async () => {
    const held = status({
      state: "connecting",
      message: "Orvalo is temporarily unreachable. Your last presence is being held.",
      nowPlaying: track({
        title: "An Unreasonably Long Track Title That Will Not Fit",
        author: "Mira Vale, Ossian, The Long Names Orchestra",
        explicit: true,
        playbackState: "paused",
        lengthMs: 200000,
        transition: { label: "Blending into Tidal Lines" },
      }),
    });
    const replies = { get_audio_ticket: { err: "The audio relay service stopped unexpectedly." } };
    await withPage({ status: held, replies }, async ({ page }) => {
      await page.click("#audio-relay-switch");
      await page.clock.runFor(0);
      assert.equal(await page.textContent("#audio-relay-message"), "The audio relay service stopped unexpectedly. Retrying\u2026");
      assert.deepEqual(await fits(page, PLAYER), allFit(PLAYER));
      await page.screenshot({ path: path.join(suite.artifacts, "fit-player-700x470.png") });
    });
  });

  test("a long folder in the link row is shortened in the middle; the whole path is its tooltip and description", T, async () => {
    // A 170-character XDG_STATE_HOME.
    const folder = `/srv/${"state-of-a-very-deeply-nested-home/".repeat(4)}${"x".repeat(25)}/app.orvalo.Presence`;
    const whole = `Linked with a read-only device key, kept in ${folder} (no keyring found)`;
    const held = status({
      state: "connecting",
      message: "Orvalo is temporarily unreachable. Your last presence is being held.",
      nowPlaying: track({ title: "Night Drive", playbackState: "paused", lengthMs: 200000, transition: { label: "Blending into Tidal Lines" } }),
    });
    const rowLines = (page) =>
      page.$eval("#link-place-message", (n) => {
        const range = document.createRange();
        range.selectNodeContents(n);
        return new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size;
      });
    // The accessibility tree as chromium hands it to a screen reader.
    const accessible = async (page, selector) => {
      const cdp = await page.context().newCDPSession(page);
      const { root } = await cdp.send("DOM.getDocument");
      const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
      const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
      return { ignored: nodes[0].ignored, description: nodes[0].description?.value ?? null };
    };
    // At the page's own size, and with the row's words much larger (a wider font or a larger
    // text setting), where the folder loses more of its middle to stay within three lines.
    const larger = () => {
      const style = document.createElement("style");
      style.textContent = "#link-place-message { font-size: 1.3rem; }";
      // Before the page's module runs.
      document.addEventListener("readystatechange", () => document.head.append(style), { once: true });
    };
    const shownLength = {};
    for (const [what, init] of [["as drawn", undefined], ["larger words", larger]]) {
      const replies = { presence_link_place: { ok: { kept: "file", folder } } };
      await withPage({ status: held, replies, init }, async ({ page }) => {
        await page.clock.runFor(500);
        const shown = await page.textContent("#link-place-message");
        assert.match(shown, /^Linked with a read-only device key, kept in \/srv\/.*\u2026.* \(no keyring found\)$/, what);
        assert.ok(shown.length < whole.length - 100, `${what}: ${shown}`);
        // Within three lines, unless the folder is already down to its least.
        const least = "Linked with a read-only device key, kept in  (no keyring found)".length + 16;
        assert.ok((await rowLines(page)) <= 3 || shown.length <= least, `${what}: the row takes ${await rowLines(page)} lines`);
        assert.equal(await page.getAttribute("#link-place-message", "title"), folder, what);
        assert.equal(await page.textContent("#link-place-spoken"), whole, what);
        assert.deepEqual(await accessible(page, "#unlink-button"), { ignored: false, description: whole }, what);
        assert.equal((await accessible(page, "#link-place-message")).ignored, true, `${what}: the short copy is not read`);
        shownLength[what] = shown.length;
        if (!init) {
          assert.ok(shown.endsWith("/app.orvalo.Presence (no keyring found)"), shown);
          assert.deepEqual(await fits(page, [...PLAYER, "#link-place-message"]), allFit([...PLAYER, "#link-place-message"]));
          await page.screenshot({ path: path.join(suite.artifacts, "fit-long-folder-700x470.png") });
        }
      });
    }
    assert.ok(shownLength["larger words"] < shownLength["as drawn"], JSON.stringify(shownLength));
  });

  test("a path is shortened in whole characters, keeping its start and its last folders", T, async () => {
    const cases = [
      ["/home/u/.local/state/app.orvalo.Presence", "/home/u/.local/state/app.orvalo.Presence"],
      [`/srv/${"a".repeat(100)}/bbb/app.orvalo.Presence`, `/srv/${"a".repeat(13)}\u2026/bbb/app.orvalo.Presence`],
      [`/srv/${"a".repeat(100)}`, `/srv/${"a".repeat(13)}\u2026${"a".repeat(29)}`],
      [`/home/${"\u{1F3B5}".repeat(60)}/app.orvalo.Presence`, `/home/${"\u{1F3B5}".repeat(12)}\u2026/app.orvalo.Presence`],
      [`/home/${"\u{1F3B5}".repeat(60)}`, `/home/${"\u{1F3B5}".repeat(12)}\u2026${"\u{1F3B5}".repeat(29)}`],
    ];
    await withPage({}, async ({ page }) => {
      const shortened = await page.evaluate(async (paths) => {
        const { shortenPath } = await import("./view.js");
        return paths.map((p) => shortenPath(p, 48));
      }, cases.map(([p]) => p));
      assert.deepEqual(shortened, cases.map(([, s]) => s));
      for (const s of shortened) assert.ok(Array.from(s).length <= 48 && s.isWellFormed(), s);
    });
  });

  test("the link screen: an expired link and a failed sign-in at once", T, async () => {
    const linked = status({ state: "connected" });
    await withPage({ status: linked }, async ({ page }) => {
      for (const s of [status({ state: "needsDiscordToken", paired: false, message: EXPIRED }), status({ state: "needsDiscordToken", paired: false, message: "Connect your Discord account to publish Rich Presence." })]) {
        await show(page, s);
      }
      // A result of an earlier attempt at Discord can arrive while the explanation is shown.
      await page.evaluate(() =>
        window.__fake.emit("discord-oauth-result", { error: "Discord sign-in state did not match. Try again.", ok: false }),
      );
      assert.equal(await page.textContent("#discord-connect-notice"), EXPIRED);
      assert.equal(await page.textContent("#discord-connect-error"), "Discord sign-in state did not match. Try again.");
      assert.deepEqual(await fits(page, LINK), allFit(LINK));
      await page.screenshot({ path: path.join(suite.artifacts, "fit-link-700x470.png") });
    });
  });
});

describe("motion", () => {
  const motion = (page) =>
    page.evaluate(() => {
      const fill = getComputedStyle(document.querySelector("#progress-fill"));
      const knob = getComputedStyle(document.querySelector("#presence-switch span"));
      const track = getComputedStyle(document.querySelector("#presence-switch"));
      return {
        fill: [fill.transitionProperty, fill.transitionDuration, fill.transitionTimingFunction],
        knob: [knob.transitionDuration, knob.transitionTimingFunction],
        track: track.transitionDuration,
      };
    });

  test("the bar glides linearly over 0.25 s and the switch moves", T, async () => {
    await withPage({}, async ({ page }) => {
      assert.deepEqual(await motion(page), {
        fill: ["width", "0.25s", "linear"],
        knob: ["0.14s", "cubic-bezier(0.2, 0.8, 0.2, 1)"],
        track: "0.12s",
      });
    });
  });

  test("reduced motion switches every transition off", T, async () => {
    await withPage({ reducedMotion: "reduce" }, async ({ page }) => {
      const seen = await motion(page);
      assert.equal(seen.fill[1], "0s");
      assert.equal(seen.knob[0], "0s");
      assert.equal(seen.track, "0s");
      const anyTransition = await page.evaluate(() =>
        [...document.querySelectorAll("*")].some((n) =>
          [getComputedStyle(n), getComputedStyle(n, "::before"), getComputedStyle(n, "::after")].some((s) =>
            s.transitionDuration.split(",").some((d) => parseFloat(d) > 0),
          ),
        ),
      );
      assert.equal(anyTransition, false);
      // The switch knob jumps: right after a click it is already at its end position.
      const off = { ok: status({ state: "disabled", enabled: false }) };
      await setReply(page, "set_presence_enabled", off);
      await setReply(page, "presence_status", off);
      await page.click("#presence-switch");
      const transform = await page.$eval("#presence-switch span", (n) => getComputedStyle(n).transform);
      assert.equal(transform, "matrix(1, 0, 0, 1, 0, 0)");
    });
  });
});

describe("palette", () => {
  test("backgrounds, the live dot, the switch and the Discord icon", T, async () => {
    await withPage({}, async ({ page }) => {
      const at = {
        // In the toolbar, between the subtitle and the settings button.
        content: [540, 40],
        sidebar: [20, 200],
        dot: await centre(page, "#sidebar-dot"),
        switchOn: await page.$eval("#presence-switch", (n) => {
          const r = n.getBoundingClientRect();
          return [Math.round(r.left + 6), Math.round(r.top + r.height / 2)];
        }),
        discordIcon: await page.$eval(".discord-icon", (n) => {
          const r = n.getBoundingClientRect();
          return [Math.round(r.left + 4), Math.round(r.top + 4)];
        }),
        panel: await page.$eval("#presence-control", (n) => {
          const r = n.getBoundingClientRect();
          return [Math.round(r.left + r.width / 2), Math.round(r.top + 4)];
        }),
      };
      const names = Object.keys(at);
      const seen = await pixels(page, Object.values(at));
      assert.deepEqual(Object.fromEntries(names.map((n, i) => [n, seen[i]])), {
        content: "#1c1c1e",
        sidebar: "#252527",
        dot: "#32d74b",
        switchOn: "#34c759",
        discordIcon: "#5865f2",
        panel: "#262629",
      });
    });
  });

  test("the dot is yellow while connecting and grey for other states", T, async () => {
    const cases = [
      ["connecting", "#ffd60a", "rgb(150, 150, 157)"],
      ["idle", "#32d74b", "rgb(83, 215, 105)"],
      ["disabled", "#77777e", "rgb(150, 150, 157)"],
      ["somethingNew", "#77777e", "rgb(150, 150, 157)"],
    ];
    await withPage({}, async ({ page }) => {
      for (const [state, dot, value] of cases) {
        await show(page, status({ state }));
        const [seen] = await pixels(page, [await centre(page, "#sidebar-dot")]);
        assert.equal(seen, dot, state);
        assert.equal(await page.$eval("#status-value", (n) => getComputedStyle(n).color), value, state);
      }
    });
  });
});
