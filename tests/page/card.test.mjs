// The Discord card view: drawn from what `presence_card` answers (the activity Discord was last
// sent), asked for only while the view is shown, fitting the window and read by a screen reader.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { pageSuite, status, track, setReply, calls } from "./harness.mjs";

const T0 = Date.UTC(2031, 2, 14, 12, 0, 0);
const NOW_S = T0 / 1000;
const T = { timeout: 45000 };
const COVER_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="#c04"/><circle cx="32" cy="32" r="16" fill="#fc0"/></svg>';

const suite = pageSuite({ routes: { "/cover.svg": { type: "image/svg+xml", body: COVER_SVG } }, artifacts: "card" });

// The worked example as the engine sends it, with the member-list choice and what is overridden.
function activity(overrides = {}) {
  return {
    assets: {
      large_image: "/cover.svg",
      large_text: "Open Roads \u2014 Example Band \u2022 4:03",
      large_url: "https://orvalo.test/track/42",
    },
    buttons: [
      { label: "Open track", url: "https://orvalo.test/track/42" },
      { label: "Open Orvalo", url: "https://orvalo.test" },
    ],
    details: "Night Drive",
    details_url: "https://orvalo.test/track/42",
    instance: false,
    name: "Orvalo",
    state: "Example Band",
    state_url: "https://orvalo.test/track/42",
    timestamps: { start: NOW_S - 61, end: NOW_S + 182 },
    type: 2,
    ...overrides,
  };
}

function without(object, ...keys) {
  const copy = { ...object };
  for (const key of keys) delete copy[key];
  return copy;
}

const LIVE = status({ nowPlaying: track() });

function withCard(reply, fn, options = {}) {
  return suite.withPage({ clock: T0, status: LIVE, replies: { presence_card: reply }, runFor: 500, ...options }, async (opened) => {
    await fn(opened);
    assert.deepEqual(opened.errors, []);
  });
}

async function openCard(page) {
  await page.getByRole("button", { name: "Discord card", exact: true }).click();
  await page.clock.runFor(0);
}

// What the view shows, as a reader of the screen sees it.
function seen(page) {
  return page.evaluate(() => {
    const view = document.querySelector("#card-view");
    const shown = (n) => n !== null && n.getClientRects().length > 0;
    const textOf = (selector) => {
      const n = view.querySelector(selector);
      return shown(n) ? n.textContent : null;
    };
    const img = view.querySelector(".card-art img");
    const time = view.querySelector(".card-time");
    return {
      memberLine: textOf(".member-activity"),
      held: textOf(".card-note.is-held"),
      empty: textOf(".card-note:not(.is-held):not(.is-kept-off):not(.is-refused)"),
      keptOff: textOf(".card-note.is-kept-off"),
      refused: textOf(".card-note.is-refused"),
      header: textOf(".card-header"),
      details: textOf(".card-details"),
      state: textOf(".card-state"),
      caption: textOf(".card-caption"),
      artwork: shown(img) ? [new URL(img.src).pathname, img.alt] : null,
      time: shown(time)
        ? [...time.querySelectorAll(".card-clock span")]
            .map((s) => s.textContent)
            .concat(Math.round(parseFloat(time.querySelector(".card-bar span").style.width)))
        : null,
      buttons: shown(view.querySelector(".card-buttons")) ? [...view.querySelectorAll(".card-button")].map((b) => b.textContent) : null,
    };
  });
}

const REFUSED =
  'Discord did not accept the card for this track: child "activity" fails because [child "details" fails because ["details" contains a phrase that is not allowed]]';

