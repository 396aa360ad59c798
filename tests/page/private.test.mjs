// Private listening: the status says why Discord shows nothing while the player goes on showing
// the track; the view sets a private session and edits the hide list (the current artist or title
// with one click, any entry removed), from the keyboard and by a screen reader's names, and fits
// the window however long the list grows.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { pageSuite, status, track, calls, setReply, fit, allFit } from "./harness.mjs";

const T0 = Date.UTC(2031, 2, 14, 12, 0, 0);
const NOW_S = T0 / 1000;
const T = { timeout: 45000 };

const PLAYING = track({ lengthMs: 200000, sampledAtMs: T0 });

function record(overrides = {}) {
  return {
    startAtLogin: false,
    keepRunning: false,
    memberListShows: "orvalo",
    whenPaused: "keep",
    hiddenTexts: [],
    privateUntil: 0,
    problem: null,
    ...overrides,
  };
}

const suite = pageSuite({ artifacts: "private" });

function withPage(options, fn) {
  const replies = { presence_settings: { ok: record() }, ...(options.replies ?? {}) };
  const shown = status({ state: "connected", nowPlaying: PLAYING });
  return suite.withPage({ clock: T0, status: shown, runFor: 500, ...options, replies }, async ({ page, errors }) => {
    await fn(page);
    assert.deepEqual(errors, []);
  });
}

const focused = (page) =>
  page.evaluate(() => {
    const n = document.activeElement;
    return n ? n.id || n.getAttribute("aria-label") || n.textContent : null;
  });

// Opens the view from the sidebar with the keyboard.
async function openView(page) {
  await page.getByRole("button", { name: "Private listening", exact: true }).focus();
  await page.keyboard.press("Enter");
  await page.clock.runFor(0);
}

describe("the window says why Discord shows nothing", () => {
  const sentences = [
    "Private until 15:20: Discord shows nothing.",
    "Hidden from Discord: this artist is on your hide list.",
    "Hidden from Discord: this title is on your hide list.",
  ];
  for (const sentence of sentences) {
    test(sentence, T, async () => {
      await withPage({ status: status({ state: "idle", message: sentence, nowPlaying: PLAYING }) }, async (page) => {
        assert.equal(await page.textContent("#status-message"), sentence);
        assert.equal(await page.textContent("#status-announcer").then((t) => t.includes(sentence)), true);
        // The player still shows the track.
        assert.equal(await page.textContent("#track-title"), "Night Drive");
        assert.equal(await page.locator("#player-view").isVisible(), true);
      });
    });
  }
});

