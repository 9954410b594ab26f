#pragma once
// The tray icon on AppIndicator, with its menu as GTK menu items.
#include <expected>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace qp::platform {

// Writes the icon as a PNG into `runtime_dir` and shows it. Menu and icon events reach the
// spec's handlers on the main thread. Main thread only.
std::expected<std::shared_ptr<shell::TrayIcon>, std::string> create_appindicator_tray(
    shell::App& app, shell::TrayIconSpec spec, const std::string& runtime_dir);

// Whether a tray host (a StatusNotifierWatcher) is on the session bus right now.
bool tray_host_available();

}  // namespace qp::platform
