// The start-up sequence: each step waits for the one before it.
import { invoke, listen, messageOf } from "./bridge.js";
import { detectPlatform } from "./platform.js";
import { normaliseMappings } from "./settings.js";

function textOrEmpty(value) {
  return typeof value === "string" ? value : "";
}

// What the agent answers when no settings file exists: nothing of the shop's is stored.
function isDefaultRecord(config) {
  const mappings = normaliseMappings(config.printerMappings);
  return (
    textOrEmpty(config.key) === "" &&
    (mappings === null || Object.keys(mappings).length === 0) &&
    config.openDrawerAfterPrint === false &&
    config.drawerPin === false
  );
}

function applyConfig(state, config) {
  if (isDefaultRecord(config)) {
    // A first run: what the user typed meanwhile stays; the default URL fills only an empty field.
    if (state.domainUrl.value === "") state.domainUrl.value = textOrEmpty(config.domainUrl);
    return;
  }
  state.domainUrl.value = textOrEmpty(config.domainUrl);
  state.apiKey.value = textOrEmpty(config.key);
  const mappings = normaliseMappings(config.printerMappings);
  if (mappings !== null) state.printerMappings.value = mappings;
  if ("openDrawerAfterPrint" in config) state.openDrawerAfterPrint.value = config.openDrawerAfterPrint;
  if ("drawerPin" in config) state.drawerPin.value = config.drawerPin;
}

export async function runStartup(state, { settings, printers, service, updates }) {
  detectPlatform(state);
  try {
    await listen("check-for-updates", () => {
      updates.runUpdateCheck();
    });
  } catch (error) {
    console.error("Failed to listen for update requests:", messageOf(error));
  }

  let path;
  try {
    path = await invoke("get_config_path_command", {});
  } catch (error) {
    console.error("No settings path:", messageOf(error));
    settings.releaseHeldSaves();
    return;
  }
  settings.setConfigPath(path);

  try {
    const config = await invoke("get_config", { configPath: state.configPath.value });
    applyConfig(state, config);

    if (state.domainUrl.value === "") {
      try {
        const url = await invoke("get_environment_domain_url", {});
        if (url) state.domainUrl.value = String(url);
      } catch (error) {
        console.log("No default domain URL:", messageOf(error));
      }
    }
    settings.releaseHeldSaves();

    if (state.domainUrl.value && state.apiKey.value && Object.keys(state.printerMappings.value).length > 0) {
      state.configMessage.value = "🔄 Restoring last configuration...";
      await printers.autoLoadPrinters();
      await service.autoStartService();
    }

    await updates.checkForUpdatesAtStart();
    await updates.loadAutostartStatus();
  } catch (error) {
    // Nothing was read to protect: edits made meanwhile save as later ones would.
    settings.releaseHeldSaves();
    state.configMessage.value = `❌ Error loading configuration: ${messageOf(error)}`;
  }
}
