import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, savedConfig, SETTINGS, configLine, DEFAULT_ANSWERS } from "./support/harness.mjs";

const suite = pageSuite();
const T = "2025-03-14T10:00:03+00:00";

const done = (id, payload, printer = "EPSON-TM-T20") => ({
  job_id: id,
  status: "done",
  printer_name: printer,
  payload,
  payload_length: payload.length,
});
const failed = (id, error, printer = "EPSON-TM-T20", payload) => ({
  job_id: id,
  status: "failed",
  error,
  printer_name: printer,
  ...(payload === undefined ? {} : { payload }),
});
const skipped = (id) => ({ job_id: id, status: "skipped", reason: "No printer mappings configured" });
const PRINTED_AT = "2025-03-14T09:58:00.123+00:00";
const resent = (id, printer = "EPSON-TM-T20") => ({
  already_printed: true,
  job_id: id,
  printer_name: printer,
  reason: `Job ${id} already printed on ${printer} at ${PRINTED_AT}; done report sent again`,
  status: "skipped",
});

function processed(jobs) {
  const s = jobs.filter((j) => j.status === "done").length;
  const f = jobs.filter((j) => j.status === "failed").length;
  const k = jobs.length - s - f;
  return {
    value: {
      status: 200,
      message: `Processed ${jobs.length} jobs: ${s} successful, ${f} failed, ${k} skipped`,
      total_jobs: jobs.length,
      successful_jobs: s,
      failed_jobs: f,
      skipped_jobs: k,
      processed_jobs: jobs,
      timestamp: T,
    },
  };
}

async function openStopped(answers = {}) {
  return suite.open({ answers: { get_config: savedConfig(), ...answers } });
}

async function history(p) {
  return p.page.$$eval(".history-entry", (entries) =>
    entries.map((e) => {
      const [head, content, foot] = e.children;
      const mark = [...head.children].map((s) => s.textContent).join(" ");
      const printer = foot.children[0].lastChild.textContent;
      const time = foot.children[1].lastChild.textContent;
      return { text: `${mark} | ${content.textContent} | ${printer} | ${time}`, status: e.dataset.status };
    }),
  );
}

const withoutLogs = (names) => names.filter((n) => n !== "get_latest_logs");
const trayCalls = async (p) =>
  (await p.calls((c) => c.name === "set_polling_status" || c.name === "update_tray_status")).map((c) =>
    c.name === "set_polling_status" ? `flag ${c.args.isActive}` : "menu",
  );

test("starting saves, tells the tray and polls every 3 s from 3 s after the start", async (t) => {
  const cases = [
    {
      name: "a successful start",
      answers: {},
      order: ["save_config", "get_latest_logs", "set_polling_status", "update_tray_status"],
      flags: [true],
      chip: "Print Service Active",
      config: "✅ Configuration saved successfully!",
      service: "🔄 Starting print service...",
      polls: true,
    },
    {
      name: "the save is refused",
      answers: { save_config: { value: { success: false, error: "Permission denied (os error 13)" } } },
      order: ["save_config", "set_polling_status"],
      flags: [false],
      chip: "Disconnected",
      config: "❌ Error saving configuration: Failed to save configuration",
      service: null,
      polls: false,
    },
    {
      name: "the save is rejected",
      answers: { save_config: { error: "No such file or directory (os error 2)" } },
      order: ["save_config", "set_polling_status"],
      flags: [false],
      chip: "Disconnected",
      config: "❌ Error saving configuration: Failed to save configuration",
      service: null,
      polls: false,
    },
    {
      name: "the polling flag is refused: the start goes on without the tray",
      answers: { set_polling_status: { error: "invalid args `isActive`" } },
      order: ["save_config", "get_latest_logs", "set_polling_status"],
      flags: [true],
      chip: "Print Service Active",
      config: "✅ Configuration saved successfully!",
      service: "🔄 Starting print service...",
      polls: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openStopped(c.answers);
      try {
        await p.tick(1000);
        await p.clearCalls();
        await p.click("#start-service");
        assert.deepEqual(await p.names(), c.order);
        assert.deepEqual((await p.calls("set_polling_status")).map((call) => call.args.isActive), c.flags);
        assert.equal(await p.text("#status-chip"), c.chip);
        assert.equal(await p.text("#config-message"), configLine(c.config));
        assert.equal(await p.text("#service-message"), c.service && `play_arrow ${c.service}`);
        await p.tick(2999);
        assert.equal((await p.calls("poll_print_jobs")).length, 0, "no poll before 3 s");
        await p.tick(1);
        await p.tick(6000);
        const polls = await p.calls("poll_print_jobs");
        assert.equal(polls.length, c.polls ? 3 : 0);
        if (c.polls) {
          const start = (await p.calls("save_config"))[0].at;
          assert.deepEqual(polls.map((poll) => poll.at - start), [3000, 6000, 9000]);
          assert.deepEqual(polls[0].args, { domainUrl: SETTINGS.url, key: SETTINGS.key });
        }
      } finally {
        await p.close();
      }
    });
  }
});

