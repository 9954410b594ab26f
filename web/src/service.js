// The print service: the page is the job service's clock. Start, stop, the poll interval,
// what each poll answer shows, and why a job failed.
import { invoke, messageOf } from "./bridge.js";
import { localTime } from "./format.js";
import { HISTORY_SHOWN } from "./state.js";

const POLL_PERIOD_MS = 3000;
const MARKERS = ["SHARING_ERROR", "ACCESS_ERROR", "PATH_ERROR"];

function describeFailure(errorText) {
  const text = typeof errorText === "string" && errorText !== "" ? errorText : "Print failed";
  for (const marker of MARKERS) {
    const at = text.indexOf(`${marker}:`);
    if (at !== -1) return { headline: marker, detail: text.slice(at + marker.length + 1).trim() };
  }
  return { headline: text, detail: text };
}

function formatTroubleshootingReport(info) {
  if (info?.status !== "issues_found") {
    return "✅ Printer appears to be working correctly. If you're still having issues, please check the logs for more details.";
  }
  const lines = ["🔧 PRINTER TROUBLESHOOTING REPORT", ""];
  const numbered = (title, items) => {
    if (!Array.isArray(items) || items.length === 0) return;
    lines.push(title, ...items.map((item, i) => `${i + 1}. ${item}`), "");
  };
  numbered("ISSUES FOUND:", info.issues);
  numbered("SOLUTIONS:", info.solutions);
  if (Array.isArray(info.detailed_steps)) lines.push("DETAILED STEPS:", ...info.detailed_steps.map(String));
  return lines.join("\n");
}

function printerNameOf(result) {
  return result?.printer_name ? String(result.printer_name) : "Unknown Printer";
}

// A done report sent again for a job printed earlier is not a print of its own.
function isNewPrint(result) {
  return (result?.status === "done" || result?.status === "failed") && result?.already_printed !== true;
}

function historyEntry(result, failed) {
  return {
    content: result?.payload ? String(result.payload) : "Print job content",
    printer_name: printerNameOf(result),
    timestamp: localTime(),
    failed,
  };
}

// Entries in the order the poll gave them: the last one ends up on top, as if each came in turn.
function addToHistory(state, entries) {
  if (entries.length === 0) return;
  state.printHistory.value = [...entries.reverse(), ...state.printHistory.value].slice(0, HISTORY_SHOWN);
  state.printHistoryCount.value += entries.length;
}

