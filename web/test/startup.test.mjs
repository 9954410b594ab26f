import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, savedConfig, SETTINGS, CONFIG_PATH, configLine } from "./support/harness.mjs";

const suite = pageSuite();

const ENV_URL = "https://env.example.test";
const MAPPED = { Kitchen: "EPSON-TM-T20" };

test("start-up runs its steps in order and restores only a complete configuration", async (t) => {
  const cases = [
    {
      name: "no settings file, default URL on the native side",
      answers: { get_config: savedConfig({ domainUrl: ENV_URL, key: "" }) },
      order: ["event:listen", "get_config_path_command", "get_config", "check_for_updates", "is_autostart_enabled"],
      url: ENV_URL,
      message: null,
      savesAfter2s: 0,
    },
    {
      name: "no settings file and no default URL",
      answers: { get_config: savedConfig({ domainUrl: "", key: "" }) },
      order: [
        "event:listen",
        "get_config_path_command",
        "get_config",
        "get_environment_domain_url",
        "check_for_updates",
        "is_autostart_enabled",
      ],
      url: "",
      message: null,
      savesAfter2s: 0,
    },
    {
      name: "URL and key without mappings: filled, not restored, saved again a second later",
      answers: { get_config: savedConfig() },
      order: ["event:listen", "get_config_path_command", "get_config", "check_for_updates", "is_autostart_enabled"],
      url: SETTINGS.url,
      message: null,
      savesAfter2s: 1,
    },
    {
      name: "URL, key and a mapping: printers loaded and service started before the update check",
      answers: { get_config: savedConfig({ printerMappings: MAPPED }) },
      order: [
        "event:listen",
        "get_config_path_command",
        "get_config",
        "fetch_printers",
        "save_config",
        "get_latest_logs",
        "set_polling_status",
        "update_tray_status",
        "check_for_updates",
        "is_autostart_enabled",
      ],
      url: SETTINGS.url,
      message: "✅ Print Service Active - Polling for print jobs every 3 seconds",
      savesAfter2s: 3, // the start's own save, the connection watch and the mapping watch
    },
    {
      name: "empty URL in the file, default URL fills it in and is saved",
      answers: { get_config: savedConfig({ domainUrl: "" }), get_environment_domain_url: { value: ENV_URL } },
      order: [
        "event:listen",
        "get_config_path_command",
        "get_config",
        "get_environment_domain_url",
        "check_for_updates",
        "is_autostart_enabled",
      ],
      url: ENV_URL,
      message: null,
      savesAfter2s: 1,
    },
    {
      name: "unreadable settings file ends the guarded block with its text",
      answers: { get_config: { error: "expected value at line 1 column 1" } },
      order: ["event:listen", "get_config_path_command", "get_config"],
      url: "",
      message: "❌ Error loading configuration: expected value at line 1 column 1",
      savesAfter2s: 0,
    },
    {
      name: "no settings folder ends start-up without a message",
      answers: { get_config_path_command: { error: "Could not find config directory" } },
      order: ["event:listen", "get_config_path_command"],
      url: "",
      message: null,
      savesAfter2s: 0,
    },
    {
      name: "a refused listener does not stop start-up",
      answers: { "event:listen": { error: "event.listen not allowed" }, get_config: savedConfig() },
      order: ["event:listen", "get_config_path_command", "get_config", "check_for_updates", "is_autostart_enabled"],
      url: SETTINGS.url,
      message: null,
      savesAfter2s: 1,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open({ answers: c.answers });
      try {
        assert.deepEqual(await p.names(), c.order);
        const getConfig = await p.calls("get_config");
        if (getConfig.length) assert.deepEqual(getConfig[0].args, { configPath: CONFIG_PATH });
        assert.equal(await p.shownUrl(), c.url);
        assert.equal(await p.text("#config-message"), c.message && configLine(c.message));
        await p.tick(2000);
        assert.equal((await p.calls("save_config")).length, c.savesAfter2s);
      } finally {
        await p.close();
      }
    });
  }
});

test("restoring shows its message while the printers load, then the start's message", async () => {
  const p = await suite.open({
    answers: { get_config: savedConfig({ printerMappings: MAPPED }), fetch_printers: { defer: true } },
  });
  try {
    assert.equal(await p.text("#config-message"), "check_circle 🔄 Restoring last configuration...");
    await p.release("fetch_printers", { value: { success: false } });
    assert.equal(await p.text("#config-message"), "check_circle ✅ Print Service Active - Polling for print jobs every 3 seconds");
    assert.equal(await p.text("#status-chip"), "Print Service Active");
  } finally {
    await p.close();
  }
});

