import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, savedConfig, SETTINGS } from "./support/harness.mjs";

const suite = pageSuite();

test("the document links one module script, one style sheet and the favicon, and needs no network", async () => {
  const p = await suite.open();
  try {
    const head = await p.page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      charset: document.characterSet,
      icon: [...document.querySelectorAll("link[rel=icon]")].map((l) => [l.getAttribute("type"), l.getAttribute("href")]),
      viewport: document.querySelector("meta[name=viewport]").content,
      scripts: [...document.querySelectorAll("script")].map((s) => [s.type, s.hasAttribute("crossorigin"), s.getAttribute("src")]),
      sheets: [...document.querySelectorAll("link[rel=stylesheet]")].map((l) => [l.hasAttribute("crossorigin"), l.getAttribute("href")]),
      mount: document.querySelectorAll("#app").length,
    }));
    assert.equal(head.lang, "en");
    assert.equal(head.title, "Thermal Desktop Printer");
    assert.equal(head.charset, "UTF-8");
    assert.deepEqual(head.icon, [["image/svg+xml", "/vite.svg"]]);
    assert.equal(head.viewport, "width=device-width, initial-scale=1.0");
    assert.equal(head.scripts.length, 1);
    assert.deepEqual(head.scripts[0].slice(0, 2), ["module", true]);
    assert.match(head.scripts[0][2], /^\/assets\/index-[\w-]+\.js$/);
    assert.equal(head.sheets.length, 1);
    assert.equal(head.sheets[0][0], true);
    assert.match(head.sheets[0][1], /^\/assets\/index-[\w-]+\.css$/);
    assert.equal(head.mount, 1);
  } finally {
    await p.close();
  }
});

test("fonts come with the page: Inter and the icon font load without leaving the machine", async () => {
  const p = await suite.open();
  try {
    const hosts = new Set();
    p.page.on("request", (r) => hosts.add(new URL(r.url()).host));
    await p.page.reload();
    await p.page.waitForSelector("h1");
    const fonts = await p.page.evaluate(async () => {
      await document.fonts.ready;
      const loaded = [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family.replace(/"/g, "")} ${f.weight}`);
      const icon = document.querySelector(".material-icons").getBoundingClientRect();
      return { loaded, body: getComputedStyle(document.body).fontFamily, iconWidth: icon.width };
    });
    assert.ok(fonts.loaded.includes("Material Icons 400"), fonts.loaded.join());
    assert.ok(fonts.loaded.some((f) => f.startsWith("Inter")), fonts.loaded.join());
    assert.match(fonts.body, /^Inter, sans-serif$/);
    assert.ok(fonts.iconWidth < 20, "the ligature draws one glyph, not its name");
    assert.deepEqual([...hosts].filter((h) => !h.startsWith("127.0.0.1:")), []);
  } finally {
    await p.close();
  }
});

test("the connection fields stand one above the other below 768 px, side by side from 768 px", async (t) => {
  for (const c of [
    { width: 767, sideBySide: false },
    { width: 768, sideBySide: true },
  ]) {
    await t.test(`${c.width} px`, async () => {
      const p = await suite.open({ viewport: { width: c.width, height: 900 } });
      try {
        const [url, key] = await Promise.all(
          ["#domain-field", "#key-field"].map((s) => p.page.$eval(s, (el) => el.getBoundingClientRect().toJSON())),
        );
        assert.equal(url.top === key.top && key.left > url.right, c.sideBySide);
        assert.equal(key.top >= url.bottom, !c.sideBySide);
      } finally {
        await p.close();
      }
    });
  }
});

test("the summary's URL and a job's text are cut after 30 and 60 characters", async (t) => {
  const cases = [
    { url: `https://${"a".repeat(22)}`, shown: `https://${"a".repeat(22)}` },
    { url: `https://${"a".repeat(23)}`, shown: `https://${"a".repeat(22)}...` },
  ];
  for (const c of cases) {
    await t.test(`URL of ${c.url.length}`, async () => {
      const p = await suite.open({ answers: { get_config: savedConfig({ domainUrl: c.url }) } });
      try {
        await p.click("#start-service");
        assert.equal(await p.text("#summary-url"), `URL: ${c.shown}`);
      } finally {
        await p.close();
      }
    });
  }
  for (const [length, shown] of [
    [60, "x".repeat(60)],
    [61, `${"x".repeat(60)}...`],
  ]) {
    await t.test(`job text of ${length}`, async () => {
      const payload = "x".repeat(length);
      const p = await suite.open({
        answers: {
          get_config: savedConfig(),
          poll_print_jobs: {
            value: {
              status: 200,
              message: "Processed 1 jobs: 1 successful, 0 failed, 0 skipped",
              successful_jobs: 1,
              processed_jobs: [{ job_id: 1, status: "done", printer_name: "P", payload }],
            },
          },
        },
      });
      try {
        await p.click("#start-service");
        await p.tick(3000);
        assert.equal(await p.page.$eval(".history-entry > :nth-child(2)", (e) => e.textContent), shown);
      } finally {
        await p.close();
      }
    });
  }
});

test("an update dialog opened over the full-screen log lies above it, the exit button above both", async () => {
  const p = await suite.open({ answers: { get_config: savedConfig({ printerMappings: { Bar: "P" } }) } });
  try {
    await p.click("#logs-full-screen");
    await p.emit("check-for-updates");
    const onTop = await p.page.evaluate(() => ({
      middle: document.elementFromPoint(600, 450)?.closest("#update-dialog") !== null,
      exit: document.elementFromPoint(...(() => {
        const b = document.querySelector("#logs-exit-full-screen").getBoundingClientRect();
        return [b.x + b.width / 2, b.y + b.height / 2];
      })())?.id,
    }));
    assert.deepEqual(onTop, { middle: true, exit: "logs-exit-full-screen" });
  } finally {
    await p.close();
  }
});

test("the page starts in its initial state", async () => {
  const p = await suite.open({ answers: { get_config: { defer: true } } });
  try {
    assert.equal(await p.text("#status-chip"), "Disconnected");
    assert.equal(await p.text("#printer-hint"), 'Click "Refresh Printers" to fetch and configure printer mappings');
    assert.equal(await p.text("#start-service"), "play_arrow Save & Start Printing");
    assert.equal(await p.text("#autostart-button"), "power_off Enable Autostart");
    assert.equal(await p.text("#autostart-line"), "power_off Autostart: Disabled");
    assert.equal(await p.text("#version-badge"), "v2.0.33");
    assert.equal(await p.page.inputValue("#domainUrl"), "");
    assert.equal(await p.page.getAttribute("#key", "placeholder"), "Enter your API key");
    assert.equal(await p.exists(".fade-in"), true);
    // The form never submits: Enter in a field neither reloads nor starts a test.
    await p.fill("#domainUrl", SETTINGS.url);
    await p.page.press("#domainUrl", "Enter");
    await p.settle();
    assert.equal(await p.exists("#validation-message"), false);
    assert.equal(await p.exists("#connection-message"), false);
  } finally {
    await p.close();
  }
});