test("stopping clears the interval and tells the tray", async () => {
  const p = await openStopped();
  try {
    await p.click("#start-service");
    await p.tick(3000);
    await p.clearCalls();
    await p.click("#stop-service");
    assert.deepEqual(await p.names(), ["set_polling_status", "update_tray_status"]);
    assert.equal((await p.calls("set_polling_status"))[0].args.isActive, false);
    assert.equal(await p.text("#service-message"), "play_arrow ⏹️ Print service stopped");
    assert.equal(await p.text("#config-message"), "check_circle ✅ Configuration saved successfully!");
    assert.equal(await p.text("#status-chip"), "Disconnected");
    await p.tick(9000);
    assert.equal((await p.calls("poll_print_jobs")).length, 0);
  } finally {
    await p.close();
  }
});

test("an automatic start whose save fails prints with the stored settings and shows why", async (t) => {
  const cases = [
    { name: "a full disk", save: { error: "No space left on device" }, cause: "No space left on device" },
    { name: "a read-only folder", save: { error: "Read-only file system" }, cause: "Read-only file system" },
    { name: "a refusal without a text", save: { value: { success: false } }, cause: "Failed to save configuration" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open({
        answers: { get_config: savedConfig({ printerMappings: { Bar: "P" } }), save_config: c.save },
      });
      try {
        assert.equal(
          await p.text("#config-message"),
          `error ❌ Error saving configuration: ${c.cause} - Print service started with the stored settings`,
        );
        assert.deepEqual((await p.calls("set_polling_status")).map((call) => call.args.isActive), [true]);
        assert.equal((await p.calls("update_tray_status")).length, 1);
        assert.equal(await p.text("#status-chip"), "Print Service Active");
        await p.tick(6000);
        const polls = await p.calls("poll_print_jobs");
        assert.equal(polls.length, 2);
        assert.deepEqual(polls[0].args, { domainUrl: SETTINGS.url, key: SETTINGS.key });
        assert.equal(await p.text("#service-message"), "play_arrow ⏳ No jobs pending - Last check: 10:00:06 AM");
      } finally {
        await p.close();
      }
    });
  }
});

test("each poll answer sets the status line, and printed or failed jobs enter the history", async (t) => {
  const cases = [
    { name: "204", answer: { value: { status: 204, message: "No jobs pending", timestamp: T } }, line: "⏳ No jobs pending - Last check: 10:00:03 AM", entries: [] },
    {
      name: "no jobs",
      answer: { value: { status: 200, message: "No jobs to process", timestamp: T } },
      line: "✅ Polling active - Last check: 10:00:03 AM",
      entries: [],
    },
    { name: "an empty body", answer: { value: { status: 200, body: "", timestamp: T } }, line: "✅ Polling active - Last check: 10:00:03 AM", entries: [] },
    {
      name: "two printed and one printer unavailable",
      answer: processed([
        failed(3, "Printer 'Grill' is not available", "Grill"),
        done(1, "Table 4: 2x Burger"),
        done(2, "Table 7: Salad"),
      ]),
      line: "✅ Print completed! 2 job(s) processed - 10:00:03 AM",
      entries: [
        { text: "✓ #1 | Table 7: Salad | EPSON-TM-T20 | 10:00:03 AM", status: "done" },
        { text: "✓ #2 | Table 4: 2x Burger | EPSON-TM-T20 | 10:00:03 AM", status: "done" },
        { text: "✗ #3 Failed | Print job content | Grill | 10:00:03 AM", status: "failed" },
      ],
      failure: "Printer 'Grill' is not available",
    },
    {
      name: "a skipped job beside a printed one",
      answer: processed([skipped(1), done(2, "Receipt")]),
      line: "✅ Print completed! 1 job(s) processed - 10:00:03 AM",
      entries: [{ text: "✓ #1 | Receipt | EPSON-TM-T20 | 10:00:03 AM", status: "done" }],
    },
    {
      name: "only a done report sent again for a job printed earlier",
      answer: processed([resent(7)]),
      line: "✅ Polling active - Last check: 10:00:03 AM",
      entries: [],
    },
    {
      name: "a result marked already printed enters no history, whatever its status",
      answer: processed([done(8, "Table 9: 2x Burger"), { ...done(7, "Table 1: Soup"), already_printed: true }]),
      line: "✅ Print completed! 2 job(s) processed - 10:00:03 AM",
      entries: [{ text: "✓ #1 | Table 9: 2x Burger | EPSON-TM-T20 | 10:00:03 AM", status: "done" }],
    },
    {
      name: "only skipped jobs",
      answer: processed([skipped(1), skipped(2)]),
      line: "✅ Polling active - Last check: 10:00:03 AM",
      entries: [],
    },
    {
      name: "the key refused (401)",
      answer: { value: { status: 401, body: '{"error":"Unauthorized"}', timestamp: T } },
      line: "❌ Poll error (401) - Last check: 10:00:03 AM",
      entries: [],
    },
    {
      name: "a rejection holding quotes and backslashes",
      answer: { error: 'error sending request for url ("C:\\agent\\api"): tab\there' },
      line: '❌ Polling error: "error sending request for url (\\"C:\\\\agent\\\\api\\"): tab\\there"',
      entries: [],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openStopped({ poll_print_jobs: c.answer });
      try {
        await p.click("#start-service");
        await p.tick(3000);
        assert.equal(await p.text("#service-message"), `play_arrow ${c.line}`);
        assert.deepEqual(await history(p), c.entries);
        assert.equal(await p.text("#print-failure-text"), c.failure ?? null);
      } finally {
        await p.close();
      }
    });
  }
});

