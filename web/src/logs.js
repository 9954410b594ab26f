// The System Logs card: the agent's in-memory log, fetched at once and then every 2 s.
import { nextTick } from "vue";
import { invoke, messageOf } from "./bridge.js";

const LOG_PERIOD_MS = 2000;

export function useLogs(state) {
  let logTimer = null;

  function scrollToEnd() {
    const box = document.querySelector(".bg-slate-900");
    if (box) box.scrollTop = box.scrollHeight;
  }

  async function refreshLogs() {
    try {
      const lines = await invoke("get_latest_logs", {});
      if (!Array.isArray(lines)) return;
      // Rows are text: a line that looks like markup is shown as it is.
      state.logLines.value = lines.map((line) => (typeof line === "string" ? line : String(line)));
      await nextTick();
      scrollToEnd();
    } catch (error) {
      console.error("Error fetching logs:", messageOf(error));
    }
  }

  // Exactly one refresh interval runs; every start re-arms it.
  function startLogRefresh() {
    state.logsVisible.value = true;
    if (logTimer !== null) clearInterval(logTimer);
    logTimer = setInterval(refreshLogs, LOG_PERIOD_MS);
    refreshLogs();
  }

  function toggleLogsFullScreen() {
    state.logsFullScreen.value = !state.logsFullScreen.value;
  }

  return { startLogRefresh, toggleLogsFullScreen };
}
