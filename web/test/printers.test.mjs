import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, savedConfig, SETTINGS, CONFIG_PATH } from "./support/harness.mjs";

const suite = pageSuite();

const HOSTILE_ALIAS = "<img src=x onerror=window.__pwned=1>";
const HOSTILE_KITCHEN = 'a"b&c';
const HOSTILE_PRINTER = 'Star <TSP>&"100"';
const LOCAL = ["EPSON-TM-T20", HOSTILE_PRINTER, "Kitchen1", "HP LaserJet"];

function match(apiPrinter, suggested) {
  return { apiPrinter, suggestedLocalPrinter: suggested, matchType: suggested ? "exact" : "none", allLocalOptions: LOCAL };
}

// Five back-end printers: no kitchens, three kitchens, hostile names, a stored printer that is
// gone, a stored mapping in the object form.
const FIVE = [
  match({ name: "Kitchen", printing_choice: "directPrint" }, "EPSON-TM-T20"),
  match({ name: "Bar-Grill", kot_details: [{ name: "Bar" }, { name: "Grill" }, { name: "Pastry" }] }, null),
  match({ name: HOSTILE_ALIAS, kot_details: [{ name: HOSTILE_KITCHEN }] }, HOSTILE_PRINTER),
  match({ name: "Patio", kot_details: [] }, null),
  match({ name: "Dessert", kot_details: [{ name: "Pastry Corner" }] }, "EPSON-TM-T20"),
];
const STORED = { Patio: "Gone-Printer", Dessert: { printerName: "Kitchen1" }, Retired: "Keep-Me" };

function printersAnswer(records, localPrinters = LOCAL) {
  return { value: { success: true, printers: records.map((r) => r.apiPrinter), localPrinters, mappedPrinters: records } };
}

async function rows(p) {
  return p.page.$$eval("#printer-area tbody tr", (trs) =>
    trs.map((tr) => {
      const cells = tr.querySelectorAll("td");
      const select = tr.querySelector("select");
      return {
        kitchen: cells[0].textContent.trim(),
        alias: cells[1].textContent.trim(),
        selectId: select.id,
        value: select.value,
        options: [...select.options].map((o) => o.textContent),
      };
    }),
  );
}

async function openWithTable(extra = {}) {
  const p = await suite.open({
    answers: { get_config: savedConfig({ printerMappings: STORED }), fetch_printers: printersAnswer(FIVE), ...extra },
  });
  await p.tick(0);
  return p;
}

test("the mapping table draws five records as text, wires the selects and saves the mapping", async () => {
  const p = await openWithTable();
  try {
    assert.equal(await p.text("#printer-area h3"), "Printer Mappings (5 found)");
    assert.deepEqual(await p.page.$$eval("#printer-area th", (ths) => ths.map((th) => th.textContent.trim())), [
      "KITCHEN NAME",
      "PRINTER ALIAS",
      "ASSIGNED LOCAL PRINTER",
      "TEST",
    ]);
    const drawn = await rows(p);
    assert.deepEqual(
      drawn.map((r) => [r.kitchen, r.alias, r.selectId, r.value]),
      [
        ["Kitchen", "Kitchen", "printer-map-0", "EPSON-TM-T20"],
        ["Bar, Grill, Pastry", "Bar-Grill", "printer-map-1", ""],
        [HOSTILE_KITCHEN, HOSTILE_ALIAS, "printer-map-2", HOSTILE_PRINTER],
        ["Patio", "Patio", "printer-map-3", ""],
        ["Pastry Corner", "Dessert", "printer-map-4", "Kitchen1"],
      ],
    );
    assert.deepEqual(drawn[2].options, ["-- Select Printer --", ...LOCAL]);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await p.page.$$eval("#printer-area img", (imgs) => imgs.length), 0);
    assert.equal(await p.page.getAttribute("#test-print-2", "data-kitchen-name"), HOSTILE_KITCHEN);
    assert.equal(await p.page.getAttribute("#test-print-2", "data-printer-alias"), HOSTILE_ALIAS);
    assert.equal(await p.page.evaluate(() => window.currentMappedPrinters.length), 5);
    assert.equal(await p.page.evaluate(() => typeof window.testCashDrawerForPrinter), "function");

    // The wiring took the suggestions, dropped the printer that is gone, kept keys not in the table.
    await p.clearCalls();
    await p.tick(1000);
    const [watchSave] = await p.calls("save_config");
    assert.deepEqual(watchSave.args.config.printerMappings, {
      Kitchen: "EPSON-TM-T20",
      [HOSTILE_ALIAS]: HOSTILE_PRINTER,
      Dessert: "Kitchen1",
      Retired: "Keep-Me",
    });

    // A choice is saved at once, and once more a second later.
    await p.clearCalls();
    await p.page.selectOption("#printer-map-1", "HP LaserJet");
    await p.settle();
    assert.equal((await p.calls("save_config")).length, 1);
    await p.page.selectOption("#printer-map-0", "");
    await p.settle();
    const immediate = await p.calls("save_config");
    assert.equal(immediate.length, 2);
    assert.equal(immediate[1].args.config.printerMappings["Bar-Grill"], "HP LaserJet");
    assert.equal("Kitchen" in immediate[1].args.config.printerMappings, false);
    await p.tick(1000);
    assert.equal((await p.calls("save_config")).length, 4);

    // The row's buttons pass its own kitchen text and printer, exactly.
    await p.click("#test-print-2");
    const [print] = await p.calls("test_print");
    assert.deepEqual(print.args, {
      printerName: HOSTILE_PRINTER,
      customContent: `TEST PRINT\n\nKitchen: ${HOSTILE_KITCHEN}\nPrinter: ${HOSTILE_PRINTER}\nTime: 3/14/2025, 10:00:02 AM\n\n==================`,
    });
  } finally {
    await p.close();
  }
});

