// What the user does and what the engine answers: the presence switch, unlink, the Discord
// sign-in (including an abandoned one), the artwork fallback, and when the page forgets its token.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { pageSuite, show, status, track, setReply, calls, storedToken, text, uiDir } from "./harness.mjs";

const T0 = Date.UTC(2031, 2, 14, 12, 0, 0);
const TOKEN = "tok_" + "x".repeat(44);
const NEW_TOKEN = "new-" + "Y".repeat(60);
const T = { timeout: 45000 };

const suite = pageSuite({
  routes: {
    "/art/ok.png": { type: "image/png", body: fs.readFileSync(path.join(uiDir, "orvalo-avatar.png")) },
    "/art/other.png": { type: "image/png", body: fs.readFileSync(path.join(uiDir, "orvalo-avatar.png")) },
    "/art/broken.png": { status: 404, type: "text/plain", body: "missing" },
  },
});
const withPage = suite.withPage;

const count = (page, command) => page.evaluate((c) => window.__fake.count(c), command);
const settle = (page, command, reply) => page.evaluate(([c, r]) => window.__fake.settle(c, r), [command, reply]);
const emit = (page, payload) => page.evaluate((p) => window.__fake.emit("discord-oauth-result", p), payload);
const relayState = (page) =>
  page.evaluate(() => ({
    on: document.querySelector("#audio-relay-switch").classList.contains("is-on"),
    checked: document.querySelector("#audio-relay-switch").getAttribute("aria-checked"),
    message: document.querySelector("#audio-relay-message").textContent,
  }));
const connectButton = (page) =>
  page.evaluate(() => {
    const b = document.querySelector("#discord-connect-button");
    return { disabled: b.disabled, text: b.textContent, error: document.querySelector("#discord-connect-error").textContent };
  });

describe("presence switch", () => {
  test("two quick clicks send one command; the switch stays disabled until it settles", T, async () => {
    const replies = { set_presence_enabled: "hold" };
    await withPage({ clock: T0, replies, status: status({ state: "connected", enabled: true }) }, async ({ page }) => {
      await page.click("#presence-switch");
      await page.$eval("#presence-switch", (n) => n.click());
      assert.equal(await count(page, "set_presence_enabled"), 1);
      const [call] = await calls(page, "set_presence_enabled");
      assert.deepEqual(call.args, { enabled: false });

      // Statuses the window passes on keep drawing while the call is out; the switch stays
      // disabled through them.
      await show(page, status({ state: "idle" }));
      await page.clock.runFor(1500);
      assert.equal(await page.$eval("#presence-switch", (n) => n.disabled), true);

      const before = await count(page, "presence_status");
      await settle(page, "set_presence_enabled", { ok: status({ state: "disabled", enabled: false }) });
      await page.clock.runFor(0);
      assert.equal(await count(page, "presence_status"), before, "the answer is the status: nothing is asked");
      const after = await page.$eval("#presence-switch", (n) => ({ disabled: n.disabled, on: n.classList.contains("is-on") }));
      assert.deepEqual(after, { disabled: false, on: false });

      await page.click("#presence-switch");
      const second = await calls(page, "set_presence_enabled");
      assert.deepEqual(second[1].args, { enabled: true });
    });
  });

  test("a failed switch shows nothing and frees the switch; the engine's word follows as an event", T, async () => {
    const replies = { set_presence_enabled: { err: "nope" } };
    await withPage({ clock: T0, replies, status: status({ state: "idle" }) }, async ({ page }) => {
      const before = await count(page, "presence_status");
      await page.click("#presence-switch");
      await page.clock.runFor(0);
      assert.equal(await count(page, "presence_status"), before);
      assert.equal(await page.$eval("#presence-switch", (n) => n.disabled), false);
      assert.equal(await text(page, "#status-message"), "This track is live on your Discord profile.");
    });
  });

  test("a click before the first status is ignored", T, async () => {
    await withPage({ clock: T0, replies: { presence_status: "hold" } }, async ({ page }) => {
      await page.$eval("#presence-switch", (n) => n.click());
      assert.equal(await count(page, "set_presence_enabled"), 0);
    });
  });
});

