// The settings view: opened from the toolbar and left by Back or Escape with the screen behind it
// untouched, read fresh from the engine each time it opens, worked from the keyboard and read by a
// screen reader, fitting the window with its longest sentences, and saying why a change or the
// settings file did not work. The Quit button shows only while the engine keeps running.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { pageSuite, status, track, calls, setReply, fit, allFit } from "./harness.mjs";

const T0 = Date.UTC(2031, 2, 14, 12, 0, 0);
const T = { timeout: 45000 };

const PLAYER = status({ state: "connected", nowPlaying: track({ lengthMs: 200000, sampledAtMs: T0 }) });
const LINK = status({ state: "needsDiscordToken", paired: false, message: "Connect your Discord account to publish Rich Presence." });

function record(overrides = {}) {
  return { startAtLogin: false, keepRunning: false, trayWithWindow: false, memberListShows: "orvalo", whenPaused: "keep", problem: null, ...overrides };
}

const BROKEN =
  "Your settings file /home/someone/.config/app.orvalo.Presence/settings.ini could not be read (Key file contains " +
  "line \u201cthis line is no setting\u201d which is not a key-value pair, group, or comment), so the default " +
  "settings are in use. Fix or remove the file to change them here.";
const NOT_SAVED =
  "This change was not saved: /home/someone/.config/app.orvalo.Presence/settings.ini could not be written " +
  "(Failed to create file \u201c/home/someone/.config/app.orvalo.Presence/settings.ini.7QX1Z2\u201d: Permission denied).";

const suite = pageSuite({ artifacts: "settings" });

function withPage(options, fn) {
  const replies = { presence_settings: { ok: record() }, ...(options.replies ?? {}) };
  return suite.withPage({ clock: T0, status: PLAYER, runFor: 500, ...options, replies }, ({ page, errors }) => fn(page, errors));
}

const visible = (page, selector) => page.locator(selector).isVisible();
const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? null);
const checked = (page, id) => page.getAttribute(`#${id}`, "aria-checked");

async function openSettings(page) {
  await page.click("#settings-button");
  await page.clock.runFor(0);
}

// What a screen reader gets for a node: its role, name and description, from chromium's tree.
async function accessible(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send("DOM.getDocument");
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
  const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false });
  const [node] = nodes;
  return { role: node.role?.value, name: node.name?.value, description: node.description?.value ?? null };
}

describe("opening and closing", () => {
  test("the toolbar button opens the view in place of the player, Back returns to it unchanged", T, async () => {
    await withPage({ replies: { presence_settings: { ok: record({ startAtLogin: true }) } } }, async (page, errors) => {
      assert.equal(await visible(page, "#settings-view"), false);
      assert.equal(await visible(page, "#player-view"), true);
      await openSettings(page);
      assert.deepEqual(
        {
          view: await visible(page, "#settings-view"),
          player: await visible(page, "#player-view"),
          presence: await visible(page, "#presence-control"),
          title: await page.textContent("#toolbar-title"),
          settingsButton: await visible(page, "#settings-button"),
          back: await visible(page, "#settings-back"),
          focus: await focusedId(page),
          startAtLogin: await checked(page, "start-at-login-switch"),
          keepRunning: await checked(page, "keep-running-switch"),
          navCurrent: await page.getAttribute(".nav-item", "aria-current"),
        },
        {
          view: true,
          player: false,
          presence: false,
          title: "Settings",
          settingsButton: false,
          back: true,
          focus: "settings-back",
          startAtLogin: "true",
          keepRunning: "false",
          navCurrent: null,
        },
      );
      // The status polls go on underneath without bringing the player back over the view.
      await page.clock.runFor(2000);
      assert.equal(await visible(page, "#player-view"), false);
      assert.equal(await visible(page, "#settings-view"), true);

      await page.click("#settings-back");
      assert.deepEqual(
        {
          view: await visible(page, "#settings-view"),
          player: await visible(page, "#player-view"),
          presence: await visible(page, "#presence-control"),
          title: await page.textContent("#toolbar-title"),
          focus: await focusedId(page),
          navCurrent: await page.getAttribute(".nav-item", "aria-current"),
        },
        { view: false, player: true, presence: true, title: "Now Playing", focus: "settings-button", navCurrent: "page" },
      );
      assert.deepEqual(errors, []);
    });
  });

  test("each opening reads the settings again: an entry the desktop switched off shows off", T, async () => {
    await withPage({ replies: { presence_settings: { ok: record({ startAtLogin: true }) } } }, async (page) => {
      await openSettings(page);
      assert.equal(await checked(page, "start-at-login-switch"), "true");
      await page.click("#settings-back");
      await setReply(page, "presence_settings", { ok: record({ startAtLogin: false }) });
      await openSettings(page);
      assert.equal(await checked(page, "start-at-login-switch"), "false");
      assert.equal((await calls(page, "presence_settings")).length, 2);
    });
  });

  test("the switches wait for the engine's answer, and a settings read that fails says so", T, async () => {
    await withPage({ replies: { presence_settings: "hold" } }, async (page) => {
      await openSettings(page);
      assert.equal(await page.$eval("#start-at-login-switch", (n) => n.disabled), true);
      await page.click("#keep-running-switch", { force: true });
      assert.equal((await calls(page, "set_presence_setting")).length, 0);
      await page.evaluate(() => window.__fake.settle("presence_settings", { err: "The presence engine is not running." }));
      await page.clock.runFor(0);
      assert.equal(await page.textContent("#settings-error"), "The presence engine is not running.");
      assert.equal(await page.$eval("#keep-running-switch", (n) => n.disabled), true);
    });
  });

  test("the link screen has the settings too, and comes back after them", T, async () => {
    await withPage({ status: LINK }, async (page) => {
      await openSettings(page);
      assert.equal(await visible(page, "#discord-connect-view"), false);
      await page.keyboard.press("Escape");
      assert.equal(await visible(page, "#discord-connect-view"), true);
      assert.equal(await visible(page, "#settings-view"), false);
    });
  });
});

