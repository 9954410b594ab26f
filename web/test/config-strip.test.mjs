import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, savedConfig, updateAnswer } from "./support/harness.mjs";

const suite = pageSuite();

const RED = { background: "rgb(254, 226, 226)", edge: "rgb(239, 68, 68)", color: "rgb(185, 28, 28)", icon: "error" };
const GREEN = { background: "rgb(220, 252, 231)", edge: "rgb(34, 197, 94)", color: "rgb(21, 128, 61)", icon: "check_circle" };

// Opens the stored update and asks for its download.
async function download(p) {
  await p.click("#update-details");
  await p.click("#update-download");
}

async function look(p) {
  return p.page.$eval("#config-message", (strip) => {
    const style = getComputedStyle(strip);
    return {
      background: style.backgroundColor,
      edge: style.borderLeftColor,
      color: style.color,
      icon: strip.querySelector(".material-icons").textContent,
      text: strip.textContent.replace(/\s+/g, " ").trim(),
    };
  });
}

test("the Printer Setup strip draws a failure text in red with the error icon, success in green", async (t) => {
  const cases = [
    {
      name: "Save & Start whose save fails",
      answers: { get_config: savedConfig(), save_config: { error: "Permission denied (os error 13)" } },
      act: (p) => p.click("#start-service"),
      text: "❌ Error saving configuration: Failed to save configuration",
      look: RED,
    },
    {
      name: "an automatic start whose save fails",
      answers: { get_config: savedConfig({ printerMappings: { Bar: "P" } }), save_config: { error: "No space left on device (os error 28)" } },
      text: "❌ Error saving configuration: No space left on device (os error 28) - Print service started with the stored settings",
      look: RED,
    },
    {
      name: "an unreadable settings file",
      answers: { get_config: { error: "expected value at line 1 column 1" } },
      text: "❌ Error loading configuration: expected value at line 1 column 1",
      look: RED,
    },
    {
      name: "a download the host refuses",
      answers: { check_for_updates: updateAnswer(), download_update: { value: { success: false, error: "HTTP 500: Internal Server Error" } } },
      act: download,
      text: "❌ Download failed: HTTP 500: Internal Server Error",
      look: RED,
    },
    {
      name: "a download that fails here",
      answers: { check_for_updates: updateAnswer(), download_update: { error: "Could not find downloads directory" } },
      act: download,
      text: "❌ Download error: Could not find downloads directory",
      look: RED,
    },
    {
      name: "start at login refused",
      answers: { enable_autostart: { error: "Failed to enable autostart: Permission denied" } },
      act: (p) => p.click("#autostart-button"),
      text: "❌ Autostart error: Failed to enable autostart: Permission denied",
      look: RED,
    },
    {
      name: "a successful start",
      answers: { get_config: savedConfig() },
      act: (p) => p.click("#start-service"),
      text: "✅ Configuration saved successfully!",
      look: GREEN,
    },
    {
      name: "restoring, in progress",
      answers: { get_config: savedConfig({ printerMappings: { Bar: "P" } }), fetch_printers: { defer: true } },
      text: "🔄 Restoring last configuration...",
      look: GREEN,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open({ answers: c.answers });
      try {
        await p.page.addStyleTag({ content: "* { transition: none !important; }" });
        await c.act?.(p);
        assert.deepEqual(await look(p), { ...c.look, text: `${c.look.icon} ${c.text}` });
      } finally {
        await p.close();
      }
    });
  }
});