describe("the old stored link is handed over", () => {
  // The old copy goes only once the engine kept the link beyond this run; the link row says where.
  const cases = [
    { name: "kept in the keyring", place: { ok: { kept: "keyring" } }, removed: true, row: "Linked with a read-only device key" },
    {
      name: "kept in the private file",
      place: { ok: { kept: "file", folder: "/home/u/.local/state/app.orvalo.Presence" } },
      removed: true,
      row: "Linked with a read-only device key, kept in /home/u/.local/state/app.orvalo.Presence (no keyring found)",
    },
    {
      name: "kept in the private file beside a locked keyring",
      place: { ok: { kept: "file", folder: "/s", reason: "the keyring is locked" } },
      removed: true,
      row: "Linked with a read-only device key, kept in /s (the keyring is locked)",
    },
    {
      name: "kept for this run only: the engine's reason",
      place: { ok: { kept: "session", reason: "the link could not be saved in /s: no space left on the device" } },
      removed: false,
      row: "Linked for this run only: the link could not be saved in /s: no space left on the device",
    },
    { name: "kept for this run only, no reason given", place: { ok: { kept: "session" } }, removed: false, row: "Linked for this run only" },
    { name: "no answer where", place: { err: "Orvalo Presence stopped before answering." }, removed: false, row: "Linked with a read-only device key" },
  ];
  const unlinked = status({ state: "needsDiscordToken", paired: false, message: "Connect your Discord account to publish Rich Presence." });
  for (const c of cases) {
    test(c.name, T, async () => {
      const replies = { presence_link_place: "hold" };
      await withPage({ clock: T0, token: TOKEN, replies, status: unlinked }, async ({ page }) => {
        await page.clock.runFor(0);
        assert.equal(await count(page, "restore_presence_device"), 1);
        await setReply(page, "presence_status", { ok: status({ state: "idle" }) });
        assert.equal(await storedToken(page), TOKEN, "kept until the engine says where the link lasts");
        await settle(page, "presence_link_place", c.place);
        await page.clock.runFor(500);
        assert.equal(await storedToken(page), c.removed ? null : TOKEN);
        assert.equal(await text(page, "#link-place-message"), c.row);
        assert.equal(await count(page, "presence_link_place"), 1, "asked once for the link");
      });
    });
  }

  test("a link the engine holds at start is never replaced by the old copy", T, async () => {
    // Loaded from the keyring, or made by a sign-in that launched the program.
    const held = status({ state: "connecting", message: "Checking what Orvalo is playing." });
    await withPage({ clock: T0, token: TOKEN, status: held }, async ({ page }) => {
      await page.clock.runFor(1000);
      assert.equal(await count(page, "restore_presence_device"), 0);
      assert.equal(await storedToken(page), null, "the old copy is dropped");
      assert.equal(await count(page, "presence_link_place"), 1, "the row still says where the link lasts");
      assert.equal(await page.$eval("#player-view", (n) => n.hidden), false);
    });
  });

  test("while the engine still reads its saved link, the old copy waits for the answer", T, async () => {
    const reading = status({ state: "connecting", paired: false,
      message: "Reading the saved Orvalo account link. Unlock your keyring if your desktop asks." });
    const outcomes = [
      ["the read finds a link", status({ state: "connecting", message: "Checking what Orvalo is playing." }), 0],
      ["the read finds none", unlinked, 1],
    ];
    for (const [what, after, handed] of outcomes) {
      await withPage({ clock: T0, token: TOKEN, status: reading }, async ({ page }) => {
        await page.clock.runFor(5000);
        assert.equal(await count(page, "restore_presence_device"), 0, `${what}: nothing handed over while reading`);
        await setReply(page, "presence_status", { ok: after });
        await page.clock.runFor(1000);
        assert.equal(await count(page, "restore_presence_device"), handed, what);
      });
    }
  });

  test("an old copy kept for this run only goes when the link is lost or a sign-in replaces it", T, async () => {
    const expired = status({ state: "needsDiscordToken", paired: false, message: "This account link expired. Connect Discord again." });
    const newer = [
      ["the engine reports the link lost", (page) => show(page, expired)],
      ["a sign-in made a newer link", (page) => emit(page, { deviceToken: NEW_TOKEN, expiresAt: "2027-01-01T00:00:00Z", ok: true })],
    ];
    for (const [what, replace] of newer) {
      const replies = { presence_link_place: { ok: { kept: "session" } } };
      await withPage({ clock: T0, token: TOKEN, replies, status: unlinked }, async ({ page }) => {
        await page.clock.runFor(0);
        await show(page, status({ state: "idle" }));
        await page.clock.runFor(500);
        assert.equal(await storedToken(page), TOKEN, `${what}: kept while it is the only lasting copy`);
        await replace(page);
        await page.clock.runFor(500);
        assert.equal(await storedToken(page), null, what);

        // The next start hands nothing back.
        await setReply(page, "presence_status", { ok: unlinked });
        await page.reload();
        await page.clock.runFor(1000);
        assert.equal(await count(page, "restore_presence_device"), 0, what);
      });
    }
  });

  test("an entry the engine refuses is dropped", T, async () => {
    const replies = { restore_presence_device: { err: "The saved Orvalo account link is invalid." } };
    await withPage({ clock: T0, token: TOKEN, replies, status: status({ state: "needsDiscordToken", paired: false }) }, async ({ page }) => {
      await page.clock.runFor(0);
      assert.equal(await storedToken(page), null);
      assert.equal(await count(page, "presence_link_place"), 0);
    });
  });
});

