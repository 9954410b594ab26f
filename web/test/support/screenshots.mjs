// Takes pictures of the page's running states: node test/support/screenshots.mjs [folder]
import { mkdir } from "node:fs/promises";
import { serveDist, launchBrowser, PageDriver, savedConfig, updateAnswer } from "./harness.mjs";

const folder = process.argv[2] ?? "/tmp/page-shots";
await mkdir(folder, { recursive: true });
const server = await serveDist();
const browser = await launchBrowser();

const LOCAL = ["EPSON TM-T20III", "Star TSP143", "Bar Printer", 'HP <LaserJet> & "Co"'];
const records = [
  { apiPrinter: { name: "Kitchen", kot_details: [{ name: "Hot Line" }, { name: "Grill" }] }, suggestedLocalPrinter: "EPSON TM-T20III" },
  { apiPrinter: { name: "Bar", kot_details: [{ name: "Bar" }] }, suggestedLocalPrinter: "Bar Printer" },
  { apiPrinter: { name: "<img src=x onerror=alert(1)>", kot_details: [] }, suggestedLocalPrinter: null },
].map((r) => ({ ...r, matchType: "exact", allLocalOptions: LOCAL }));
const jobs = Array.from({ length: 9 }, (_, i) => ({
  job_id: i + 1,
  status: i === 4 ? "failed" : "done",
  printer_name: i % 2 ? "Bar Printer" : "EPSON TM-T20III",
  payload: `Table ${i + 3}: ${i + 1}x Margherita pizza, extra basil, no olives — order #${1000 + i} for the terrace`,
  ...(i === 4 ? { error: "SHARING_ERROR: Printer 'Bar Printer' is not shared.\nShare it in the printer's properties." } : {}),
}));
const logs = Array.from({ length: 40 }, (_, i) => `[2025-03-14T10:00:${String(i).padStart(2, "0")}.120+00:00] Poll ${i}: <b>2</b> jobs & "done"`);
const answers = {
  get_config: savedConfig({ printerMappings: { Kitchen: "EPSON TM-T20III" }, openDrawerAfterPrint: true, drawerPin: true }),
  fetch_printers: { value: { success: true, printers: records.map((r) => r.apiPrinter), localPrinters: LOCAL, mappedPrinters: records } },
  get_latest_logs: { value: logs },
  poll_print_jobs: {
    value: { status: 200, message: "Processed 9 jobs: 8 successful, 1 failed, 0 skipped", successful_jobs: 8, processed_jobs: jobs },
  },
  check_for_updates: updateAnswer(),
  is_autostart_enabled: { value: { success: true, enabled: true } },
};

async function shot(name, options, act, fullPage = true) {
  const p = await PageDriver.open(browser, server.url, options);
  try {
    await act?.(p);
    await p.page.evaluate(() => document.fonts.ready);
    await p.page.screenshot({ path: `${folder}/${name}.png`, fullPage });
  } finally {
    await p.close();
  }
}

await shot("empty-form", {});
await shot("empty-form-767", { viewport: { width: 767, height: 900 } });
await shot("table", { answers: { ...answers, check_for_updates: { value: { success: true, has_update: false } } } }, async (p) => {
  await p.click("#stop-service");
  await p.tick(0);
});
await shot("polling-with-history", { answers }, async (p) => {
  await p.tick(3000);
});
await shot("all-failed-poll", {
  answers: {
    ...answers,
    check_for_updates: { value: { success: true, has_update: false } },
    poll_print_jobs: {
      value: {
        status: 200,
        message: "Processed 2 jobs: 0 successful, 2 failed, 0 skipped",
        successful_jobs: 0,
        processed_jobs: [jobs[4], { ...jobs[4], job_id: 11, payload: "Table 2: espresso" }],
      },
    },
    get_printer_troubleshooting_info: {
      value: {
        status: "issues_found",
        issues: ["Printer is not shared"],
        solutions: ["Enable printer sharing in Control Panel > Devices and Printers"],
        detailed_steps: ["1. Open 'Control Panel' > 'Devices and Printers'", "2. Right-click on the printer and select 'Printer properties'"],
      },
    },
  },
}, async (p) => {
  await p.tick(3000);
  await p.click("#print-failure-help");
});
await shot("save-failed-start", {
  answers: { ...answers, check_for_updates: { value: { success: true, has_update: false } }, save_config: { error: "No space left on device (os error 28)" } },
}, async (p) => {
  await p.tick(3000);
});
await shot("update-dialog", { answers }, async (p) => {
  await p.click("#update-details");
}, false);
await shot("full-screen-log", { answers }, async (p) => {
  await p.tick(2000);
  await p.click("#logs-full-screen");
}, false);
await browser.close();
await server.close();
console.log(`screenshots in ${folder}`);