describe("the card as Discord shows it", () => {
  const card = (overrides) => ({ ok: { activity: activity(overrides), held: false, memberListShows: "orvalo" } });
  const full = {
    header: "Listening to Orvalo",
    details: "Night Drive",
    state: "Example Band",
    caption: "Open Roads \u2014 Example Band \u2022 4:03",
    artwork: ["/cover.svg", "Open Roads \u2014 Example Band \u2022 4:03"],
    time: ["1:01", "4:03", 25], // half a second in: 61.5 s of 243, in whole percent
    buttons: ["Open track", "Open Orvalo"],
    held: null,
    empty: null,
    keptOff: null,
    refused: null,
  };
  const rows = [
    // name, reply, what differs from the full card
    ["the full card; the member list names Orvalo", card(), { memberLine: "Listening to Orvalo" }],
    ["the member list names the artist", card({ status_display_type: 1 }), { memberLine: "Listening to Example Band" }],
    ["the member list names the title", card({ status_display_type: 2 }), { memberLine: "Listening to Night Drive" }],
    [
      "no artwork: the application's picture and no caption",
      card({ assets: undefined }),
      { memberLine: "Listening to Orvalo", caption: null, artwork: ["/orvalo-avatar.png", "Orvalo"] },
    ],
    [
      "no track link: one button",
      { ok: { activity: without(activity({ buttons: [{ label: "Open Orvalo", url: "https://orvalo.test" }] }), "details_url", "state_url"), held: false, memberListShows: "orvalo" } },
      { memberLine: "Listening to Orvalo", buttons: ["Open Orvalo"] },
    ],
    ["paused: no time bar", card({ timestamps: undefined }), { memberLine: "Listening to Orvalo", time: null }],
    [
      "past its end: the bar stays full",
      card({ timestamps: { start: NOW_S - 300, end: NOW_S - 57 } }),
      { memberLine: "Listening to Orvalo", time: ["4:03", "4:03", 100] },
    ],
    [
      "a bare document: no artwork, no links, no times",
      { ok: { activity: without(activity({ buttons: [{ label: "Open Orvalo", url: "https://orvalo.test" }] }), "assets", "timestamps", "details_url", "state_url"), held: false, memberListShows: "title" } },
      { memberLine: "Listening to Orvalo", caption: null, artwork: ["/orvalo-avatar.png", "Orvalo"], time: null, buttons: ["Open Orvalo"] },
    ],
    [
      "an update held back: what Discord still shows, and that the new track follows",
      { ok: { activity: activity({ status_display_type: 1 }), held: true, memberListShows: "title" } },
      { memberLine: "Listening to Example Band", held: "Discord still shows this card. The update follows in a few seconds." },
    ],
    [
      "Discord refused the current track's card: the card it still shows, and why",
      { ok: { activity: activity(), held: false, memberListShows: "orvalo", refused: REFUSED } },
      { memberLine: "Listening to Orvalo", refused: REFUSED },
    ],
  ];
  for (const [name, reply, differs] of rows) {
    test(name, T, async () => {
      await withCard(reply, async ({ page }) => {
        await openCard(page);
        const stripped = (object) => JSON.parse(JSON.stringify(object));
        assert.deepEqual(await seen(page), { ...full, ...stripped(differs) });
      });
    });
  }

  const nothing = {
    memberLine: null,
    header: null,
    details: null,
    state: null,
    caption: null,
    artwork: null,
    time: null,
    buttons: null,
    held: null,
    keptOff: null,
    refused: null,
  };
  const empty = [
    ["nothing sent, or cleared", { ok: { activity: null, held: false, memberListShows: "artist" } }, "Discord shows no activity of yours right now."],
    ["a clear held back shows nothing held", { ok: { activity: null, held: true, memberListShows: "orvalo" } }, "Discord shows no activity of yours right now."],
    ["a refused first card: nothing shown, and why", { ok: { activity: null, held: false, memberListShows: "orvalo", refused: REFUSED } }, "Discord shows no activity of yours right now.", REFUSED],
    ["the engine cannot answer", { err: "unknown command presence_card" }, "The preview is not available right now."],
    ["an answer that is no card", { ok: "nonsense" }, "The preview is not available right now."],
  ];
  for (const [name, reply, sentence, refused = null] of empty) {
    test(name, T, async () => {
      await withCard(reply, async ({ page }) => {
        await openCard(page);
        assert.deepEqual(await seen(page), { ...nothing, empty: sentence, refused });
      });
    });
  }

  // The user keeps the track off Discord: the view says that nothing is shown, and why.
  const keptOff = [
    ["a private session", "Private until 15:20: Discord shows nothing."],
    ["an artist on the hide list", "Hidden from Discord: this artist is on your hide list."],
    ["a title on the hide list", "Hidden from Discord: this title is on your hide list."],
  ];
  for (const [name, sentence] of keptOff) {
    test(`${name} says so`, T, async () => {
      await withCard({ ok: { activity: null, held: false, memberListShows: "orvalo", keptOff: sentence } }, async ({ page }) => {
        await openCard(page);
        assert.deepEqual(await seen(page), { ...nothing, empty: null, keptOff: `Nothing is shown on Discord ${sentence}` });
        const note = page.locator(".card-note.is-kept-off");
        assert.equal(await note.getAttribute("role"), "status");
        // Gone again once Discord shows the track.
        await setReply(page, "presence_card", { ok: { activity: activity(), held: false, memberListShows: "orvalo", keptOff: null } });
        await page.clock.runFor(1000);
        assert.equal((await seen(page)).keptOff, null);
        assert.equal((await seen(page)).details, "Night Drive");
      });
    });
  }
});

