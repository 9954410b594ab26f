// The platform chip of the log card; the tests are case-sensitive and run in this order.
function platformNameOf(platformText, userAgent) {
  const text = platformText || userAgent || "";
  if (text.includes("Win")) return "Windows";
  if (text.includes("Mac")) return "macOS";
  if (text.includes("Linux")) return "Linux";
  return "Unknown";
}

export function detectPlatform(state) {
  state.platformName.value = platformNameOf(navigator.platform, navigator.userAgent);
}
