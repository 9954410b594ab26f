#include "shell/tray.hpp"

namespace qp::shell {

std::atomic<bool> polling_active{false};

void set_polling_status(bool is_active) { polling_active.store(is_active, std::memory_order_relaxed); }
bool get_polling_status() { return polling_active.load(std::memory_order_relaxed); }
std::expected<TrayMenu, std::string> build_tray_menu(App&, const std::string&) { return TrayMenu{}; }
void handle_menu_event(App&, const std::string&) {}
void handle_tray_event(App&, const TrayEvent&) {}
std::expected<void, std::string> update_tray_status(App&) { return {}; }
std::expected<void, std::string> create_tray(App&) { return {}; }

}  // namespace qp::shell