test("unlink forgets the token and stops the relay before asking the engine", T, async () => {
  const replies = { unlink_presence: "hold", get_audio_ticket: "hold" };
  await withPage({ clock: T0, token: TOKEN, replies, status: status({ state: "idle" }) }, async ({ page }) => {
    await page.click("#audio-relay-switch");
    assert.deepEqual(await relayState(page), { on: true, checked: "true", message: "Connecting\u2026" });

    await page.click("#unlink-button");
    assert.equal(await storedToken(page), null);
    assert.deepEqual(await relayState(page), { on: false, checked: "false", message: "Lossless Orvalo mix over a secure relay" });
    assert.equal(await count(page, "unlink_presence"), 1);

    await settle(page, "unlink_presence", { ok: status({ state: "needsDiscordToken", paired: false, message: "Connect your Discord account to publish Rich Presence." }) });
    await page.clock.runFor(0);
    assert.equal(await page.$eval("#discord-connect-view", (n) => n.hidden), false);
  });
});

describe("Connect Discord", () => {
  const unlinked = status({ state: "needsDiscordToken", paired: false, message: "Connect your Discord account to publish Rich Presence." });

  test("a failed start shows its sentence, or a fallback, and gives the button back", T, async () => {
    const cases = [
      [{ err: "Could not open the browser to sign in with Discord." }, "Could not open the browser to sign in with Discord."],
      [{ err: { code: 7 } }, "Could not open Discord sign-in."],
    ];
    await withPage({ clock: T0, status: unlinked }, async ({ page }) => {
      for (const [reply, shown] of cases) {
        await setReply(page, "start_discord_oauth", reply);
        await page.click("#discord-connect-button");
        await page.clock.runFor(0);
        assert.deepEqual(await connectButton(page), { disabled: false, text: "Connect Discord", error: shown });
      }
    });
  });

  test("waiting state, then the event's failure and success", T, async () => {
    await withPage({ clock: T0, status: unlinked, replies: { start_discord_oauth: { ok: null } } }, async ({ page }) => {
      await page.evaluate(() => (document.querySelector("#discord-connect-error").textContent = "old error"));
      await page.click("#discord-connect-button");
      await page.clock.runFor(0);
      assert.deepEqual(await connectButton(page), { disabled: true, text: "Waiting for Discord\u2026", error: "" });
      await page.clock.runFor(60000);
      assert.equal((await connectButton(page)).disabled, true, "still waiting while the user is away");

      await emit(page, { error: "Discord did not accept the sign-in.", ok: false });
      assert.deepEqual(await connectButton(page), { disabled: false, text: "Connect Discord", error: "Discord did not accept the sign-in." });

      for (const payload of [{ ok: false }, { ok: false, error: "" }]) {
        await page.click("#discord-connect-button");
        await emit(page, payload);
        assert.deepEqual(await connectButton(page), { disabled: false, text: "Connect Discord", error: "Discord sign-in failed. Try again." });
      }

      await page.click("#discord-connect-button");
      const before = await count(page, "presence_status");
      await emit(page, { deviceToken: NEW_TOKEN, expiresAt: "2027-01-01T00:00:00Z", ok: true });
      assert.deepEqual(await connectButton(page), { disabled: false, text: "Connect Discord", error: "" });
      assert.equal(await storedToken(page), null, "the page keeps no copy of the token");
      assert.equal(await count(page, "presence_status"), before + 1, "and the status refreshed");
    });
  });

  test("a success without a token stores nothing but still refreshes", T, async () => {
    await withPage({ clock: T0, status: unlinked }, async ({ page }) => {
      const before = await count(page, "presence_status");
      await emit(page, { ok: true });
      assert.equal(await storedToken(page), null);
      assert.equal(await count(page, "presence_status"), before + 1);
      await emit(page, { ok: true, deviceToken: "" });
      assert.equal(await storedToken(page), null);
    });
  });

  test("an abandoned sign-in gives the button back soon after the user returns; a late result still lands", T, async () => {
    await withPage({ clock: T0, status: unlinked, replies: { start_discord_oauth: { ok: null } } }, async ({ page }) => {
      await page.click("#discord-connect-button");
      await page.clock.runFor(0);
      // The browser takes focus, the user comes back briefly, leaves again: nothing changes yet.
      await page.evaluate(() => window.dispatchEvent(new Event("blur")));
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.clock.runFor(3000);
      await page.evaluate(() => window.dispatchEvent(new Event("blur")));
      await page.clock.runFor(10000);
      assert.equal((await connectButton(page)).disabled, true);

      // Back for good: the button returns after the grace, with no error.
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.clock.runFor(4900);
      assert.equal((await connectButton(page)).disabled, true);
      await page.clock.runFor(100);
      assert.deepEqual(await connectButton(page), { disabled: false, text: "Connect Discord", error: "" });

      const before = await count(page, "presence_status");
      await emit(page, { deviceToken: NEW_TOKEN, expiresAt: "2027-01-01T00:00:00Z", ok: true });
      assert.equal(await count(page, "presence_status"), before + 1, "a late result still refreshes");
      assert.equal(await storedToken(page), null);
    });
  });

  test("a page made visible again counts as a return; the wait gives up after two minutes anyway", T, async () => {
    await withPage({ clock: T0, status: unlinked, replies: { start_discord_oauth: { ok: null } } }, async ({ page }) => {
      await page.click("#discord-connect-button");
      await page.clock.runFor(0);
      await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
      await page.clock.runFor(5000);
      assert.equal((await connectButton(page)).disabled, false);

      await page.click("#discord-connect-button");
      await page.clock.runFor(119900);
      assert.equal((await connectButton(page)).disabled, true);
      await page.clock.runFor(100);
      assert.equal((await connectButton(page)).disabled, false);
    });
  });
});