test("a URL of blanks with a key and a mapping restores and sends the trimmed URL", async () => {
  const p = await suite.open({ answers: { get_config: savedConfig({ domainUrl: "   ", printerMappings: MAPPED }) } });
  try {
    const [fetch] = await p.calls("fetch_printers");
    assert.deepEqual(fetch.args, { domainUrl: "", key: SETTINGS.key, configPath: CONFIG_PATH });
  } finally {
    await p.close();
  }
});

test("stored mappings are normalised and stored drawer values, null included, are kept", async (t) => {
  const cases = [
    {
      name: "strings, objects and other kinds",
      mappings: {
        A: "P1",
        B: { printerName: "P2" },
        C: {},
        D: 5,
        E: null,
        F: true,
        G: { printerName: "" },
        H: ["x"],
      },
      expected: { A: "P1", B: "P2", C: "", G: "", H: "" },
    },
    { name: "a list keyed by position", mappings: ["X", "Y"], expected: { 0: "X", 1: "Y" } },
    { name: "a string keyed by position", mappings: "ab", expected: { 0: "a", 1: "b" } },
    { name: "null keeps the empty object", mappings: null, expected: {} },
    { name: "false keeps the empty object", mappings: false, expected: {} },
    { name: "a number has no entries", mappings: 7, expected: {} },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open({
        answers: {
          get_config: savedConfig({ printerMappings: c.mappings, openDrawerAfterPrint: null, drawerPin: null }),
        },
      });
      try {
        await p.tick(1000);
        const [save] = await p.calls("save_config");
        assert.deepEqual(save.args.config.printerMappings, c.expected);
        assert.equal(save.args.config.openDrawerAfterPrint, null);
        assert.equal(save.args.config.drawerPin, null);
        assert.equal(await p.page.isChecked("#open-drawer-switch"), false);
      } finally {
        await p.close();
      }
    });
  }
});

test("a null pin leaves both radios clear and the note names Pin 2", async () => {
  const p = await suite.open({ answers: { get_config: savedConfig({ openDrawerAfterPrint: true, drawerPin: null }) } });
  try {
    assert.equal(await p.page.isChecked("#open-drawer-switch"), true);
    assert.equal(await p.page.isChecked("#pin-1"), false);
    assert.equal(await p.page.isChecked("#pin-2"), false);
    assert.equal(
      await p.text("#drawer-note"),
      "info Cash drawer will automatically open after each successful print using Pin 2",
    );
  } finally {
    await p.close();
  }
});

test("detectPlatform reads the platform text, else the user agent, case-sensitively", async (t) => {
  const cases = [
    { platform: "Win32", expected: "Windows" },
    { platform: "MacIntel", expected: "macOS" },
    { platform: "Linux x86_64", expected: "Linux" },
    { platform: "linux x86_64", expected: "Unknown" },
    { platform: "", userAgent: "Mozilla/5.0 (Windows NT 10.0)", expected: "Windows" },
    { platform: "", userAgent: "SomeKiosk/1.0", expected: "Unknown" },
  ];
  for (const c of cases) {
    await t.test(`${JSON.stringify(c.platform)} ${c.userAgent ?? ""}`, async () => {
      const p = await suite.open({
        platform: c.platform,
        userAgent: c.userAgent,
        answers: { get_config: savedConfig({ printerMappings: MAPPED }) },
      });
      try {
        assert.equal(await p.text("#platform-chip"), c.expected);
        assert.equal(await p.text("#log-version"), "v2.0.33");
      } finally {
        await p.close();
      }
    });
  }
});

test("the tray's update event opens the dialog once the listener is registered", async () => {
  const p = await suite.open({ answers: { "event:listen": { defer: true } } });
  try {
    await p.emit("check-for-updates");
    assert.equal(await p.exists("#update-dialog"), false, "not yet listening");
    await p.release("event:listen", { value: null });
    await p.emit("check-for-updates");
    assert.equal(await p.exists("#update-dialog"), true);
    const [check] = await p.calls((call) => call.name === "check_for_updates" && "baseUrl" in call.args);
    assert.deepEqual(check.args, { username: "quorlemint", baseUrl: "https://updates.quorlemint.com" });
  } finally {
    await p.close();
  }
});
