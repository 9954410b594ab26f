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

// Whether a tray host (a StatusNotifierWatcher) is on the session bus right now; false without a
// session bus. Waits at most a short moment for the bus to answer.
bool tray_host_available();

}  // namespace qp::platform