describe("a callback the program accepted", () => {
  const unlinked = status({ state: "needsDiscordToken", paired: false, message: "Connect your Discord account to publish Rich Presence." });
  const accepted = (page) => page.evaluate(() => window.__fake.emit("discord-callback-accepted", {}));
  const waiting = { disabled: true, text: "Waiting for Discord\u2026", error: "" };

  test("keeps the button waiting through the user's return until the result arrives", T, async () => {
    await withPage({ clock: T0, status: unlinked, replies: { start_discord_oauth: { ok: null } } }, async ({ page }) => {
      const cases = [
        ["after a click, the user back in the window", true],
        ["the program launched by the callback itself, no click", false],
      ];
      for (const [what, click] of cases) {
        if (click) {
          await page.click("#discord-connect-button");
          await page.clock.runFor(0);
          await page.evaluate(() => window.dispatchEvent(new Event("blur")));
        }
        await accepted(page);
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await page.clock.runFor(60000);
        assert.deepEqual(await connectButton(page), waiting, what);
        await emit(page, { error: "Could not reach Discord to complete sign-in.", ok: false });
        assert.deepEqual(await connectButton(page),
          { disabled: false, text: "Connect Discord", error: "Could not reach Discord to complete sign-in." }, what);
      }
    });
  });

  test("a callback delivered twice gives one answer, once both completions have ended", T, async () => {
    const taken = { error: "No Discord sign-in was in progress.", ok: false };
    const linked = { deviceToken: NEW_TOKEN, expiresAt: "2027-01-01T00:00:00Z", ok: true };
    const refused = { error: "Discord rejected this sign-in.", ok: false };
    // How the program announced the two completions, the two results in the order they end, and
    // the error line left at the end.
    const cases = [
      ["two deliveries, the duplicate fails first", [{}, {}], [taken, linked], ""],
      ["one delivery of two, the link first", [{ completions: 2 }], [linked, taken], ""],
      ["two deliveries, both fail", [{}, {}], [taken, refused], refused.error],
    ];
    await withPage({ clock: T0, status: unlinked, replies: { start_discord_oauth: { ok: null } } }, async ({ page }) => {
      for (const [what, announced, results, error] of cases) {
        await page.click("#discord-connect-button");
        await page.clock.runFor(0);
        for (const payload of announced) await page.evaluate((p) => window.__fake.emit("discord-callback-accepted", p), payload);
        await emit(page, results[0]);
        assert.deepEqual(await connectButton(page), waiting, `${what}: still waiting for the other completion`);
        await emit(page, results[1]);
        assert.deepEqual(await connectButton(page), { disabled: false, text: "Connect Discord", error }, what);
      }
    });
  });

  test("a link clears the line an earlier attempt left, and nothing brings it back after an unlink", T, async () => {
    const replies = { start_discord_oauth: { ok: null }, unlink_presence: { ok: unlinked } };
    await withPage({ clock: T0, status: unlinked, replies }, async ({ page }) => {
      await page.click("#discord-connect-button");
      await page.clock.runFor(0);
      await emit(page, { error: "Discord sign-in was cancelled.", ok: false });
      assert.equal((await connectButton(page)).error, "Discord sign-in was cancelled.");

      // The user tries again in the browser; the sign-in is still pending, so the callback links.
      await accepted(page);
      await emit(page, { deviceToken: NEW_TOKEN, expiresAt: "2027-01-01T00:00:00Z", ok: true });
      assert.deepEqual(await connectButton(page), { disabled: false, text: "Connect Discord", error: "" });
      // A late copy of that callback finds the sign-in taken; it is no answer of its own.
      await accepted(page);
      await emit(page, { error: "No Discord sign-in was in progress.", ok: false });
      await show(page, status({ state: "idle" }));

      await setReply(page, "presence_status", { ok: unlinked });
      await page.click("#unlink-button");
      await page.clock.runFor(500);
      assert.equal(await page.$eval("#discord-connect-view", (n) => n.hidden), false);
      assert.deepEqual(await connectButton(page), { disabled: false, text: "Connect Discord", error: "" });
    });
  });

  test("a completion that never reports still gives the button back after two minutes", T, async () => {
    await withPage({ clock: T0, status: unlinked }, async ({ page }) => {
      await accepted(page);
      await page.clock.runFor(119900);
      assert.deepEqual(await connectButton(page), waiting);
      await page.clock.runFor(100);
      assert.equal((await connectButton(page)).disabled, false);
    });
  });
});

