import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, savedConfig, SETTINGS, CONFIG_PATH } from "./support/harness.mjs";
import { startBackend } from "./support/backend.mjs";

const suite = pageSuite();
let backend;
before(async () => {
  backend = await startBackend();
});
after(async () => {
  await backend?.close();
});

const URL_MESSAGE = "❌ Domain URL is required.";
const KEY_MESSAGE = "❌ Key is required and must be 10-30 characters.";

test("validateForm checks the trimmed URL, then the key's untrimmed length, before a start", async (t) => {
  const cases = [
    { name: "both empty", url: "", key: "", message: URL_MESSAGE },
    { name: "URL of blanks: the key is not checked", url: "   ", key: "          ", message: URL_MESSAGE },
    { name: "key of ten blanks", url: SETTINGS.url, key: "          ", message: KEY_MESSAGE },
    { name: "nine characters and a blank pass, nine are sent", url: SETTINGS.url, key: "abcdefghi ", sent: "abcdefghi" },
    { name: "29 characters between two blanks are 31", url: SETTINGS.url, key: ` ${"k".repeat(29)} `, message: KEY_MESSAGE },
    { name: "30 characters pass", url: SETTINGS.url, key: "k".repeat(30), sent: "k".repeat(30) },
    { name: "31 characters fail", url: SETTINGS.url, key: "k".repeat(31), message: KEY_MESSAGE },
    { name: "surrounding blanks in the URL are trimmed when sent", url: `  ${SETTINGS.url}/ `, key: SETTINGS.key, sent: SETTINGS.key, sentUrl: `${SETTINGS.url}/` },
  ];
  // One page for the table: a case that starts the service is stopped before the next.
  const p = await suite.open();
  try {
    for (const c of cases) {
      await t.test(c.name, async () => {
        if (await p.exists("#stop-service")) await p.click("#stop-service");
        await p.fill("#domainUrl", c.url);
        await p.fill("#key", c.key);
        await p.clearCalls();
        await p.click("#start-service");
        const saves = await p.calls("save_config");
        if (c.message) {
          assert.equal(await p.text("#validation-message"), c.message);
          assert.deepEqual(await p.names(), [], "nothing is sent");
          assert.equal(await p.text("#status-chip"), "Disconnected");
        } else {
          assert.equal(await p.exists("#validation-message"), false);
          assert.equal(saves.length, 1);
          assert.equal(saves[0].args.config.key, c.sent);
          assert.equal(saves[0].args.config.domainUrl, c.sentUrl ?? SETTINGS.url);
          assert.equal(await p.text("#status-chip"), "Print Service Active");
        }
      });
    }
  } finally {
    await p.close();
  }
});

test("the save request carries the whole record of the moment, in its order", async () => {
  const p = await suite.open({
    answers: { get_config: savedConfig({ printerName: "OLD", printerMappings: { Bar: "Star-1" }, drawerPin: true }) },
  });
  try {
    const [first] = await p.calls("save_config");
    assert.deepEqual(Object.keys(first.args), ["configPath", "config"]);
    assert.equal(first.args.configPath, CONFIG_PATH);
    assert.deepEqual(Object.keys(first.args.config), [
      "domainUrl",
      "key",
      "printerName",
      "printerMappings",
      "openDrawerAfterPrint",
      "drawerPin",
    ]);
    assert.deepEqual(first.args.config, {
      domainUrl: SETTINGS.url,
      key: SETTINGS.key,
      printerName: "POS80",
      printerMappings: { Bar: "Star-1" },
      openDrawerAfterPrint: false,
      drawerPin: true,
    });
  } finally {
    await p.close();
  }
});

