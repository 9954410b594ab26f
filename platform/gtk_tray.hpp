#pragma once
// The tray icon on AppIndicator, with its menu as GTK menu items.
#include <expected>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace qp::platform {

// The indicator's identifier; its icon file in the runtime folder is named after it.
inline constexpr const char* TRAY_INDICATOR_ID = "com.quorlemint.printer";

// Writes the icon as a PNG into `runtime_dir` (created 0700 when missing, file 0600) and shows
// it; the tooltip becomes the indicator's title. Activating an enabled menu item reaches
// `spec.on_menu`; the tray host's secondary activate (a middle click) reaches `spec.on_tray` as
// a left-button release click. Both run later on the main loop, never inside the toolkit's
// signal. `app` must outlive the icon. Main thread only, after the toolkit is initialised.
std::expected<std::shared_ptr<shell::TrayIcon>, std::string> create_appindicator_tray(
    shell::App& app, shell::TrayIconSpec spec, const std::string& runtime_dir);

// Starts watching the session bus for a tray host (a StatusNotifierWatcher), once; nothing without
// a session bus. The watch reports on the main loop. Main thread only.
void watch_tray_host();

// Whether the watch last saw a tray host; false without a session bus and until the watch has
// heard from the bus. Asks nothing of the bus, so it never blocks. Main thread only.
bool tray_host_available();

}  // namespace qp::platform