describe("losing the link", () => {
  // The relay is switched on by a click; its ticket request is held, so it stays "on" until the
  // page turns it off.
  const relayOn = async (page) => {
    await page.$eval("#audio-relay-switch", (n) => n.click());
    assert.equal((await relayState(page)).on, true);
  };

  test("an unpaired status after a paired one turns audio off, once", T, async () => {
    const replies = { get_audio_ticket: "hold" };
    await withPage({ clock: T0, token: TOKEN, replies, status: status({ state: "idle" }) }, async ({ page }) => {
      await page.clock.runFor(500);
      await relayOn(page);

      await show(page, status({ state: "needsDiscordToken", paired: false, message: "This account link expired. Connect Discord again." }));
      assert.equal(await storedToken(page), null);
      assert.deepEqual(await relayState(page), { on: false, checked: "false", message: "Lossless Orvalo mix over a secure relay" });

      // The loss is taken once: later unpaired statuses leave the (again switched on) relay alone.
      await relayOn(page);
      await page.clock.runFor(1500);
      assert.equal((await relayState(page)).on, true);
    });
  });

  test("a link the engine loaded itself counts too: losing it turns audio off", T, async () => {
    await withPage({ clock: T0, replies: { get_audio_ticket: "hold" }, status: status({ state: "connecting", paired: true }) }, async ({ page }) => {
      await page.clock.runFor(500);
      await relayOn(page);
      await show(page, status({ state: "disabled", enabled: false, paired: false }));
      assert.equal((await relayState(page)).on, false);
    });
  });

  test("a page that never saw the device linked changes nothing on an unpaired status", T, async () => {
    const off = status({ state: "disabled", enabled: false, paired: false });
    await withPage({ clock: T0, replies: { get_audio_ticket: "hold" }, status: off }, async ({ page }) => {
      await page.clock.runFor(500);
      await relayOn(page);
      await show(page, off);
      await page.clock.runFor(1500);
      assert.equal((await relayState(page)).on, true);
    });
  });

  test("a sign-in's link survives unpaired statuses until the engine has caught up", T, async () => {
    const off = status({ state: "disabled", enabled: false, paired: false, message: "Discord presence is off." });
    await withPage({ clock: T0, replies: { get_audio_ticket: "hold" }, status: off }, async ({ page }) => {
      await emit(page, { deviceToken: NEW_TOKEN, expiresAt: "2027-01-01T00:00:00Z", ok: true });
      await relayOn(page);
      // Presence is off, so the engine reports unpaired until its worker's next cycle.
      await page.clock.runFor(5000);
      assert.equal((await relayState(page)).on, true, "kept while the link settles");

      await show(page, status({ state: "disabled", enabled: false, paired: true, message: "Discord presence is off." }));
      await show(page, off);
      assert.equal((await relayState(page)).on, false, "a confirmed link that goes away turns audio off at once");
      assert.equal(await storedToken(page), null, "and nothing was ever stored");
    });
  });

  test("an install never confirmed counts as lost once the settling time has passed", T, async () => {
    const off = status({ state: "disabled", enabled: false, paired: false });
    await withPage({ clock: T0, replies: { get_audio_ticket: "hold" }, status: off }, async ({ page }) => {
      await emit(page, { deviceToken: NEW_TOKEN, expiresAt: "2027-01-01T00:00:00Z", ok: true });
      await relayOn(page);
      await page.clock.runFor(14000);
      assert.equal((await relayState(page)).on, true);
      await page.clock.runFor(1500);
      assert.equal((await relayState(page)).on, false);
    });
  });

  test("a status asked for before the sign-in landed says nothing about the new link", T, async () => {
    const off = status({ state: "disabled", enabled: false, paired: false });
    await withPage({ clock: T0, replies: { get_audio_ticket: "hold", presence_status: "hold" } }, async ({ page }) => {
      await page.clock.runFor(500);
      await emit(page, { deviceToken: NEW_TOKEN, expiresAt: "2027-01-01T00:00:00Z", ok: true });
      await relayOn(page);
      await page.clock.runFor(20000);
      // The question asked at load went out before the link existed.
      await settle(page, "presence_status", { ok: off });
      await page.clock.runFor(0);
      assert.equal((await relayState(page)).on, true, "an older request says nothing about the new link");
      // The one asked after the sign-in's result counts, now that the settling time has passed.
      await settle(page, "presence_status", { ok: off });
      await page.clock.runFor(0);
      assert.equal((await relayState(page)).on, false);
    });
  });

  test("a poll that overlaps the start-up restore does not count the link being restored as lost", T, async () => {
    const replies = { restore_presence_device: "hold", get_audio_ticket: "hold" };
    const initial = status({ state: "needsDiscordToken", paired: false });
    await withPage({ clock: T0, token: TOKEN, replies, status: initial }, async ({ page }) => {
      await relayOn(page);
      await page.clock.runFor(1000);
      assert.equal((await relayState(page)).on, true);
      assert.ok((await storedToken(page)) === TOKEN, "the old entry stays until it is handed over");
      await setReply(page, "presence_status", { ok: status({ state: "connecting", paired: true }) });
      await settle(page, "restore_presence_device", { ok: status({ state: "connecting", paired: true }) });
      await page.clock.runFor(500);
      assert.equal((await relayState(page)).on, true);
      assert.equal(await storedToken(page), null);
      assert.equal(await page.$eval("#player-view", (n) => n.hidden), false);
    });
  });
});

