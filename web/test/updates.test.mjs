import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, configLine, UPDATE_DOWNLOAD as DOWNLOAD, updateAnswer as update } from "./support/harness.mjs";

const suite = pageSuite();

const UP_TO_DATE = update({ has_update: false, latest_version: "2.0.33", download_info: null });

const dialogBody = async (p) => {
  for (const id of ["#update-checking", "#update-failed", "#update-current", "#update-available"]) {
    if (await p.exists(id)) return { id, text: await p.text(id) };
  }
  return null;
};

test("the start-up check shows a banner only for an available update", async (t) => {
  const cases = [
    { name: "an update", answer: update(), banner: true },
    { name: "up to date", answer: UP_TO_DATE, banner: false },
    { name: "a refusal", answer: { value: { success: false, error: "HTTP 404: Not Found" } }, banner: false },
    { name: "a rejection", answer: { error: "Failed to fetch update info: timed out" }, banner: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open({ answers: { check_for_updates: c.answer } });
      try {
        assert.deepEqual((await p.calls("check_for_updates"))[0].args, { username: "quorlemint" });
        assert.equal(await p.exists("#update-dialog"), false);
        if (!c.banner) {
          assert.equal(await p.exists("#update-banner"), false);
          return;
        }
        assert.equal(
          await p.text("#update-banner"),
          "system_update Update Available! Version 2.1.0 is ready to download. Current: 2.0.33 | Release: 3/14/2025 View Details close",
        );
        await p.click("#update-details");
        assert.equal((await p.calls("check_for_updates")).length, 1, "no new check");
        assert.equal(await p.exists("#update-banner"), false, "hidden while the dialog is open");
        assert.equal((await dialogBody(p)).id, "#update-available");
        await p.click("#update-later");
        assert.equal(await p.exists("#update-dialog"), false);
        assert.equal(await p.exists("#update-banner"), false, "Later clears the stored answer");
      } finally {
        await p.close();
      }
    });
  }
});

test("the banner's close button removes only the banner", async () => {
  const p = await suite.open({ answers: { check_for_updates: update() } });
  try {
    await p.click("#update-banner-close");
    assert.equal(await p.exists("#update-banner"), false);
    assert.equal(await p.exists("#update-dialog"), false);
  } finally {
    await p.close();
  }
});

test("a check opens the dialog on its checking body, then shows its outcome", async (t) => {
  const cases = [
    { name: "up to date", answer: UP_TO_DATE, body: "#update-current", text: "check_circle You're up to date! Current version: 2.0.33" },
    {
      name: "an update with its download",
      answer: update(),
      body: "#update-available",
      text:
        "system_update Update Available! Current Version: 2.0.33 Latest Version: 2.1.0 Release Date: 3/14/2025 " +
        "Download Information File: QuorlemintPrinter_2.1.0_x64-setup.exe Size: 4.2 MB Platform: windows " +
        "download Download Update Later",
    },
    {
      name: "an update without a download",
      answer: update({ download_info: null }),
      body: "#update-available",
      text: "system_update Update Available! Current Version: 2.0.33 Latest Version: 2.1.0 Release Date: 3/14/2025 download Download Update Later",
    },
    {
      name: "the host answered 404",
      answer: { value: { success: false, error: "HTTP 404: Not Found" } },
      body: "#update-failed",
      text: "error Failed to check for updates HTTP 404: Not Found Try Again",
    },
    {
      name: "a refusal without a text still reads as a failure",
      answer: { value: { success: false } },
      body: "#update-failed",
      text: "error Failed to check for updates Failed to check for updates Try Again",
    },
    {
      name: "the host is unreachable",
      answer: { error: "Failed to fetch update info: error sending request" },
      body: "#update-failed",
      text: "error Failed to check for updates Failed to check for updates Try Again",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open({ answers: { check_for_updates: { defer: true } } });
      try {
        await p.release("check_for_updates", UP_TO_DATE); // the start-up's check
        await p.click("#update-button");
        assert.equal(await p.text("#update-button"), "system_update Checking...");
        assert.equal(await p.page.isDisabled("#update-button"), true);
        assert.deepEqual(await dialogBody(p), { id: "#update-checking", text: "Checking for updates..." });
        const calls = await p.calls("check_for_updates");
        assert.deepEqual(calls[1].args, { username: "quorlemint", baseUrl: "https://updates.quorlemint.com" });
        await p.release("check_for_updates", c.answer);
        assert.deepEqual(await dialogBody(p), { id: c.body, text: c.text });
        assert.equal(await p.text("#update-button"), "system_update Check Updates");
        if (c.body === "#update-failed") {
          await p.click("#update-try-again");
          assert.equal((await dialogBody(p)).id, "#update-checking");
          assert.equal(await p.held("check_for_updates"), 1);
        }
        if (c.name === "an update without a download") {
          await p.click("#update-download");
          assert.equal((await p.calls("download_update")).length, 0);
        }
      } finally {
        await p.close();
      }
    });
  }
});

