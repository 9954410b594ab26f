// The connection form, its check and test, and every save of the settings file.
import { watch } from "vue";
import { invoke, messageOf } from "./bridge.js";

const SAVE_DELAY_MS = 1000;

// Settings as stored: a string is a local printer; an object gives its printerName.
// Entries of other kinds are dropped. Falsy values mean "keep what the page has" (null).
export function normaliseMappings(value) {
  if (!value) return null;
  const mappings = {};
  for (const [alias, entry] of Object.entries(Object(value))) {
    if (typeof entry === "string") {
      mappings[alias] = entry;
    } else if (entry !== null && typeof entry === "object") {
      mappings[alias] = typeof entry.printerName === "string" ? entry.printerName : "";
    }
  }
  return mappings;
}

export function useSettings(state) {
  // Every save waits until start-up has applied the stored settings, or found none: one built
  // earlier would carry the page's empty form over the shop's stored mappings and drawer.
  let releaseSaves;
  const savesReleased = new Promise((resolve) => {
    releaseSaves = resolve;
  });

  function setConfigPath(path) {
    state.configPath.value = typeof path === "string" ? path : String(path ?? "");
  }

  function releaseHeldSaves() {
    releaseSaves();
  }

  function buildConfig() {
    return {
      domainUrl: state.domainUrl.value.trim(),
      key: state.apiKey.value.trim(),
      printerName: "POS80",
      printerMappings: { ...state.printerMappings.value },
      openDrawerAfterPrint: state.openDrawerAfterPrint.value,
      drawerPin: state.drawerPin.value,
    };
  }

  // Built when it is sent, so a held save carries the state of that moment.
  async function sendSave() {
    await savesReleased;
    return invoke("save_config", { configPath: state.configPath.value, config: buildConfig() });
  }

  function validateForm() {
    if (state.domainUrl.value.trim() === "") {
      state.validationMessage.value = "❌ Domain URL is required.";
      return false;
    }
    const key = state.apiKey.value;
    if (key.trim() === "" || key.length < 10 || key.length > 30) {
      state.validationMessage.value = "❌ Key is required and must be 10-30 characters.";
      return false;
    }
    state.validationMessage.value = "";
    return true;
  }

  // Resolves with { ok: true }, or { ok: false, error } carrying the agent's cause; never rejects.
  async function saveConfigFile() {
    try {
      const answer = await sendSave();
      if (answer === null || typeof answer !== "object") throw "No answer to the save";
      if (answer.success === false) throw answer.error || "Failed to save configuration";
      console.log("Configuration saved to file successfully");
      return { ok: true };
    } catch (error) {
      console.error("Error saving configuration to file:", messageOf(error));
      return { ok: false, error: messageOf(error) };
    }
  }

  async function saveMappings() {
    try {
      const answer = await sendSave();
      if (answer === null || typeof answer !== "object") throw "No answer to the save";
      if (answer.success === true) console.log("Printer mappings saved successfully");
    } catch (error) {
      console.error("Error saving printer mappings:", messageOf(error));
    }
  }

  function connectionFilled() {
    return state.domainUrl.value !== "" && state.apiKey.value !== "";
  }

  async function autoSaveConfig() {
    // Tested when the save can go out: start-up may have replaced the fields meanwhile.
    await savesReleased;
    if (connectionFilled()) await saveConfigFile();
  }

  // One save a second after every change, never coalesced: each timer reads the state when it fires.
  function installAutoSave() {
    watch([state.domainUrl, state.apiKey], () => {
      if (connectionFilled()) setTimeout(autoSaveConfig, SAVE_DELAY_MS);
    });
    watch(
      state.printerMappings,
      () => {
        if (connectionFilled() && Object.keys(state.printerMappings.value).length > 0) {
          setTimeout(saveMappings, SAVE_DELAY_MS);
        }
      },
      { deep: true },
    );
    watch([state.openDrawerAfterPrint, state.drawerPin], () => {
      if (connectionFilled()) setTimeout(autoSaveConfig, SAVE_DELAY_MS);
    });
  }

  function useConnectionTest(loadPrinters) {
    return async function runConnectionTest() {
      if (!validateForm()) return;
      state.connectionMessage.value = "🔄 Testing connection...";
      let success;
      try {
        const response = await fetch(`${state.domainUrl.value.trim()}/api/test-connection`, {
          method: "GET",
          headers: { "X-QUORLEMINT-KEY": state.apiKey.value.trim() },
        });
        const data = await response.json();
        console.log("test-connection response:", data);
        success = response.status >= 200 && response.status <= 299;
        console.log("test-connection response:", { success, data });
      } catch (error) {
        const text = typeof error?.message === "string" ? error.message : JSON.stringify(error);
        state.connectionMessage.value = `❌ Connection failed: ${text}`;
        return;
      }
      if (success) {
        state.connectionMessage.value = "✅ Connection established successfully!";
        await loadPrinters();
      } else {
        state.connectionMessage.value = "❌ Connection failed";
      }
    };
  }

  return {
    setConfigPath,
    releaseHeldSaves,
    validateForm,
    saveConfigFile,
    saveMappings,
    installAutoSave,
    useConnectionTest,
  };
}