describe("a minimized or hidden window", () => {
  // The page reads document.visibilityState, which the test sets before telling the page.
  const setVisible = (page, visible) =>
    page.evaluate((shown) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (shown ? "visible" : "hidden") });
      document.dispatchEvent(new Event("visibilitychange"));
    }, visible);
  // A 3-minute track at 0:10, sampled at T0.
  const playing = status({ nowPlaying: track({ lengthMs: 180000, positionMs: 10000, sampledAtMs: T0 }) });

  const cases = [
    { name: "stops its clock and catches up at once when shown", relay: false },
    { name: "draws what it is told while hidden, as when the audio relay plays, since a lost link stops it", relay: true },
  ];
  for (const c of cases) {
    test(c.name, T, async () => {
      await withPage({ clock: T0, status: playing, replies: { get_audio_ticket: "hold" } }, async ({ page }) => {
        await page.clock.runFor(1000);
        assert.equal(await text(page, "#elapsed-time"), "0:11");
        if (c.relay) await page.$eval("#audio-relay-switch", (n) => n.click());
        const asked = await count(page, "presence_status");

        await setVisible(page, false);
        await page.clock.runFor(10000);
        assert.equal(await text(page, "#elapsed-time"), "0:11", "the clock stands while hidden");
        if (c.relay) {
          await show(page, status({ state: "needsDiscordToken", paired: false }));
          assert.equal((await relayState(page)).on, false, "a lost link stops the relay while hidden");
          await show(page, playing);
        }

        await setVisible(page, true);
        await page.clock.runFor(0);
        assert.equal(await text(page, "#elapsed-time"), c.relay ? "0:22" : "0:21");
        await page.clock.runFor(1000);
        assert.equal(await text(page, "#elapsed-time"), c.relay ? "0:23" : "0:22");
        assert.equal(await count(page, "presence_status"), asked, "told, never asked");
      });
    });
  }
});