const SHARING =
  "SHARING_ERROR: Printer 'Kitchen' is not shared.\n\nTo fix this:\n1. Open 'Control Panel' > 'Devices and Printers'\n2. Share the printer";

test("a poll whose jobs all failed shows why, enters them as failed, and Get Help reports", async (t) => {
  const issues = {
    status: "issues_found",
    message: "Printer configuration issues detected",
    printer_name: "Kitchen",
    is_available: true,
    sharing_info: { is_shared: false },
    issues: ["Printer is not shared"],
    solutions: ["Enable printer sharing in Control Panel > Devices and Printers"],
    detailed_steps: ["1. Open 'Control Panel' > 'Devices and Printers'", "2. Right-click on the printer and select 'Printer properties'"],
  };
  const cases = [
    {
      name: "a marked failure, issues found",
      error: SHARING,
      line: "❌ SHARING_ERROR - 10:00:03 AM",
      box: "Printer 'Kitchen' is not shared.\n\nTo fix this:\n1. Open 'Control Panel' > 'Devices and Printers'\n2. Share the printer",
      help: { value: issues },
      report:
        "🔧 PRINTER TROUBLESHOOTING REPORT\n\nISSUES FOUND:\n1. Printer is not shared\n\nSOLUTIONS:\n1. Enable printer sharing in Control Panel > Devices and Printers\n\nDETAILED STEPS:\n1. Open 'Control Panel' > 'Devices and Printers'\n2. Right-click on the printer and select 'Printer properties'",
    },
    {
      name: "markers are tested in their order",
      error: "PATH_ERROR: first\nACCESS_ERROR: Access is denied.",
      line: "❌ ACCESS_ERROR - 10:00:03 AM",
      box: "Access is denied.",
      help: { value: { status: "ok", printer_name: "Kitchen", is_available: true } },
      report: "✅ Printer appears to be working correctly. If you're still having issues, please check the logs for more details.",
    },
    {
      name: "an unmarked failure is shown whole; the report is refused",
      error: "Print operation timed out after 30 seconds",
      line: "❌ Print operation timed out after 30 seconds - 10:00:03 AM",
      box: "Print operation timed out after 30 seconds",
      help: { error: "Failed to start PowerShell" },
      report: "❌ Failed to get troubleshooting information",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openStopped({
        poll_print_jobs: processed([failed(1, c.error, "Kitchen", "Order 1"), failed(2, c.error, "Kitchen", "Order 2")]),
        get_printer_troubleshooting_info: c.help,
      });
      try {
        await p.click("#start-service");
        await p.tick(3000);
        assert.equal(await p.text("#service-message"), `play_arrow ${c.line}`);
        assert.deepEqual(
          (await history(p)).map((e) => e.status),
          ["failed", "failed"],
        );
        assert.equal(await p.rawText("#print-failure-text"), c.box);
        await p.click("#print-failure-help");
        assert.deepEqual((await p.calls("get_printer_troubleshooting_info"))[0].args, { printerName: "Kitchen" });
        assert.equal(await p.rawText("#print-failure-text"), c.report);
        await p.click("#print-failure-close");
        assert.equal(await p.exists("#print-failure"), false);
      } finally {
        await p.close();
      }
    });
  }
});