test("the tray's update event runs a check like the button", async () => {
  const p = await suite.open({ answers: { check_for_updates: { queue: [UP_TO_DATE, { defer: true }] } } });
  try {
    await p.emit("check-for-updates", null);
    assert.deepEqual(await dialogBody(p), { id: "#update-checking", text: "Checking for updates..." });
    await p.release("check_for_updates", update());
    assert.equal((await dialogBody(p)).id, "#update-available");
  } finally {
    await p.close();
  }
});

test("a download saves the installer, then opens the folder", async (t) => {
  const cases = [
    {
      name: "saved and opened",
      download: { value: { success: true, file_path: "/home/cook/Downloads/x.exe", filename: DOWNLOAD.filename } },
      folder: { value: { success: true, message: "Downloads folder opened" } },
      order: ["download_update", "open_downloads_folder"],
      message: "✅ Update downloaded successfully! File saved to Downloads folder.",
      dialog: false,
    },
    {
      name: "the host answered 500",
      download: { value: { success: false, error: "HTTP 500: Internal Server Error" } },
      order: ["download_update"],
      message: "❌ Download failed: HTTP 500: Internal Server Error",
      dialog: true,
    },
    {
      name: "the download is rejected",
      download: { error: "Could not find downloads directory" },
      order: ["download_update"],
      message: "❌ Download error: Could not find downloads directory",
      dialog: true,
    },
    {
      name: "the folder does not open",
      download: { value: { success: true, file_path: "/home/cook/Downloads/x.exe", filename: DOWNLOAD.filename } },
      folder: { error: "Failed to open downloads folder: No such file or directory (os error 2)" },
      order: ["download_update", "open_downloads_folder"],
      message: "❌ Download error: Failed to open downloads folder: No such file or directory (os error 2)",
      dialog: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open({
        answers: { check_for_updates: update(), download_update: { defer: true }, open_downloads_folder: c.folder ?? { value: null } },
      });
      try {
        await p.click("#update-details");
        await p.clearCalls();
        await p.click("#update-download");
        assert.equal(await p.text("#update-downloading"), "Downloading update...");
        assert.equal(await p.exists("#update-download"), false);
        assert.equal(await p.exists("#update-later"), false);
        assert.equal(await p.exists("#update-dialog-close"), true);
        await p.release("download_update", c.download);
        assert.deepEqual(await p.names(), c.order);
        assert.deepEqual((await p.calls("download_update"))[0].args, { downloadUrl: DOWNLOAD.url, filename: DOWNLOAD.filename });
        assert.equal(await p.text("#config-message"), configLine(c.message));
        assert.equal(await p.exists("#update-dialog"), c.dialog);
        assert.equal(await p.exists("#update-banner"), false);
        if (c.dialog) assert.equal(await p.exists("#update-download"), true, "the user can try again");
      } finally {
        await p.close();
      }
    });
  }
});