describe("artwork", () => {
  // Real timers: image loads and their errors arrive from the network.
  const trackSrcSets = () => {
    window.__artworkSets = [];
    const descriptor = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "src");
    Object.defineProperty(HTMLImageElement.prototype, "src", {
      get: descriptor.get,
      set(value) {
        if (this.id === "artwork") window.__artworkSets.push(String(value));
        descriptor.set.call(this, value);
      },
      configurable: true,
    });
  };
  const sets = (page) => page.evaluate(() => window.__artworkSets.map((u) => new URL(u).pathname));
  async function until(page, fn, arg, what) {
    for (let i = 0; i < 250; i += 1) {
      if (await page.evaluate(fn, arg)) return;
      await sleep(20);
    }
    assert.fail(`timed out waiting for ${what}`);
  }
  // Tells the page the status `n` more times, as the window does at each change, and gives it a
  // moment: anything the page would still do about them (set the source again, fetch the image
  // again) comes before that ends.
  async function tellAgain(page, s, n) {
    for (let i = 0; i < n; i += 1) {
      await page.evaluate((status) => window.__fake.emit("presence-status-changed", status), s);
      await sleep(100);
    }
  }
  const tell = (page, s) => page.evaluate((status) => window.__fake.emit("presence-status-changed", status), s);
  const artworkIs = (pathname) => (p) => new URL(document.querySelector("#artwork").src).pathname === p;

  test("a loaded cover is assigned once and not reassigned by later statuses", T, async () => {
    const s = status({ nowPlaying: track({ artworkUrl: "/art/ok.png" }) });
    const hitsBefore = suite.server.hits.get("/art/ok.png") ?? 0;
    await withPage({ status: s, init: trackSrcSets }, async ({ page }) => {
      await until(page, artworkIs(), "/art/ok.png", "the cover");
      await until(page, () => document.querySelector("#artwork").complete, undefined, "the load");
      await tellAgain(page, s, 3);
      assert.deepEqual(await sets(page), ["/art/ok.png"]);
      assert.equal(suite.server.hits.get("/art/ok.png") - hitsBefore, 1);
    });
  });

  test("a broken cover falls back to the avatar and is not reloaded until the address changes", T, async () => {
    const broken = status({ nowPlaying: track({ artworkUrl: "/art/broken.png" }) });
    const hitsBefore = suite.server.hits.get("/art/broken.png") ?? 0;
    await withPage({ status: broken, init: trackSrcSets }, async ({ page }) => {
      await until(page, () => window.__artworkSets.length >= 2, undefined, "the fallback");
      await tellAgain(page, broken, 4);
      assert.deepEqual(await sets(page), ["/art/broken.png", "/orvalo-avatar.png"]);
      assert.equal(suite.server.hits.get("/art/broken.png") - hitsBefore, 1);
      assert.equal(await page.$eval("#artwork", (n) => new URL(n.src).pathname), "/orvalo-avatar.png");

      // A different cover is tried; coming back to the broken one tries it once more.
      await tell(page, status({ nowPlaying: track({ artworkUrl: "/art/other.png" }) }));
      await until(page, artworkIs(), "/art/other.png", "the other cover");
      await tell(page, broken);
      await until(page, () => window.__artworkSets.length >= 5, undefined, "the second fallback");
      await tellAgain(page, broken, 2);
      assert.deepEqual(await sets(page), [
        "/art/broken.png",
        "/orvalo-avatar.png",
        "/art/other.png",
        "/art/broken.png",
        "/orvalo-avatar.png",
      ]);
    });
  });

  test("a track without artwork shows the avatar", T, async () => {
    await withPage({ status: status({ nowPlaying: track({ artworkUrl: "/art/ok.png" }) }), init: trackSrcSets }, async ({ page }) => {
      await until(page, artworkIs(), "/art/ok.png", "the cover");
      await tell(page, status({ nowPlaying: track({ artworkUrl: null }) }));
      await until(page, artworkIs(), "/orvalo-avatar.png", "the avatar");
      assert.equal(await page.$eval("#artwork", (n) => n.alt), "Night Drive album artwork");
    });
  });
});