describe("keyboard and screen reader", () => {
  test("Tab, Enter, Space and Escape walk the whole view, and every control reads its line", T, async () => {
    const replies = {
      set_presence_setting: { ok: record({ startAtLogin: true }) },
      quit_presence: "hold",
    };
    await withPage({ replies }, async (page) => {
      // Now Playing, the Discord card, Private listening, then Settings.
      for (let i = 0; i < 4; i += 1) await page.keyboard.press("Tab");
      assert.equal(await focusedId(page), "settings-button");
      assert.deepEqual(await accessible(page, "#settings-button"), { role: "button", name: "Settings", description: null });
      await page.keyboard.press("Enter");
      await page.clock.runFor(0);
      assert.equal(await focusedId(page), "settings-back");
      assert.equal((await accessible(page, "#settings-back")).name, "Back");
      assert.equal((await accessible(page, "#settings-view")).name, "Settings");

      await page.keyboard.press("Tab");
      assert.equal(await focusedId(page), "start-at-login-switch");
      assert.deepEqual(await accessible(page, "#start-at-login-switch"), {
        role: "switch",
        name: "Start at login",
        description: "Keeps Discord showing your track from the moment you log in, without opening this window.",
      });
      await page.keyboard.press("Space");
      await page.clock.runFor(0);
      assert.equal(await checked(page, "start-at-login-switch"), "true");
      assert.equal(await focusedId(page), "start-at-login-switch", "the focus stays on the switch");

      await page.keyboard.press("Tab");
      assert.equal(await focusedId(page), "keep-running-switch");
      const keep = await accessible(page, "#keep-running-switch");
      assert.equal(keep.name, "Keep Discord updated after I close this window");
      assert.match(keep.description, /High-quality audio plays only while the window is open\./);
      await setReply(page, "set_presence_setting", { ok: record({ startAtLogin: true, keepRunning: true }) });
      await page.keyboard.press("Enter");
      await page.clock.runFor(0);
      assert.equal(await checked(page, "keep-running-switch"), "true");
      assert.deepEqual(
        (await calls(page, "set_presence_setting")).map((c) => c.args),
        [
          { key: "startAtLogin", value: true },
          { key: "keepRunning", value: true },
        ],
      );

      // The card's two choices: the arrow keys move to the next one, which is saved at once.
      const choices = [
        ["member-list-shows-select", "Member list shows", /line after \u201cListening to\u201d/, { key: "memberListShows", value: "artist" }],
        ["when-paused-select", "When paused", /while a track stays paused/, { key: "whenPaused", value: "clear-after-5-min" }],
      ];
      for (const [id, name, line, sent] of choices) {
        await page.keyboard.press("Tab");
        assert.equal(await focusedId(page), id);
        const read = await accessible(page, `#${id}`);
        assert.equal(read.name, name);
        assert.match(read.description, line);
        await setReply(page, "set_presence_setting", { ok: record({ startAtLogin: true, keepRunning: true, [sent.key]: sent.value }) });
        await page.keyboard.press("ArrowDown");
        await page.clock.runFor(0);
        assert.deepEqual((await calls(page, "set_presence_setting")).at(-1).args, sent);
        assert.equal(await page.$eval(`#${id}`, (n) => n.value), sent.value);
      }

      await page.keyboard.press("Tab");
      assert.equal(await focusedId(page), "quit-button");
      assert.deepEqual(await accessible(page, "#quit-button"), {
        role: "button",
        name: "Quit Orvalo Presence",
        description: "Stops updating Discord and clears your track from it.",
      });
      await page.keyboard.press("Enter");
      await page.clock.runFor(0);
      assert.equal((await calls(page, "quit_presence")).length, 1);

      await page.keyboard.press("Escape");
      assert.equal(await focusedId(page), "settings-button");
      assert.equal(await visible(page, "#player-view"), true);
    });
  });
});