test("every change saves once, one second after it, with the state when the timer fires", async (t) => {
  const cases = [
    {
      name: "five keystrokes 300 ms apart give five saves",
      run: async (p) => {
        await p.fill("#domainUrl", SETTINGS.url);
        for (const ch of "12345") {
          await p.type("#key", ch);
          await p.tick(300);
        }
        await p.tick(1000);
      },
      // keystrokes at 0, 300, ... 1200; each save reads the key as it stands 1 s later
      saves: [
        { at: 1000, key: "1234" },
        { at: 1300, key: "12345" },
        { at: 1600, key: "12345" },
        { at: 1900, key: "12345" },
        { at: 2200, key: "12345" },
      ],
    },
    {
      name: "clearing the URL schedules nothing and pending saves skip",
      run: async (p) => {
        await p.fill("#domainUrl", SETTINGS.url);
        await p.fill("#key", SETTINGS.key);
        await p.tick(500);
        await p.fill("#domainUrl", "");
        await p.tick(2000);
      },
      saves: [],
    },
    {
      name: "switch on and off within a second saves twice, both off",
      run: async (p) => {
        await p.fill("#domainUrl", SETTINGS.url);
        await p.fill("#key", SETTINGS.key);
        await p.tick(1000);
        await p.clearCalls();
        await p.click("label:has(#open-drawer-switch)");
        await p.tick(400);
        await p.click("label:has(#open-drawer-switch)");
        await p.tick(1000);
      },
      saves: [
        { at: 2000, drawer: false },
        { at: 2400, drawer: false },
      ],
    },
    {
      name: "a pin choice saves its value",
      run: async (p) => {
        await p.fill("#domainUrl", SETTINGS.url);
        await p.fill("#key", SETTINGS.key);
        await p.click("label:has(#open-drawer-switch)");
        await p.tick(1000);
        await p.clearCalls();
        await p.click("label:has(#pin-1)");
        await p.tick(1000);
      },
      saves: [{ at: 2000, pin: true, drawer: true }],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open();
      try {
        const start = await p.page.evaluate(() => Date.now());
        await p.clearCalls();
        await c.run(p);
        const saves = (await p.calls("save_config")).map((s) => ({
          at: s.at - start,
          ...(c.saves[0]?.key !== undefined ? { key: s.args.config.key } : {}),
          ...(c.saves[0]?.drawer !== undefined ? { drawer: s.args.config.openDrawerAfterPrint } : {}),
          ...(c.saves[0]?.pin !== undefined ? { pin: s.args.config.drawerPin } : {}),
        }));
        assert.deepEqual(saves, c.saves);
      } finally {
        await p.close();
      }
    });
  }
});

test("no save replaces stored settings with what the page held before start-up applied them", async (t) => {
  const STORED = {
    domainUrl: SETTINGS.url,
    key: SETTINGS.key,
    printerName: "POS80",
    printerMappings: { Kitchen: "EPSON-TM-T20" },
    openDrawerAfterPrint: true,
    drawerPin: true,
  };
  const TYPED = { url: "https://typed.example.test", key: "typed-key-000001" };
  const TYPED_RECORD = {
    domainUrl: TYPED.url,
    key: TYPED.key,
    printerName: "POS80",
    printerMappings: {},
    openDrawerAfterPrint: true,
    drawerPin: false,
  };
  // The stored file wins: every save carries it, the early edits are not written.
  const storedWins = {
    config: { value: STORED },
    saved: STORED,
    form: { url: SETTINGS.url, drawer: true, pin1: true },
    running: true,
  };
  // Nothing was stored: the early edits are what every save carries.
  const typingKept = { saved: TYPED_RECORD, form: { url: TYPED.url, drawer: true, pin1: false }, running: false };
  const cases = [
    {
      name: "a stored file, edits typed while the settings path is held back",
      held: "get_config_path_command",
      ...storedWins,
    },
    {
      name: "a stored file, edits typed while the stored settings are being read",
      held: "get_config",
      ...storedWins,
    },
    {
      name: "a first run without a file: early typing is saved, not lost",
      held: "get_config_path_command",
      config: savedConfig({ domainUrl: "", key: "" }),
      ...typingKept,
    },
    {
      name: "a first run with a default URL: the typed URL stays",
      held: "get_config",
      config: savedConfig({ domainUrl: "https://env.example.test", key: "" }),
      ...typingKept,
    },
    {
      name: "an unreadable file: nothing was read, the typing saves as later typing would",
      held: "get_config",
      config: { error: "Permission denied" },
      ...typingKept,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open({ answers: { get_config: c.config, [c.held]: { defer: true } } });
      try {
        await p.fill("#domainUrl", TYPED.url);
        await p.fill("#key", TYPED.key);
        await p.click("label:has(#open-drawer-switch)");
        await p.tick(1500);
        assert.equal((await p.calls("save_config")).length, 0, "held while the stored settings are unknown");
        if (c.held === "get_config_path_command") await p.release(c.held, { value: CONFIG_PATH });
        else await p.release(c.held, c.config);
        await p.tick(2000);
        const calls = await p.calls();
        const read = calls.findIndex((call) => call.name === "get_config");
        const saves = calls.map((call, at) => ({ ...call, at })).filter((call) => call.name === "save_config");
        assert.ok(saves.length >= 1, "the edits are saved once start-up has read the settings");
        for (const save of saves) {
          assert.ok(save.at > read, "no save before the stored settings were read");
          assert.equal(save.args.configPath, CONFIG_PATH);
          assert.deepEqual(save.args.config, c.saved);
        }
        assert.equal(await p.shownUrl(), c.form.url);
        assert.equal(await p.page.isChecked("#open-drawer-switch"), c.form.drawer);
        assert.equal(await p.page.isChecked("#pin-1"), c.form.pin1);
        assert.equal(await p.text("#status-chip"), c.running ? "Print Service Active" : "Disconnected");
      } finally {
        await p.close();
      }
    });
  }
});

