#pragma once
// The tray icon, its menu, the polling flag and their handlers.
#include <atomic>
#include <expected>
#include <string>

#include "shell/app.hpp"

namespace qp::shell {

inline constexpr const char* APP_VERSION = "2.0.33";

// What the page last reported about its job service; nothing else consults it.
extern std::atomic<bool> polling_active;

void set_polling_status(bool is_active);
bool get_polling_status();

std::expected<TrayMenu, std::string> build_tray_menu(App& app, const std::string& status_text);
void handle_menu_event(App& app, const std::string& menu_id);
void handle_tray_event(App& app, const TrayEvent& event);
std::expected<void, std::string> update_tray_status(App& app);

// The setup hook's tray step: tooltip, menu, icon, and the icon kept in the tray slot.
std::expected<void, std::string> create_tray(App& app);

}  // namespace qp::shell