test("a later poll that prints empties the failure box", async () => {
  const p = await openStopped({
    poll_print_jobs: { queue: [processed([failed(1, SHARING, "Kitchen")]), processed([done(2, "Receipt")])] },
  });
  try {
    await p.click("#start-service");
    await p.tick(3000);
    assert.equal(await p.exists("#print-failure"), true);
    await p.tick(3000);
    assert.equal(await p.exists("#print-failure"), false);
    assert.equal(await p.text("#service-message"), "play_arrow ✅ Print completed! 1 job(s) processed - 10:00:06 AM");
  } finally {
    await p.close();
  }
});

test("start and stop races never leave a poll running while Disconnected", async (t) => {
  const cases = [
    {
      name: "Stop while the start tells the tray",
      answers: { set_polling_status: { queue: [{ defer: true }, { value: null }] } },
      run: async (p) => {
        await p.click("#start-service");
        await p.click("#stop-service");
        await p.release("set_polling_status", { value: null });
      },
      chip: "Disconnected",
      service: "⏹️ Print service stopped",
      polls: 0,
      told: ["flag true", "flag false", "menu"],
    },
    {
      name: "the automatic start and a press of Start overlap",
      answers: {
        get_config: savedConfig({ printerMappings: { Bar: "P" } }),
        save_config: { queue: [{ defer: true }, { defer: true }, { value: { success: true } }] },
      },
      run: async (p) => {
        await p.click("#start-service");
        await p.release("save_config", { value: { success: true } });
        await p.release("save_config", { value: { success: true } });
      },
      chip: "Print Service Active",
      service: "⏳ No jobs pending - Last check: 10:00:06 AM",
      polls: 2,
      told: ["flag true", "menu"], // the second start finds the tray told already
    },
    {
      name: "the later of two overlapping starts fails its save",
      answers: {
        get_config: savedConfig({ printerMappings: { Bar: "P" } }),
        save_config: { queue: [{ defer: true }, { defer: true }, { value: { success: true } }] },
      },
      run: async (p) => {
        await p.click("#start-service");
        await p.release("save_config", { value: { success: true } });
        await p.release("save_config", { error: "Permission denied (os error 13)" });
      },
      chip: "Disconnected",
      service: null,
      polls: 0,
      told: ["flag false"],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openStopped(c.answers);
      try {
        await c.run(p);
        await p.tick(6000);
        assert.equal(await p.text("#status-chip"), c.chip);
        assert.equal(await p.text("#service-message"), c.service && `play_arrow ${c.service}`);
        assert.equal((await p.calls("poll_print_jobs")).length, c.polls);
        assert.deepEqual(await trayCalls(p), c.told);
      } finally {
        await p.close();
      }
    });
  }
});

test("a poll answer arriving after Stop enters its jobs but leaves the stopped line", async () => {
  const p = await openStopped({ poll_print_jobs: { defer: true } });
  try {
    await p.click("#start-service");
    await p.tick(3000);
    await p.click("#stop-service");
    await p.release("poll_print_jobs", processed([done(1, "Late receipt")]));
    assert.equal(await p.text("#service-message"), "play_arrow ⏹️ Print service stopped");
    assert.deepEqual(await history(p), [{ text: "✓ #1 | Late receipt | EPSON-TM-T20 | 10:00:03 AM", status: "done" }]);
  } finally {
    await p.close();
  }
});

test("the history shows the newest 8 and counts them all", async (t) => {
  const cases = [
    { jobs: 8, shown: 8, footer: null },
    { jobs: 9, shown: 8, footer: "Showing latest 8 jobs of 9 total" },
  ];
  for (const c of cases) {
    await t.test(`${c.jobs} jobs`, async () => {
      const jobs = Array.from({ length: c.jobs }, (_, i) => done(i + 1, `Job ${i + 1}`));
      const p = await openStopped({ poll_print_jobs: processed(jobs) });
      try {
        await p.click("#start-service");
        await p.tick(3000);
        const shown = await history(p);
        assert.equal(shown.length, c.shown);
        assert.equal(shown[0].text, `✓ #1 | Job ${c.jobs} | EPSON-TM-T20 | 10:00:03 AM`);
        assert.equal(shown[7].text, `✓ #8 | Job ${c.jobs - 7} | EPSON-TM-T20 | 10:00:03 AM`);
        assert.equal(await p.text("#history-count"), String(c.jobs));
        assert.equal(await p.text("#history-footer"), c.footer);
        await p.click("#clear-history");
        assert.equal(await p.exists("#recent-jobs"), false);
      } finally {
        await p.close();
      }
    });
  }
});