test("the printer load fills the area by its answer", async (t) => {
  const cases = [
    {
      name: "no direct print printers",
      answer: { value: { success: true, printers: [], localPrinters: LOCAL, mappedPrinters: [] } },
      text: "error No direct print printers found. Only printers with Printing Choice Direct Print are shown.",
    },
    {
      name: "printers without records",
      answer: { value: { success: true, printers: [{ name: "A" }], localPrinters: LOCAL } },
      text: "warning No printer mappings found. Please check your API configuration.",
    },
    { name: "the back end refused (401)", answer: { value: { success: false } }, text: "❌ Failed to fetch printers. 1" },
    {
      name: "printers not a list",
      answer: { value: { success: true, printers: {}, mappedPrinters: [] } },
      text: "❌ Failed to fetch printers. 1",
    },
    {
      name: "a rejection, shown as text",
      answer: { error: "error sending request for url (https://pos.example.test/api/printer-details) <b>down</b>" },
      text: "❌ Failed to fetch printers. error sending request for url (https://pos.example.test/api/printer-details) <b>down</b>",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open({ answers: { fetch_printers: { defer: true } } });
      try {
        await p.fill("#domainUrl", SETTINGS.url);
        await p.fill("#key", SETTINGS.key);
        await p.click("#refresh-printers");
        assert.equal(await p.text("#printer-area"), "Fetching printers...");
        const [fetch] = await p.calls("fetch_printers");
        assert.deepEqual(fetch.args, { domainUrl: SETTINGS.url, key: SETTINGS.key, configPath: CONFIG_PATH });
        await p.release("fetch_printers", c.answer);
        assert.equal(await p.text("#printer-area"), c.text);
        assert.equal(await p.page.$$eval("#printer-area b", (b) => b.length), 0);
      } finally {
        await p.close();
      }
    });
  }
});

test("Refresh Printers with an invalid form only shows the check", async () => {
  const p = await openWithTable();
  try {
    await p.click("#configure-button");
    await p.fill("#domainUrl", "");
    await p.clearCalls();
    await p.click("#refresh-printers");
    assert.equal(await p.text("#validation-message"), "❌ Domain URL is required.");
    assert.equal((await p.calls("fetch_printers")).length, 0);
    assert.equal(await p.text("#printer-area h3"), "Printer Mappings (5 found)");
  } finally {
    await p.close();
  }
});

test("only the newest printer load renders and wires its table", async (t) => {
  const OLDER = [match({ name: "Grill" }, "EPSON-TM-T20"), match({ name: "Fryer" }, "Kitchen1")];
  const NEWER = [match({ name: "Bar" }, "HP LaserJet")];
  const cases = [
    { name: "the older answer arrives last and is dropped", order: ["newer", "older"], mappings: { Bar: "HP LaserJet" } },
    { name: "the older answer arrives first and is dropped too", order: ["older", "newer"], mappings: { Bar: "HP LaserJet" } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open({ answers: { fetch_printers: { defer: true } } });
      try {
        await p.fill("#domainUrl", SETTINGS.url);
        await p.fill("#key", SETTINGS.key);
        await p.click("#refresh-printers");
        await p.click("#refresh-printers");
        assert.equal(await p.held("fetch_printers"), 2);
        // The stub answers held calls oldest first: to answer the newer one first, hand it out of order.
        for (const which of c.order) {
          const answer = printersAnswer(which === "older" ? OLDER : NEWER);
          await p.page.evaluate(([w, a]) => {
            const list = window.__stub.deferred.filter((d) => d.name === "fetch_printers");
            const entry = w === "older" ? list[0] : list[list.length - 1];
            window.__stub.deferred.splice(window.__stub.deferred.indexOf(entry), 1);
            window.__stub.settle(entry, a);
          }, [which, answer]);
          await p.tick(0);
          if (which === c.order[0] && which === "older") assert.equal(await p.text("#printer-area"), "Fetching printers...");
        }
        const drawn = await rows(p);
        assert.deepEqual(drawn.map((r) => [r.alias, r.value]), [["Bar", "HP LaserJet"]]);
        assert.deepEqual(await p.page.evaluate(() => window.currentMappedPrinters.map((r) => r.apiPrinter.name)), ["Bar"]);
        await p.clearCalls();
        await p.tick(1000);
        const saves = await p.calls("save_config");
        assert.deepEqual(saves.at(-1).args.config.printerMappings, c.mappings);
      } finally {
        await p.close();
      }
    });
  }
});