describe("following the engine", () => {
  test("an open view draws a change made past it; one on its way is answered first; a closed view asks nothing", T, async () => {
    const changed = (page) => page.evaluate(() => window.__fake.emit("presence-settings-changed", null));
    const asked = async (page) => (await calls(page, "presence_settings")).length;
    await withPage({ replies: { set_presence_setting: "hold" } }, async (page) => {
      await changed(page);
      await page.clock.runFor(0);
      assert.equal(await asked(page), 0, "a closed view asks for nothing");

      await openSettings(page);
      assert.equal(await visible(page, "#quit-row"), false);
      // A script turned keep-running on.
      await setReply(page, "presence_settings", { ok: record({ keepRunning: true }) });
      await changed(page);
      await page.clock.runFor(0);
      assert.equal(await asked(page), 2);
      assert.equal(await checked(page, "keep-running-switch"), "true");
      assert.equal(await visible(page, "#quit-row"), true);

      // The user turns Start at login on; meanwhile a script turns keep-running off again.
      await page.click("#start-at-login-switch");
      await setReply(page, "presence_settings", { ok: record({ startAtLogin: true }) });
      await changed(page);
      await page.clock.runFor(0);
      assert.equal(await asked(page), 2, "asked again while a change was on its way");
      const saved = record({ startAtLogin: true, keepRunning: true });
      await page.evaluate((r) => window.__fake.settle("set_presence_setting", { ok: r }), saved);
      await page.clock.runFor(0);
      assert.equal(await asked(page), 3);
      assert.deepEqual(
        [await checked(page, "start-at-login-switch"), await checked(page, "keep-running-switch"), await visible(page, "#quit-row")],
        ["true", "false", false],
      );
    });
  });
});

describe("sentences", () => {
  test("a failed save is shown and the switch keeps the setting as it still is", T, async () => {
    const cases = [
      // the engine's answer, what the view shows
      [NOT_SAVED, NOT_SAVED],
      [{ unexpected: true }, "Could not save this setting."],
    ];
    for (const [answer, shown] of cases) {
      await withPage({ replies: { set_presence_setting: { err: answer } } }, async (page) => {
        await openSettings(page);
        await page.click("#start-at-login-switch");
        await page.clock.runFor(0);
        assert.equal(await page.textContent("#settings-error"), shown);
        assert.equal(await page.getAttribute("#settings-error", "role"), "alert");
        assert.equal(await checked(page, "start-at-login-switch"), "false");
        assert.equal(await page.$eval("#start-at-login-switch", (n) => n.disabled), false);
        // The next change that works clears it.
        await setReply(page, "set_presence_setting", { ok: record({ keepRunning: true }) });
        await page.click("#keep-running-switch");
        await page.clock.runFor(0);
        assert.equal(await page.textContent("#settings-error"), "");
      });
    }
  });

  test("the card's choices show the engine's words, and one that was not saved goes back", T, async () => {
    const cases = [
      // select, key, the record's word, the word chosen
      ["#member-list-shows-select", "memberListShows", "title", "orvalo"],
      ["#when-paused-select", "whenPaused", "clear-after-5-min", "keep"],
    ];
    for (const [select, key, word, chosen] of cases) {
      const replies = { presence_settings: { ok: record({ [key]: word }) }, set_presence_setting: { err: NOT_SAVED } };
      await withPage({ replies }, async (page) => {
        await openSettings(page);
        assert.equal(await page.$eval(select, (n) => n.value), word);
        await page.selectOption(select, chosen);
        await page.clock.runFor(0);
        assert.deepEqual((await calls(page, "set_presence_setting")).map((c) => c.args), [{ key, value: chosen }]);
        assert.equal(await page.textContent("#settings-error"), NOT_SAVED);
        assert.equal(await page.$eval(select, (n) => n.value), word, "the choice still in force");
        assert.equal(await page.$eval(select, (n) => n.disabled), false);
      });
    }
    // A word the view does not know shows the default.
    await withPage({ replies: { presence_settings: { ok: record({ memberListShows: "nickname" }) } } }, async (page) => {
      await openSettings(page);
      assert.equal(await page.$eval("#member-list-shows-select", (n) => n.value), "orvalo");
    });
  });

  test("a settings file that could not be read is explained above the switches", T, async () => {
    await withPage({ replies: { presence_settings: { ok: record({ problem: BROKEN }) } } }, async (page) => {
      await openSettings(page);
      assert.equal(await visible(page, "#settings-problem"), true);
      assert.equal(await page.textContent("#settings-problem"), BROKEN);
      assert.equal(await page.getAttribute("#settings-problem", "role"), "status");
      await page.click("#settings-back");
      await setReply(page, "presence_settings", { ok: record() });
      await openSettings(page);
      assert.equal(await visible(page, "#settings-problem"), false);
    });
  });
});