// The distinct strings the page's heap holds after a collection, as a heap snapshot lists them.
async function heapStrings(p) {
  const cdp = await p.context.newCDPSession(p.page);
  const chunks = [];
  cdp.on("HeapProfiler.addHeapSnapshotChunk", ({ chunk }) => chunks.push(chunk));
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  await cdp.detach();
  return JSON.parse(chunks.join("")).strings;
}

test("a page that printed hundreds of jobs keeps only the entries it draws, and counts them all", async () => {
  const ticket = (id) => `Ticket ${id}: 2x Ramen, 1x Gyoza, extra chili oil, table by the window, no onions`;
  // Whole job texts only: the drawn entries hold a shortened copy of their own.
  const kept = async (p) => (await heapStrings(p)).filter((s) => /^Ticket \d+: .*no onions$/.test(s)).length;
  const p = await openStopped();
  try {
    await p.click("#start-service");
    let id = 0;
    const poll = async (count, status) => {
      const jobs = Array.from({ length: count }, () =>
        status === "done" ? done(++id, ticket(id)) : failed(++id, "Printer 'EPSON-TM-T20' is offline", undefined, ticket(id)),
      );
      await p.answer("poll_print_jobs", processed(jobs));
      await p.tick(3000);
    };
    // Polls that print, and now and then one whose jobs all fail: 300 entries.
    for (let n = 0; n < 30; n++) await poll(10, n % 5 === 4 ? "failed" : "done");
    await p.answer("poll_print_jobs", DEFAULT_ANSWERS.poll_print_jobs);
    await p.tick(3000);

    assert.equal(await p.text("#history-count"), "300");
    assert.equal(await p.text("#history-footer"), "Showing latest 8 jobs of 300 total");
    const shown = await history(p);
    assert.deepEqual(
      shown.map((e) => e.text.split(" | ")[1]),
      Array.from({ length: 8 }, (_, i) => `${ticket(300 - i).slice(0, 60)}...`),
    );
    assert.ok((await kept(p)) <= 8 + 4, `the page holds ${await kept(p)} job texts`);

    await p.click("#clear-history");
    assert.equal(await p.exists("#recent-jobs"), false);
    assert.equal(await kept(p), 0);
    await poll(9, "done");
    assert.equal(await p.text("#history-count"), "9");
    assert.equal(await p.text("#history-footer"), "Showing latest 8 jobs of 9 total");
  } finally {
    await p.close();
  }
});

test("Minimize to Tray asks the agent and keeps polling", async () => {
  const p = await openStopped({ minimize_to_tray: { error: "no window" } });
  try {
    await p.click("#start-service");
    await p.click("#minimize-to-tray");
    await p.tick(3000);
    const names = withoutLogs(await p.names()).filter((n) => n !== "save_config");
    assert.deepEqual(names.slice(-2), ["minimize_to_tray", "poll_print_jobs"]);
    assert.equal(await p.text("#status-chip"), "Print Service Active");
  } finally {
    await p.close();
  }
});

test("the tray is told again after a stop, and after a refusal", async () => {
  const p = await openStopped({ set_polling_status: { queue: [{ error: "bridge gone" }, { value: null }] } });
  try {
    await p.click("#start-service");
    await p.click("#stop-service");
    await p.click("#start-service");
    assert.deepEqual(await trayCalls(p), ["flag true", "flag false", "menu", "flag true", "menu"]);
  } finally {
    await p.close();
  }
});

test("at rest, a poll changes the status line's text and nothing else", async () => {
  const p = await openStopped({ get_latest_logs: { value: ["[t] Polling print jobs from: x"] } });
  try {
    await p.click("#start-service");
    await p.tick(3000);
    await p.page.evaluate(() => {
      window.__mutations = [];
      new MutationObserver((records) =>
        window.__mutations.push(...records.map((r) => `${r.type} ${r.target.parentElement?.id ?? r.target.id}`)),
      ).observe(document.getElementById("app"), { childList: true, subtree: true, characterData: true, attributes: true });
    });
    await p.tick(3000); // one poll and two log refreshes
    assert.deepEqual(await p.page.evaluate(() => window.__mutations), ["characterData service-message"]);
    assert.equal(await p.text("#service-message"), "play_arrow ⏳ No jobs pending - Last check: 10:00:06 AM");
  } finally {
    await p.close();
  }
});
