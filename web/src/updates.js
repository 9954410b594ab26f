// Update checks and downloads, and the start-at-login switch.
import { invoke, messageOf } from "./bridge.js";

export function useUpdates(state) {
  async function runUpdateCheck() {
    state.checkingUpdates.value = true;
    state.updateDialogOpen.value = true;
    try {
      const answer = await invoke("check_for_updates", {
        username: state.updateUsername.value,
        baseUrl: state.updateBaseUrl.value,
      });
      if (answer?.success === true) state.updateInfo.value = answer;
      // A refusal without a text must still read as a failure, never as "up to date".
      else state.updateInfo.value = { error: answer?.error || "Failed to check for updates" };
    } catch (error) {
      console.error("Update check failed:", messageOf(error));
      state.updateInfo.value = { error: "Failed to check for updates" };
    } finally {
      state.checkingUpdates.value = false;
    }
  }

  // The quiet check at start-up: the agent's built-in host, and only an update is kept.
  async function checkForUpdatesAtStart() {
    try {
      const answer = await invoke("check_for_updates", { username: state.updateUsername.value });
      if (answer?.success === true && answer?.has_update === true) state.updateInfo.value = answer;
    } catch (error) {
      console.error("Update check at start failed:", messageOf(error));
    }
  }

  async function runUpdateDownload() {
    const info = state.updateInfo.value;
    if (!info || !info.download_info) {
      console.log("No download information available");
      return;
    }
    const record = { url: info.download_info.url, filename: info.download_info.filename };
    state.downloadingUpdate.value = true;
    try {
      const answer = await invoke("download_update", { downloadUrl: record.url, filename: record.filename });
      if (answer?.success === true) {
        await invoke("open_downloads_folder", {});
        state.configMessage.value = "✅ Update downloaded successfully! File saved to Downloads folder.";
        state.updateDialogOpen.value = false;
        state.updateInfo.value = null;
      } else {
        state.configMessage.value = `❌ Download failed: ${answer?.error}`;
      }
    } catch (error) {
      state.configMessage.value = `❌ Download error: ${messageOf(error)}`;
    } finally {
      state.downloadingUpdate.value = false;
    }
  }

  function closeUpdateDialog() {
    state.updateDialogOpen.value = false;
    state.updateInfo.value = null;
  }

  async function loadAutostartStatus() {
    try {
      const answer = await invoke("is_autostart_enabled", {});
      if (answer?.success === true) state.autostartEnabled.value = answer.enabled === true;
    } catch (error) {
      console.error("Failed to read the autostart status:", messageOf(error));
    }
  }

  async function toggleAutostart() {
    state.autostartBusy.value = true;
    try {
      if (state.autostartEnabled.value) {
        const answer = await invoke("disable_autostart", {});
        if (answer?.success === true) {
          state.autostartEnabled.value = false;
          state.configMessage.value = "✅ Autostart disabled successfully";
        }
      } else {
        const answer = await invoke("enable_autostart", {});
        if (answer?.success === true) {
          state.autostartEnabled.value = true;
          state.configMessage.value = "✅ Autostart enabled successfully";
        }
      }
    } catch (error) {
      state.configMessage.value = `❌ Autostart error: ${messageOf(error)}`;
    } finally {
      state.autostartBusy.value = false;
    }
  }

  return {
    runUpdateCheck,
    checkForUpdatesAtStart,
    runUpdateDownload,
    closeUpdateDialog,
    loadAutostartStatus,
    toggleAutostart,
  };
}