describe("the view", () => {
  test("a private session is chosen and ended from the keyboard, and the view says until when", T, async () => {
    await withPage({}, async (page) => {
      await openView(page);
      assert.equal(await page.textContent("#toolbar-title"), "Private listening");
      assert.equal(await page.locator("#player-view").isVisible(), false);
      assert.equal(await page.textContent("#private-session-line"), "Discord sees what you play.");

      const select = page.getByRole("combobox", { name: "Private session" });
      const until = NOW_S + 3600;
      await setReply(page, "set_presence_setting", { ok: record({ privateUntil: until }) });
      await select.focus();
      await select.selectOption("1h");
      await page.clock.runFor(0);
      const sent = await calls(page, "set_presence_setting");
      assert.deepEqual(sent.at(-1).args, { key: "privateUntil", value: until });
      const clock = await page.evaluate((s) => {
        const d = new Date(s * 1000);
        return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
      }, until);
      assert.equal(await page.textContent("#private-session-line"), `Discord shows nothing until ${clock}.`);
      assert.equal(await select.inputValue(), "current");
      assert.equal(await select.evaluate((s) => s.selectedOptions[0].textContent), `Until ${clock}`);

      // The other choices send what the engine keeps.
      for (const [choice, value] of [
        ["on", -1],
        ["off", 0],
      ]) {
        await setReply(page, "set_presence_setting", { ok: record({ privateUntil: value }) });
        await select.selectOption(choice);
        await page.clock.runFor(0);
        assert.deepEqual((await calls(page, "set_presence_setting")).at(-1).args, { key: "privateUntil", value });
      }
      assert.equal(await page.textContent("#private-session-line"), "Discord sees what you play.");

      // The session's end passes while the view is shown.
      await setReply(page, "presence_settings", { ok: record({ privateUntil: NOW_S + 2 }) });
      await page.evaluate(() => window.__fake.emit("presence-settings-changed"));
      await page.clock.runFor(0);
      assert.equal(await select.inputValue(), "current");
      await page.clock.runFor(3000);
      assert.equal(await select.inputValue(), "off");

      // Back to the player from the sidebar.
      await page.getByRole("button", { name: "Now Playing" }).click();
      assert.equal(await page.locator("#player-view").isVisible(), true);
      assert.equal(await page.textContent("#toolbar-title"), "Now Playing");
    });
  });

  test("the current artist or title goes on the hide list with one click and comes off again", T, async () => {
    await withPage({}, async (page) => {
      await openView(page);
      assert.equal(await page.locator("#hide-list-empty").isVisible(), true);
      const artist = page.getByRole("button", { name: "Hide the artist \u201cLumen Park\u201d from Discord" });
      const title = page.getByRole("button", { name: "Hide the title \u201cNight Drive\u201d from Discord" });
      await setReply(page, "set_presence_setting", { ok: record({ hiddenTexts: ["Lumen Park"] }) });
      await artist.focus();
      await page.keyboard.press("Enter");
      await page.clock.runFor(0);
      assert.deepEqual((await calls(page, "set_presence_setting")).at(-1).args, { key: "hiddenTexts", value: ["Lumen Park"] });
      // Listed, with its own Remove button, which takes the focus; the artist's button steps aside.
      const remove = page.getByRole("button", { name: "Remove \u201cLumen Park\u201d from the hide list" });
      assert.equal(await remove.isVisible(), true);
      assert.equal(await focused(page), "Remove \u201cLumen Park\u201d from the hide list");
      assert.equal(await artist.isVisible(), false);
      assert.equal(await title.isVisible(), true);

      await setReply(page, "set_presence_setting", { ok: record({ hiddenTexts: ["Lumen Park", "Night Drive"] }) });
      await title.click();
      await page.clock.runFor(0);
      assert.deepEqual((await calls(page, "set_presence_setting")).at(-1).args, {
        key: "hiddenTexts",
        value: ["Lumen Park", "Night Drive"],
      });
      assert.deepEqual(await page.locator(".hide-entry span").allTextContents(), ["Lumen Park", "Night Drive"]);

      await setReply(page, "set_presence_setting", { ok: record({ hiddenTexts: ["Night Drive"] }) });
      await remove.focus();
      await page.keyboard.press("Enter");
      await page.clock.runFor(0);
      assert.deepEqual((await calls(page, "set_presence_setting")).at(-1).args, { key: "hiddenTexts", value: ["Night Drive"] });
      assert.deepEqual(await page.locator(".hide-entry span").allTextContents(), ["Night Drive"]);
      assert.equal(await focused(page), "Remove \u201cNight Drive\u201d from the hide list");
      assert.equal(await artist.isVisible(), true);

      // A change the engine refused says why and leaves the list as it is.
      await setReply(page, "set_presence_setting", { err: "This change was not saved: the disk is full." });
      await artist.click();
      await page.clock.runFor(0);
      assert.equal(await page.textContent("#private-error"), "This change was not saved: the disk is full.");
      assert.deepEqual(await page.locator(".hide-entry span").allTextContents(), ["Night Drive"]);
    });
  });

  test("fits 700 \u00d7 470 with a long list, a session and an error at once", T, async () => {
    const long = Array.from({ length: 40 }, (_, i) => `A rather long artist name number ${i + 1} that goes on`);
    const replies = {
      presence_settings: { ok: record({ hiddenTexts: long, privateUntil: NOW_S + 3600 }) },
      set_presence_setting: { err: "This change was not saved: /home/someone/.config/app.orvalo.Presence/settings.ini could not be written." },
    };
    await withPage({ replies }, async (page) => {
      await openView(page);
      await page.getByRole("button", { name: "Hide the artist \u201cLumen Park\u201d from Discord" }).click();
      await page.clock.runFor(0);
      const ids = ["#toolbar-title", "#private-session-select", "#private-session-line", "#hide-artist-button", "#hide-title-button", "#hide-list", "#private-error"];
      assert.deepEqual(await fit(page, ids, ["#private-session-line", "#private-error"]), allFit(ids));
      // Every entry is reachable: the list scrolls inside its group.
      const lastRemove = page.getByRole("button", { name: `Remove \u201c${long.at(-1)}\u201d from the hide list` });
      await lastRemove.focus();
      assert.equal(await lastRemove.isVisible(), true);
      await page.screenshot({ path: path.join(suite.artifacts, "private-long-700x470.png") });
    });
  });
});
