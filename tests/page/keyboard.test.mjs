// The page without a mouse: Tab walks every control in the order it is drawn, each control is
// found by its role and name, the focused one wears a ring in the Discord accent, and Space and
// Enter do what a click does, with the focus still on the control afterwards.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, status, track, calls, setReply, pixels } from "./harness.mjs";

const T0 = Date.UTC(2031, 2, 14, 12, 0, 0);
const T = { timeout: 45000 };
const ACCENT = "#5865f2";

const SCREENS = {
  player: status({ state: "connected", nowPlaying: track({ lengthMs: 200000, sampledAtMs: T0 }) }),
  link: status({ state: "needsDiscordToken", paired: false, message: "Connect your Discord account to publish Rich Presence." }),
  mobile: status({ state: "unavailable" }),
};

const suite = pageSuite();

function withScreen(screen, replies, fn) {
  return suite.withPage({ clock: T0, status: SCREENS[screen], replies, runFor: 500 }, ({ page }) => fn(page));
}

// Two colours that differ by at most one step per channel: over the settings panel the ring is
// composited with its rounded clip and lands one step off.
const near = (a, b) =>
  [1, 3, 5].every((i) => Math.abs(parseInt(a.slice(i, i + 2), 16) - parseInt(b.slice(i, i + 2), 16)) <= 1);

const isFocused = (locator) => locator.evaluate((n) => n === document.activeElement);

// The focused element's ring as computed, and its box.
const focusRing = (page) =>
  page.evaluate(() => {
    const n = document.activeElement;
    const s = getComputedStyle(n);
    const r = n.getBoundingClientRect();
    return {
      ring: [s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset],
      box: { left: r.left, top: r.top, height: r.height },
    };
  });

// The page's own accent, as a computed colour.
const accentColour = (page) =>
  page.evaluate(() => {
    const probe = document.createElement("span");
    probe.style.color = "var(--discord)";
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  });

// Where each control is drawn: the sidebar column reads before the content column, and within a
// column top to bottom.
const readingOrder = (page, controls) =>
  Promise.all(
    controls.map(async ([role, name]) => {
      const [column, top] = await page
        .getByRole(role, { name, exact: true })
        .evaluate((n) => [n.closest(".sidebar") ? 0 : 1, n.getBoundingClientRect().top]);
      return { control: `${role} ${name}`, column, top };
    }),
  ).then((boxes) => boxes.sort((a, b) => a.column - b.column || a.top - b.top).map((b) => b.control));

const turnedOff = status({ state: "disabled", enabled: false, message: "Discord presence is off." });

// Answers a held call with `reply`, which the following polls report too.
async function settleWith(page, command, reply) {
  await setReply(page, "presence_status", { ok: reply });
  await page.evaluate(([c, r]) => window.__fake.settle(c, { ok: r }), [command, reply]);
  await page.clock.runFor(0);
}

describe("Tab order and focus ring", () => {
  const cases = [
    // screen, the controls Tab reaches in turn: role, name, checked state (switches)
    [
      "player",
      [
        ["button", "Now Playing"],
        ["button", "Discord card"],
        ["button", "Private listening"],
        ["button", "Settings"],
        ["switch", "Discord presence", true],
        ["switch", "High-quality audio", false],
        ["button", "Unlink"],
      ],
    ],
    [
      "link",
      [
        ["button", "Now Playing"],
        ["button", "Discord card"],
        ["button", "Private listening"],
        ["button", "Settings"],
        ["switch", "Discord presence", true],
        ["button", "Connect Discord"],
      ],
    ],
    [
      "mobile",
      [
        ["button", "Now Playing"],
        ["button", "Discord card"],
        ["button", "Private listening"],
        ["button", "Settings"],
      ],
    ],
  ];
  for (const [screen, controls] of cases) {
    test(`the ${screen} screen`, T, async () => {
      await withScreen(screen, {}, async (page) => {
        const accent = await accentColour(page);
        assert.deepEqual(
          controls.map(([role, name]) => `${role} ${name}`),
          await readingOrder(page, controls),
          "the expected order is the order on screen",
        );
        for (const [role, name, checked] of controls) {
          await page.keyboard.press("Tab");
          const control = page.getByRole(role, { name, exact: true, ...(checked === undefined ? {} : { checked }) });
          assert.equal(await isFocused(control), true, `Tab reaches ${role} ${name}`);
          const { ring, box } = await focusRing(page);
          assert.deepEqual(ring, ["solid", "2px", accent, "2px"], name);
          // Drawn, not only computed: the pixel just left of the control, halfway down, is the ring.
          const [seen] = await pixels(page, [[Math.floor(box.left - 3), Math.floor(box.top + box.height / 2)]]);
          assert.ok(near(seen, ACCENT), `ring of ${name} at ${JSON.stringify(box)} is ${seen}`);
        }
        // Past the last control Tab leaves the page; Shift+Tab comes back to it.
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
        await page.keyboard.press("Shift+Tab");
        const [role, name] = controls.at(-1);
        assert.equal(await isFocused(page.getByRole(role, { name, exact: true })), true);
      });
    });
  }

  test("a click focuses without a ring, also once the switch is back after its call", T, async () => {
    await withScreen("player", { set_presence_enabled: "hold" }, async (page) => {
      const presence = page.getByRole("switch", { name: "Discord presence" });
      await presence.click();
      await page.clock.runFor(0);
      await settleWith(page, "set_presence_enabled", turnedOff);
      assert.equal((await calls(page, "set_presence_enabled")).length, 1);
      assert.equal(await page.getByRole("switch", { name: "Discord presence", checked: false }).count(), 1);
      assert.equal(await isFocused(presence), true);
      assert.equal((await focusRing(page)).ring[0], "none");
    });
  });
});

describe("Space and Enter", () => {
  const cases = [
    // screen, role, name, replies ("hold": the test settles the call with the status `turnedOff`),
    // what the press must cause: a command and its arguments, and the control's checked state
    // afterwards (switches)
    ["player", "switch", "Discord presence", { set_presence_enabled: "hold" }, ["set_presence_enabled", { enabled: false }], false],
    ["player", "switch", "High-quality audio", { get_audio_ticket: { err: "No relay." } }, ["get_audio_ticket", {}], true],
    ["player", "button", "Unlink", { unlink_presence: { ok: SCREENS.player } }, ["unlink_presence", {}]],
    ["link", "button", "Connect Discord", { start_discord_oauth: { err: "No browser." } }, ["start_discord_oauth", {}]],
  ];
  for (const key of ["Space", "Enter"]) {
    for (const [screen, role, name, replies, [command, args], checked] of cases) {
      test(`${key} on ${role} ${name}`, T, async () => {
        await withScreen(screen, replies, async (page) => {
          const control = page.getByRole(role, { name, exact: true });
          for (let tabs = 0; tabs < 8 && !(await isFocused(control)); tabs += 1) await page.keyboard.press("Tab");
          assert.equal(await isFocused(control), true);
          await page.keyboard.press(key);
          await page.clock.runFor(0);
          if (replies[command] === "hold") await settleWith(page, command, turnedOff);
          const sent = await calls(page, command);
          assert.deepEqual(sent.map((c) => c.args), [args], `${command} once`);
          if (checked !== undefined) {
            assert.equal(await control.getAttribute("aria-checked"), String(checked));
          }
          // Disabled while its call ran, the control has the focus back, with its ring.
          assert.equal(await isFocused(control), true, "focus stays on the control");
          assert.equal((await focusRing(page)).ring[0], "solid");
        });
      });
    }
  }
});