export function usePrintService(state, { validateForm, saveConfigFile, startLogRefresh }) {
  let pollTimer = null;
  // Every start and stop opens a new epoch: a start or a poll of an older one has been overtaken.
  let epoch = 0;

  function clearPollTimer() {
    if (pollTimer !== null) {
      clearInterval(pollTimer);
      pollTimer = null;
    }
  }

  function isCurrent(myEpoch) {
    return myEpoch === epoch && state.isServiceRunning.value;
  }

  // What the native flag and the tray menu were last told (null: unknown, as after a refusal), so
  // that a second start or stop rebuilds no menu that already reads right.
  let flagTold = null;
  let menuTold = null;

  async function tellFlag(isActive) {
    if (flagTold === isActive) return;
    flagTold = isActive;
    try {
      await invoke("set_polling_status", { isActive });
    } catch (error) {
      flagTold = null;
      throw error;
    }
  }

  async function tellTray(isActive, myEpoch) {
    try {
      await tellFlag(isActive);
      if (myEpoch !== epoch || menuTold === flagTold) return;
      menuTold = flagTold;
      try {
        await invoke("update_tray_status", {});
      } catch (error) {
        menuTold = null;
        throw error;
      }
    } catch (error) {
      console.error("Failed to update the tray status:", messageOf(error));
    }
  }

  function showFailure(failedResult) {
    const { headline, detail } = describeFailure(failedResult?.error);
    state.printFailure.value = {
      text: detail,
      printerName: printerNameOf(failedResult),
    };
    return headline;
  }

  function handlePollResult(result, live) {
    const time = localTime();
    const status = result?.status;
    const jobs = Array.isArray(result?.processed_jobs) ? result.processed_jobs : [];
    const failed = jobs.filter((job) => job?.status === "failed");
    let line;
    if (status === 200 && String(result?.message ?? "").includes("successful") && result?.successful_jobs > 0) {
      addToHistory(
        state,
        jobs.filter(isNewPrint).map((job) => historyEntry(job, job.status === "failed")),
      );
      if (failed.length > 0) showFailure(failed[0]);
      else state.printFailure.value = null;
      line = `✅ Print completed! ${result.successful_jobs} job(s) processed - ${time}`;
    } else if (status === 200 && failed.length > 0) {
      // Jobs failed and none printed: that is a failure, not "polling active".
      addToHistory(
        state,
        failed.map((job) => historyEntry(job, true)),
      );
      line = `❌ ${showFailure(failed[0])} - ${time}`;
    } else if (status === 200) {
      line = `✅ Polling active - Last check: ${time}`;
    } else if (status === 204) {
      line = `⏳ No jobs pending - Last check: ${time}`;
    } else {
      line = `❌ Poll error (${status}) - Last check: ${time}`;
    }
    // An answer that arrives after Stop still records its jobs, but leaves "stopped" in place.
    if (live) state.serviceMessage.value = line;
  }

  async function pollTick(myEpoch) {
    if (!isCurrent(myEpoch)) return;
    let answer;
    try {
      answer = await invoke("poll_print_jobs", {
        domainUrl: state.domainUrl.value.trim(),
        key: state.apiKey.value.trim(),
      });
    } catch (error) {
      if (isCurrent(myEpoch)) state.serviceMessage.value = `❌ Polling error: ${JSON.stringify(messageOf(error))}`;
      return;
    }
    handlePollResult(answer, isCurrent(myEpoch));
  }

  // Steps shared by both starts once their save went through.
  async function goLive(myEpoch, configText) {
    state.configMessage.value = configText;
    state.serviceMessage.value = "🔄 Starting print service...";
    startLogRefresh();
    state.isServiceRunning.value = true;
    await tellTray(true, myEpoch);
    // Stopped, or restarted, while the tray was told: this start must not leave an interval.
    if (!isCurrent(myEpoch)) return;
    clearPollTimer();
    pollTimer = setInterval(() => pollTick(myEpoch), POLL_PERIOD_MS);
  }

  async function startPrintService() {
    if (!validateForm()) return;
    const myEpoch = ++epoch;
    const save = await saveConfigFile();
    if (myEpoch !== epoch) return;
    if (!save.ok) {
      state.configMessage.value = "❌ Error saving configuration: Failed to save configuration";
      state.serviceMessage.value = "";
      state.isServiceRunning.value = false;
      clearPollTimer();
      try {
        await tellFlag(false);
      } catch (error) {
        console.error("Failed to clear the polling status:", messageOf(error));
      }
      return;
    }
    await goLive(myEpoch, "✅ Configuration saved successfully!");
  }

  async function autoStartService() {
    const myEpoch = ++epoch;
    state.configMessage.value = "🔄 Starting print service...";
    const save = await saveConfigFile();
    if (myEpoch !== epoch) return;
    // The stored settings were just read: a full or read-only disk must not stop printing with them.
    await goLive(
      myEpoch,
      save.ok
        ? "✅ Print Service Active - Polling for print jobs every 3 seconds"
        : `❌ Error saving configuration: ${save.error} - Print service started with the stored settings`,
    );
  }

  async function stopPrintService() {
    const myEpoch = ++epoch;
    clearPollTimer();
    state.isServiceRunning.value = false;
    await tellTray(false, myEpoch);
    if (myEpoch === epoch) state.serviceMessage.value = "⏹️ Print service stopped";
  }

  async function hideToTray() {
    try {
      await invoke("minimize_to_tray", {});
    } catch (error) {
      console.error("Failed to hide the window:", messageOf(error));
    }
  }

  async function runTroubleshooting() {
    const shown = state.printFailure.value;
    if (!shown) return;
    let text;
    try {
      text = formatTroubleshootingReport(
        await invoke("get_printer_troubleshooting_info", { printerName: shown.printerName }),
      );
    } catch (error) {
      console.error("Troubleshooting failed:", messageOf(error));
      text = "❌ Failed to get troubleshooting information";
    }
    // The box may have been closed or replaced by a newer failure meanwhile.
    if (state.printFailure.value === shown) shown.text = text;
  }

  function dismissFailure() {
    state.printFailure.value = null;
  }

  function teardown() {
    epoch++;
    clearPollTimer();
    state.isServiceRunning.value = false;
  }

  function clearHistory() {
    state.printHistory.value = [];
    state.printHistoryCount.value = 0;
  }

  return {
    startPrintService,
    autoStartService,
    stopPrintService,
    hideToTray,
    runTroubleshooting,
    dismissFailure,
    clearHistory,
    teardown,
  };
}