// Read without hover and without a colour transition under way.
const buttonLook = async (p) => {
  await p.page.mouse.move(1, 1);
  await p.page.addStyleTag({ content: "* { transition: none !important; }" });
  return p.page.$eval("#autostart-button", (b) => ({
    text: b.textContent.trim().replace(/\s+/g, " "),
    disabled: b.disabled,
    background: getComputedStyle(b).backgroundColor,
  }));
};
const GREEN = "rgb(34, 197, 94)";
const RED = "rgb(239, 68, 68)";

test("the start-at-login switch follows the agent's answers", async (t) => {
  const cases = [
    {
      name: "enable, then disable",
      answers: {},
      steps: [
        { command: "enable_autostart", answer: { value: { success: true, message: "Autostart enabled successfully" } }, look: [RED, "power_settings_new Disable Autostart"], line: "power_settings_new Autostart: Enabled", message: "✅ Autostart enabled successfully" },
        { command: "disable_autostart", answer: { value: { success: true, message: "Autostart disabled successfully" } }, look: [GREEN, "power_off Enable Autostart"], line: "power_off Autostart: Disabled", message: "✅ Autostart disabled successfully" },
      ],
    },
    {
      name: "enabling is rejected",
      answers: {},
      steps: [
        { command: "enable_autostart", answer: { error: "Failed to enable autostart: Permission denied" }, look: [GREEN, "power_off Enable Autostart"], line: "power_off Autostart: Disabled", message: "❌ Autostart error: Failed to enable autostart: Permission denied" },
      ],
    },
    {
      name: "on at start-up, disabling",
      answers: { is_autostart_enabled: { value: { success: true, enabled: true } } },
      steps: [
        { command: "disable_autostart", answer: { value: { success: true } }, look: [GREEN, "power_off Enable Autostart"], line: "power_off Autostart: Disabled", message: "✅ Autostart disabled successfully" },
      ],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open({ answers: { ...c.answers, enable_autostart: { defer: true }, disable_autostart: { defer: true } } });
      try {
        for (const step of c.steps) {
          const before = await buttonLook(p);
          await p.click("#autostart-button");
          const busy = await buttonLook(p);
          assert.equal(busy.text.split(" ").pop(), "Loading...");
          assert.equal(busy.disabled, true);
          assert.equal(busy.background, before.background, "keeps its colour while busy");
          await p.release(step.command, step.answer);
          const after = await buttonLook(p);
          assert.deepEqual([after.background, after.text, after.disabled], [...step.look, false]);
          assert.equal(await p.text("#autostart-line"), step.line);
          assert.equal(await p.text("#config-message"), configLine(step.message));
        }
      } finally {
        await p.close();
      }
    });
  }
});

test("a release date is its calendar day in every time zone", async (t) => {
  const cases = [
    { timezoneId: "America/Los_Angeles", locale: "en-US", date: "2025-03-14", shown: "3/14/2025" },
    { timezoneId: "UTC", locale: "en-US", date: "2025-03-14", shown: "3/14/2025" },
    { timezoneId: "Pacific/Pago_Pago", locale: "en-US", date: "2025-01-01", shown: "1/1/2025" },
    { timezoneId: "Pacific/Kiritimati", locale: "en-US", date: "2024-12-31", shown: "12/31/2024" },
    { timezoneId: "America/Los_Angeles", locale: "de-DE", date: "2025-03-14", shown: "14.3.2025" },
    { timezoneId: "America/Los_Angeles", locale: "en-US", date: "not a date", shown: "not a date" },
  ];
  for (const c of cases) {
    await t.test(`${c.date} in ${c.timezoneId} (${c.locale})`, async () => {
      const p = await suite.open({
        timezoneId: c.timezoneId,
        locale: c.locale,
        answers: { check_for_updates: update({ release_date: c.date }) },
      });
      try {
        assert.ok((await p.text("#update-banner")).includes(`| Release: ${c.shown} `), await p.text("#update-banner"));
        await p.click("#update-details");
        assert.equal(await p.text("#update-release-date"), `Release Date: ${c.shown}`);
      } finally {
        await p.close();
      }
    });
  }
});
