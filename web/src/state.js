import { ref, shallowRef } from "vue";

export const APP_VERSION = "2.0.33";

// The recent-jobs card draws this many entries; the page keeps no more than that.
export const HISTORY_SHOWN = 8;

/* global __UPDATE_BASE_URL__ */
// Set by the build from the same setting that gives the agent its default update host.
export const UPDATE_BASE_URL = __UPDATE_BASE_URL__;

// The page's whole state. The mapping area and the log rows are structured data that the
// template draws as text; nothing outside the page is ever inserted as markup.
export function createPageState() {
  return {
    domainUrl: ref(""),
    apiKey: ref(""),
    appVersion: ref(APP_VERSION),
    connectionMessage: ref(""),
    validationMessage: ref(""),
    configMessage: ref(""),
    serviceMessage: ref(""),
    // null (the hint line), or { kind: "loading" | "no-printers" | "no-mappings" | "failure" | "table", ... }
    printerArea: ref(null),
    logsVisible: ref(false),
    // { id, text } rows, replaced whole by each refresh that changes them
    logLines: shallowRef([]),
    logsFullScreen: ref(false),
    configPath: ref(""),
    printerMappings: ref({}),
    openDrawerAfterPrint: ref(false),
    drawerPin: ref(false),
    isServiceRunning: ref(false),
    // The newest finished jobs first, at most HISTORY_SHOWN, replaced whole by each poll that adds some
    printHistory: shallowRef([]),
    // every entry made since the page loaded or the last "Clear All"
    printHistoryCount: ref(0),
    // null, or { text, printerName }: why the jobs of a poll failed
    printFailure: ref(null),
    configureMode: ref(false),
    platformName: ref(""),
    updateInfo: ref(null),
    updateDialogOpen: ref(false),
    checkingUpdates: ref(false),
    downloadingUpdate: ref(false),
    updateUsername: ref("quorlemint"),
    updateBaseUrl: ref(UPDATE_BASE_URL),
    autostartEnabled: ref(false),
    autostartBusy: ref(false),
  };
}
