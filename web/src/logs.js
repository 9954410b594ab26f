// The System Logs card: the agent's in-memory log, fetched at once and then every 2 s.
import { nextTick } from "vue";
import { invoke, messageOf } from "./bridge.js";

const LOG_PERIOD_MS = 2000;

// Rows keep an identity across refreshes: the native log is a window on one stream of appended
// lines, so a line seen before keeps its id and only lines new to the window get one. A refresh
// that moved the window by one line then adds one row and drops one, and an unchanged one renders
// nothing. Lines can repeat, so a line is known by its place in the stream, not by its text.
export function createLogRows() {
  let rows = [];
  let nextId = 0;

  // How far the old window moved: the smallest shift whose tail matches the head of the new one.
  function shiftOf(lines) {
    for (let shift = Math.max(0, rows.length - lines.length); shift < rows.length; shift++) {
      let same = true;
      for (let i = shift; same && i < rows.length; i++) same = rows[i].text === lines[i - shift];
      if (same) return shift;
    }
    return rows.length;
  }

  // The rows for a new snapshot, or null when it shows exactly the rows already there.
  function update(lines) {
    const shift = shiftOf(lines);
    const kept = rows.length - shift;
    if (shift === 0 && kept === lines.length) return null;
    const next = rows.slice(shift);
    for (let i = kept; i < lines.length; i++) next.push({ id: nextId++, text: lines[i] });
    rows = next;
    return rows;
  }

  return { update };
}

export function useLogs(state) {
  let logTimer = null;
  const logRows = createLogRows();

  function scrollToEnd() {
    const box = document.querySelector(".bg-slate-900");
    if (box) box.scrollTop = box.scrollHeight;
  }

  async function refreshLogs() {
    try {
      const lines = await invoke("get_latest_logs", {});
      if (!Array.isArray(lines)) return;
      // Rows are text: a line that looks like markup is shown as it is.
      const rows = logRows.update(lines.map((line) => (typeof line === "string" ? line : String(line))));
      if (rows !== null) {
        state.logLines.value = rows;
        await nextTick();
      }
      // Also when nothing changed: a user who scrolled up is brought back to the newest line.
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
