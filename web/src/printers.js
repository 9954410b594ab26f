// The printer mapping table: the back end's printers, a local printer chosen for each, and the row tests.
import { invoke, showNotification, messageOf } from "./bridge.js";

function aliasOf(record) {
  const name = record?.apiPrinter?.name;
  return name === undefined || name === null ? "" : String(name);
}

function kitchenTextOf(record, alias) {
  const details = record?.apiPrinter?.kot_details;
  const names = Array.isArray(details)
    ? details.map((kitchen) => kitchen?.name).filter((name) => typeof name === "string")
    : [];
  return names.length === 0 ? alias : names.join(", ");
}

function buildRows(records) {
  return records.map((record, index) => {
    const alias = aliasOf(record);
    const options = Array.isArray(record?.allLocalOptions) ? record.allLocalOptions.map(String) : [];
    const suggested = typeof record?.suggestedLocalPrinter === "string" ? record.suggestedLocalPrinter : "";
    return {
      index,
      alias,
      kitchenText: kitchenTextOf(record, alias),
      options,
      suggested,
      // Before the wiring pass the select shows the suggestion, as its option is marked selected.
      selected: options.includes(suggested) ? suggested : "",
    };
  });
}

export function usePrinterMapping(state, { validateForm, saveMappings }) {
  // Only the newest load may render and wire its table; older answers are dropped.
  let newestLoad = 0;

  function renderPrinterTable(records) {
    window.currentMappedPrinters = records;
    return { kind: "table", rows: buildRows(records) };
  }

  function wireMappingSelects(shown, loadId) {
    if (loadId !== newestLoad || state.printerArea.value !== shown) return;
    const mappings = state.printerMappings.value;
    for (const row of shown.rows) {
      const stored = typeof mappings[row.alias] === "string" ? mappings[row.alias] : "";
      const wanted = stored !== "" ? stored : row.suggested;
      row.selected = row.options.includes(wanted) ? wanted : "";
      // An empty local list is a failed printer query, not a shop without printers:
      // the stored mapping stays and nothing is saved away.
      if (row.options.length === 0) continue;
      if (row.selected !== "") mappings[row.alias] = row.selected;
      else delete mappings[row.alias];
    }
  }

  async function fetchInto(loadId) {
    let answer;
    try {
      answer = await invoke("fetch_printers", {
        domainUrl: state.domainUrl.value.trim(),
        key: state.apiKey.value.trim(),
        configPath: state.configPath.value,
      });
    } catch (error) {
      if (loadId === newestLoad) {
        state.printerArea.value = { kind: "failure", text: `❌ Failed to fetch printers. ${messageOf(error)}` };
      }
      return;
    }
    if (loadId !== newestLoad) return;
    try {
      const printers = answer?.printers;
      const records = answer?.mappedPrinters;
      if (answer?.success !== true || !Array.isArray(printers)) {
        state.printerArea.value = { kind: "failure", text: "❌ Failed to fetch printers. 1" };
      } else if (printers.length === 0) {
        state.printerArea.value = { kind: "no-printers" };
      } else if (!(Array.isArray(records) && records.length > 0)) {
        state.printerArea.value = { kind: "no-mappings" };
      } else {
        state.printerArea.value = renderPrinterTable(records);
        const shown = state.printerArea.value;
        setTimeout(() => wireMappingSelects(shown, loadId), 0);
      }
    } catch (error) {
      state.printerArea.value = { kind: "failure", text: `❌ Failed to fetch printers. ${messageOf(error)}` };
    }
  }

  async function loadPrinters() {
    if (!validateForm()) return;
    const loadId = ++newestLoad;
    state.printerArea.value = { kind: "loading" };
    await fetchInto(loadId);
  }

  async function autoLoadPrinters() {
    await fetchInto(++newestLoad);
  }

  function onSelectChange(row, value) {
    const mappings = state.printerMappings.value;
    row.selected = value;
    if (value !== "") mappings[row.alias] = value;
    else delete mappings[row.alias];
    saveMappings();
  }

  function notify(title, body) {
    showNotification({ title, body });
  }

  async function testPrintKitchenName(kitchen, printer) {
    if (!printer) {
      notify("Printer Selection Required", "Please select a printer first");
      return;
    }
    const text = [
      "TEST PRINT",
      "",
      `Kitchen: ${kitchen}`,
      `Printer: ${printer}`,
      `Time: ${new Date().toLocaleString()}`,
      "",
      "=".repeat(18),
    ].join("\n");
    try {
      const answer = await invoke("test_print", { printerName: printer, customContent: text });
      if (answer?.success === true) notify("Test Print Successful", `Kitchen: ${kitchen}\nPrinter: ${printer}`);
      else notify("Test Print Failed", `Printer: ${printer}\nError: ${answer?.error}`);
    } catch (error) {
      notify("Printer Test Error", `Error: ${messageOf(error)}`);
    }
  }

  async function testCashDrawerForPrinter(printer) {
    if (!printer) {
      notify("Printer Selection Required", "Please select a printer first");
      return;
    }
    if (!state.isServiceRunning.value) {
      notify("Service Required", "Service must be running to test drawer");
      return;
    }
    const pinValue = window.confirm(`Test Cash Drawer on ${printer}\n\nClick OK for Pin 1\nClick Cancel for Pin 2`);
    try {
      const answer = await invoke("open_drawer", { printerName: printer, pinValue });
      if (answer?.success === true) notify("Cash Drawer Opened", `Printer: ${printer}\nPin: ${pinValue ? 1 : 2}`);
      else notify("Cash Drawer Failed", `Error: ${answer?.error}`);
    } catch (error) {
      notify("Cash Drawer Error", `Error: ${messageOf(error)}`);
    }
  }

  // Published for other scripts; the rows bind their handlers directly.
  function publishGlobals() {
    window.testPrintKitchenName = testPrintKitchenName;
    window.testCashDrawerForPrinter = testCashDrawerForPrinter;
  }

  return {
    loadPrinters,
    autoLoadPrinters,
    onSelectChange,
    testPrintKitchenName,
    testCashDrawerForPrinter,
    publishGlobals,
  };
}