test("the connection test asks the back end directly, with its key, across origins", async (t) => {
  const cases = [
    { name: "200 with JSON", path: "/ok", message: "✅ Connection established successfully!", loads: true },
    { name: "401 with JSON", path: "/denied", message: "❌ Connection failed", loads: false },
    { name: "200 with an empty body", path: "/empty", prefix: "❌ Connection failed: ", loads: false },
    { name: "no CORS headers", path: "/nocors", prefix: "❌ Connection failed: ", loads: false, refused: true },
    {
      name: "a trailing slash is kept",
      path: "/ok/",
      message: "✅ Connection established successfully!",
      loads: true,
      requested: "/ok//api/test-connection",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open();
      try {
        await p.fill("#domainUrl", ` ${backend.url}${c.path} `);
        await p.fill("#key", ` ${SETTINGS.key} `);
        backend.requests.length = 0;
        await p.click("#test-connection");
        const message = await p.until(() => {
          const text = document.querySelector("#connection-message")?.textContent.trim();
          return text && text !== "🔄 Testing connection..." ? text : null;
        });
        if (c.message) assert.equal(message, c.message);
        else assert.ok(message.startsWith(c.prefix) && message.length > c.prefix.length, message);
        const preflight = backend.requests.find((r) => r.method === "OPTIONS");
        assert.equal(preflight?.path, c.requested ?? `${c.path}/api/test-connection`, "a preflight for the key header");
        const get = backend.requests.find((r) => r.method === "GET");
        if (c.refused) assert.equal(get, undefined, "the engine never sends a request its preflight refused");
        else assert.equal(get.key, SETTINGS.key, "the trimmed key in X-QUORLEMINT-KEY");
        assert.equal((await p.calls("fetch_printers")).length, c.loads ? 1 : 0);
        assert.equal(await p.text("#status-chip"), "Disconnected");
      } finally {
        await p.close();
      }
    });
  }
});

test("exactly one of the Connection card and the summary shows", async () => {
  const p = await suite.open({ answers: { get_config: savedConfig() } });
  const shown = async () => ({
    card: await p.exists("#connection-card"),
    done: await p.exists("#configure-done"),
    summary: await p.exists("#polling-summary"),
  });
  try {
    assert.deepEqual(await shown(), { card: true, done: false, summary: false }, "stopped");
    await p.click("#start-service");
    assert.deepEqual(await shown(), { card: false, done: false, summary: true }, "running");
    assert.equal(await p.text("#summary-key"), "Key: ***");
    await p.click("#configure-button");
    assert.deepEqual(await shown(), { card: true, done: true, summary: false }, "running, configure mode");
    await p.click("#stop-service");
    assert.deepEqual(await shown(), { card: true, done: true, summary: false }, "stopped, configure mode");
    await p.click("#start-service");
    assert.deepEqual(await shown(), { card: true, done: true, summary: false }, "started again in configure mode");
    await p.click("#configure-done");
    assert.deepEqual(await shown(), { card: false, done: false, summary: true });
  } finally {
    await p.close();
  }
});

test("the key never reaches the page's text, its markup or the console", async () => {
  const key = "SeCrEt-KeY-4242";
  const p = await suite.open({
    answers: {
      get_latest_logs: { value: ["[2025-03-14T10:00:00+00:00] Polling"] },
      poll_print_jobs: { value: { status: 401, body: "denied" } },
    },
  });
  try {
    await p.fill("#domainUrl", `${backend.url}/denied`);
    await p.fill("#key", key);
    await p.click("#test-connection");
    await p.until(() => document.querySelector("#connection-message")?.textContent.includes("failed"));
    await p.click("#start-service");
    await p.tick(3000);
    await p.click("#configure-button");
    const html = await p.page.content();
    const text = await p.page.evaluate(() => document.body.innerText);
    const consoleLines = await p.stub("console");
    assert.equal(await p.page.getAttribute("#key", "type"), "password");
    assert.ok(!html.includes(key), "not in the markup");
    assert.ok(!text.includes(key), "not in the text");
    assert.ok(!consoleLines.some((line) => line.includes(key)), "not in the console");
  } finally {
    await p.close();
  }
});