describe("the view", () => {
  test("asks only while it is shown, once a second, and stands in for the player meanwhile", T, async () => {
    await withCard({ ok: { activity: activity(), held: false, memberListShows: "orvalo" } }, async ({ page }) => {
      await page.clock.runFor(3000);
      assert.equal((await calls(page, "presence_card")).length, 0, "nothing asked before the view opens");
      const nowPlaying = page.getByRole("button", { name: "Now Playing", exact: true });
      const cardButton = page.getByRole("button", { name: "Discord card", exact: true });

      await openCard(page);
      await page.clock.runFor(3000);
      assert.equal((await calls(page, "presence_card")).length, 4);
      const layout = () =>
        page.evaluate(() => ({
          title: document.querySelector(".toolbar h1").textContent,
          player: getComputedStyle(document.querySelector("#player-view")).display,
          control: getComputedStyle(document.querySelector("#presence-control")).display,
          card: getComputedStyle(document.querySelector("#card-view")).display,
        }));
      assert.deepEqual(await layout(), { title: "Discord card", player: "none", control: "none", card: "block" });
      assert.equal(await cardButton.getAttribute("aria-current"), "page");
      assert.equal(await nowPlaying.getAttribute("aria-current"), null);
      // The clock moves the bar between answers as well: 61 s in at T0, 6.5 s later.
      assert.deepEqual((await seen(page)).time.slice(0, 2), ["1:07", "4:03"]);

      await nowPlaying.click();
      await page.clock.runFor(3000);
      assert.equal((await calls(page, "presence_card")).length, 4, "nothing asked once the view is left");
      assert.deepEqual(await layout(), { title: "Now Playing", player: "block", control: "flex", card: "none" });
      assert.equal(await nowPlaying.getAttribute("aria-current"), "page");
      assert.equal(await cardButton.getAttribute("aria-current"), null);
    });
  });

  test("a slow answer never replaces a newer one", T, async () => {
    await withCard("hold", async ({ page }) => {
      await openCard(page);
      await setReply(page, "presence_card", { ok: { activity: activity({ details: "Sunrise" }), held: false, memberListShows: "orvalo" } });
      await page.clock.runFor(1000);
      assert.equal((await seen(page)).details, "Sunrise");
      await page.evaluate(
        (old) => window.__fake.settle("presence_card", { ok: { activity: old, held: false, memberListShows: "orvalo" } }),
        activity(),
      );
      await page.clock.runFor(0);
      assert.equal((await seen(page)).details, "Sunrise");
    });
  });

  test("a picture that does not load gives way to the application's picture", T, async () => {
    const broken = { large_image: "/missing.png", large_text: "Open Roads", large_url: "https://orvalo.test" };
    const asked = () => suite.server.hits.get("/missing.png") ?? 0;
    const askedBefore = asked();
    await withCard({ ok: { activity: activity({ assets: broken }), held: false, memberListShows: "orvalo" } }, async ({ page }) => {
      await openCard(page);
      // The page's timers run on the test's clock; the load error comes by itself.
      for (let tries = 0; tries < 100; tries += 1) {
        if (await page.$eval(".card-art img", (img) => img.src.endsWith("/orvalo-avatar.png"))) break;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      await page.clock.runFor(3000);
      assert.equal(await page.$eval(".card-art img", (img) => new URL(img.src).pathname), "/orvalo-avatar.png");
      assert.equal(asked() - askedBefore, 1, "the broken address is not asked for again on every answer");
    });
  });

  test("fits the window with long texts and a held update, and is read by a screen reader", T, async () => {
    const long = "An extraordinarily long piece of text that goes on and on well past the edge ".repeat(3);
    const reply = {
      ok: {
        activity: activity({ details: long, state: long, status_display_type: 2, assets: { large_image: "/cover.svg", large_text: long } }),
        held: true,
        memberListShows: "title",
      },
    };
    await withCard(reply, async ({ page }) => {
      await openCard(page);
      const fit = await page.evaluate(() => {
        const content = document.querySelector(".content");
        const right = content.getBoundingClientRect().right;
        return {
          scrolls: content.scrollHeight > content.clientHeight,
          // Every box of the view; the text inside a line cut with an ellipsis runs on unseen.
          inside: [...document.querySelectorAll("#card-view *")]
            .filter((n) => !n.parentElement.closest(".member-activity, .card-lines > *"))
            .filter((n) => n.getBoundingClientRect().right > right + 0.5)
            .map((n) => n.className),
          oneLine: [".card-details", ".card-state", ".card-caption", ".member-activity"].map((s) => {
            const n = document.querySelector(s);
            return n.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(n).fontSize) && n.scrollWidth > n.clientWidth;
          }),
        };
      });
      assert.deepEqual(fit, { scrolls: false, inside: [], oneLine: [true, true, true, true] });

      const view = page.getByRole("region", { name: "Discord card" });
      const cardGroup = view.getByRole("group", { name: "Your activity card" });
      assert.equal(await cardGroup.count(), 1);
      assert.equal(await cardGroup.getByRole("img", { name: long }).count(), 1);
      assert.equal(await cardGroup.getByRole("progressbar", { name: "Time on the card" }).getAttribute("aria-valuetext"), "1:01 of 4:03");
      const buttons = cardGroup.getByRole("list", { name: "Buttons on the card" }).getByRole("listitem");
      assert.deepEqual(await buttons.allTextContents(), ["Open track", "Open Orvalo"]);
      assert.equal(await view.getByRole("status").textContent(), "Discord still shows this card. The update follows in a few seconds.");
      const tree = await view.ariaSnapshot();
      assert.match(tree, /Listening to/);
      assert.match(tree, /In the member list/);
      await page.screenshot({ path: path.join(suite.artifacts, "card-held-long-700x470.png") });
    });
  });

  test("screenshots of the card, as the artifacts show it", T, async () => {
    const shots = [
      ["card-artist-700x470.png", { activity: activity({ status_display_type: 1 }), held: false, memberListShows: "artist" }],
      ["card-held-700x470.png", { activity: activity(), held: true, memberListShows: "orvalo" }],
      ["card-nothing-700x470.png", { activity: null, held: false, memberListShows: "orvalo" }],
    ];
    for (const [file, reply] of shots) {
      await withCard({ ok: reply }, async ({ page }) => {
        await openCard(page);
        await page.screenshot({ path: path.join(suite.artifacts, file) });
      });
    }
  });

  test("a button of the toolbar opens its own screen: the card gives way", T, async () => {
    const addToolbarButton = () => {
      document.addEventListener("DOMContentLoaded", () => {
        setTimeout(() => {
          const button = document.createElement("button");
          button.type = "button";
          button.textContent = "Another screen";
          document.querySelector(".toolbar").append(button);
        }, 0);
      });
    };
    await withCard(
      { ok: { activity: activity(), held: false, memberListShows: "orvalo" } },
      async ({ page }) => {
        await openCard(page);
        await page.getByRole("button", { name: "Another screen" }).click();
        await page.clock.runFor(0);
        assert.equal(await page.$eval("#card-view", (n) => n.hidden), true);
        assert.equal(await page.$eval(".toolbar h1", (n) => n.textContent), "Now Playing");
      },
      { init: addToolbarButton },
    );
  });
});