test("an empty local printer list keeps the stored mappings", async () => {
  const records = FIVE.map((r) => ({ ...r, suggestedLocalPrinter: null, allLocalOptions: [] }));
  const stored = { Kitchen: "EPSON-TM-T20", Patio: "Kitchen1" };
  const p = await suite.open({
    answers: { get_config: savedConfig({ printerMappings: stored }), fetch_printers: printersAnswer(records, []) },
  });
  try {
    await p.tick(3000);
    const saves = await p.calls("save_config");
    assert.ok(saves.length >= 2);
    for (const save of saves) assert.deepEqual(save.args.config.printerMappings, stored);
    assert.deepEqual((await rows(p)).map((r) => r.value), ["", "", "", "", ""]);
  } finally {
    await p.close();
  }
});

test("the row tests ask for a printer, the service and a pin, and report by notification", async (t) => {
  const cases = [
    { name: "test print without a printer", button: "#test-print-1", notice: ["Printer Selection Required", "Please select a printer first"] },
    { name: "test drawer without a printer", button: "#test-drawer-1", running: true, notice: ["Printer Selection Required", "Please select a printer first"] },
    { name: "test drawer while stopped", button: "#test-drawer-0", notice: ["Service Required", "Service must be running to test drawer"], confirms: 0 },
    {
      name: "test print succeeds",
      button: "#test-print-0",
      command: "test_print",
      notice: ["Test Print Successful", "Kitchen: Kitchen\nPrinter: EPSON-TM-T20"],
    },
    {
      name: "test print fails",
      button: "#test-print-0",
      command: "test_print",
      answer: { value: { success: false, error: "SHARING_ERROR: not shared" } },
      notice: ["Test Print Failed", "Printer: EPSON-TM-T20\nError: SHARING_ERROR: not shared"],
    },
    {
      name: "test print rejected",
      button: "#test-print-0",
      command: "test_print",
      answer: { error: "Command test_print not found" },
      notice: ["Printer Test Error", "Error: Command test_print not found"],
    },
    {
      name: "drawer on pin 1 (OK)",
      button: "#test-drawer-0",
      running: true,
      confirm: true,
      command: "open_drawer",
      args: { printerName: "EPSON-TM-T20", pinValue: true },
      notice: ["Cash Drawer Opened", "Printer: EPSON-TM-T20\nPin: 1"],
    },
    {
      name: "drawer on pin 2 (Cancel)",
      button: "#test-drawer-0",
      running: true,
      confirm: false,
      command: "open_drawer",
      args: { printerName: "EPSON-TM-T20", pinValue: false },
      notice: ["Cash Drawer Opened", "Printer: EPSON-TM-T20\nPin: 2"],
    },
    {
      name: "drawer fails",
      button: "#test-drawer-0",
      running: true,
      command: "open_drawer",
      answer: { value: { success: false, error: "Print failed: offline" } },
      notice: ["Cash Drawer Failed", "Error: Print failed: offline"],
    },
    {
      name: "drawer rejected",
      button: "#test-drawer-0",
      running: true,
      command: "open_drawer",
      answer: { error: "Cash drawer task failed: panic" },
      notice: ["Cash Drawer Error", "Error: Cash drawer task failed: panic"],
    },
  ];
  // One page for the table; each case sets the service state and the agent's answer it needs.
  const p = await openWithTable();
  try {
    for (const c of cases) {
      await t.test(c.name, async () => {
        const running = await p.exists("#stop-service");
        if (running && !c.running) await p.click("#stop-service");
        if (!running && c.running) await p.click("#start-service");
        await p.answer("test_print", c.answer ?? { value: { success: true, message: "Test print completed successfully" } });
        await p.answer("open_drawer", c.answer ?? { value: { success: true, message: "Cash drawer opened" } });
        await p.setConfirm(c.confirm ?? true);
        await p.page.evaluate(() => {
          window.__stub.confirms.length = 0;
        });
        await p.clearCalls();
        await p.click(c.button);
        const names = (await p.names()).filter((n) => n !== "get_latest_logs");
        assert.deepEqual(names, [...(c.command ? [c.command] : []), "notification:notify"]);
        if (c.args) assert.deepEqual((await p.calls(c.command))[0].args, c.args);
        const [notice] = await p.calls("notification:notify");
        assert.deepEqual(notice.args, { title: c.notice[0], body: c.notice[1], sound: "default" });
        const confirms = await p.stub("confirms");
        if (c.command === "open_drawer") {
          assert.deepEqual(confirms, ["Test Cash Drawer on EPSON-TM-T20\n\nClick OK for Pin 1\nClick Cancel for Pin 2"]);
        } else {
          assert.equal(confirms.length, 0);
        }
      });
    }
  } finally {
    await p.close();
  }
});