describe("Quit Orvalo Presence", () => {
  test("shows only while keep-running is on, and a quit that fails says so and can be tried again", T, async () => {
    const replies = { quit_presence: { err: "The presence engine did not answer." } };
    await withPage({ replies }, async (page) => {
      await openSettings(page);
      assert.equal(await visible(page, "#quit-button"), false);
      await setReply(page, "set_presence_setting", { ok: record({ keepRunning: true }) });
      await page.click("#keep-running-switch");
      await page.clock.runFor(0);
      assert.equal(await visible(page, "#quit-button"), true);

      await page.click("#quit-button");
      await page.clock.runFor(0);
      assert.equal(await page.textContent("#settings-error"), "The presence engine did not answer.");
      assert.equal(await page.textContent("#quit-button"), "Quit Orvalo Presence");
      assert.equal(await page.$eval("#quit-button", (n) => n.disabled), false);

      await setReply(page, "quit_presence", "hold");
      await page.click("#quit-button");
      await page.clock.runFor(0);
      assert.equal(await page.textContent("#quit-button"), "Quitting\u2026");
      assert.equal(await page.$eval("#quit-button", (n) => n.disabled), true);
      await page.click("#quit-button", { force: true });
      assert.equal((await calls(page, "quit_presence")).length, 2);

      await setReply(page, "set_presence_setting", { ok: record({ keepRunning: false }) });
      await page.evaluate(() => window.__fake.settle("quit_presence", { err: "The presence engine did not answer." }));
      await page.click("#keep-running-switch");
      await page.clock.runFor(0);
      assert.equal(await visible(page, "#quit-button"), false);
    });
  });
});

describe("fits 700 \u00d7 470", () => {
  // Every named element drawn and wholly inside the window, nothing to scroll, no sentence cut.
  const IDS = [
    "#settings-back",
    "#toolbar-title",
    "#settings-problem",
    "#start-at-login-switch",
    "#start-at-login-line",
    "#keep-running-switch",
    "#keep-running-line",
    "#member-list-shows-select",
    "#member-list-shows-line",
    "#when-paused-select",
    "#when-paused-line",
    "#settings-error",
    "#quit-line",
    "#quit-button",
  ];
  const SENTENCES = [
    "#settings-problem",
    "#start-at-login-line",
    "#keep-running-line",
    "#member-list-shows-line",
    "#when-paused-line",
    "#settings-error",
    "#quit-line",
  ];
  const fits = (page) => fit(page, IDS, SENTENCES);

  for (const width of [700]) {
    test(`${width} px wide: a broken file, a failed save and the Quit button at once`, T, async () => {
      const replies = {
        presence_settings: { ok: record({ keepRunning: true, problem: BROKEN }) },
        set_presence_setting: { err: NOT_SAVED },
      };
      await withPage({ replies, viewport: { width, height: 470 } }, async (page) => {
        await openSettings(page);
        await page.click("#start-at-login-switch");
        await page.clock.runFor(0);
        assert.equal(await page.textContent("#settings-error"), NOT_SAVED);
        assert.deepEqual(await fits(page), allFit(IDS));
        await page.waitForTimeout(300);
        await page.screenshot({ path: path.join(suite.artifacts, `settings-worst-${width}x470.png`) });
      });
    });
  }

  // Also around the narrow breakpoint, where the sidebar goes.
  for (const width of [700, 561, 560]) {
    test(`${width} px wide: the view as most people see it`, T, async () => {
      const replies = { presence_settings: { ok: record({ startAtLogin: true, keepRunning: true }) } };
      await withPage({ replies, viewport: { width, height: 470 } }, async (page) => {
        await openSettings(page);
        const seen = await fits(page);
        for (const id of IDS.filter((id) => !["#settings-problem", "#settings-error"].includes(id))) {
          assert.equal(seen[id], "ok", id);
        }
        assert.equal(seen.scrolls, false);
        // The switches' colour settles after its short transition.
        await page.waitForTimeout(300);
        await page.screenshot({ path: path.join(suite.artifacts, `settings-${width}x470.png`) });
      });
    });
  }
});
