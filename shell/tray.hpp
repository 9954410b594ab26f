#pragma once
// The tray icon, its menu, the polling flag and their handlers.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/app.hpp"

namespace qp::shell {

inline constexpr const char* APP_VERSION = "2.0.33";
inline constexpr const char* DEFAULT_TRAY_TOOLTIP = "Printer App";
inline constexpr const char* CHECK_FOR_UPDATES_EVENT = "check-for-updates";

// What the page last reported about its job service; nothing else consults it.
extern std::atomic<bool> polling_active;

void set_polling_status(bool is_active);
bool get_polling_status();

// "Status: Polling Active" or "Status: Polling Inactive".
std::string polling_status_text(bool active);

// The tray icon once the setup hook stored it. A holder that fails while holding the lock leaves
// the slot unusable from then on, like a poisoned lock.
class TraySlot {
 public:
  // False when the slot is unusable; the icon is then not kept.
  bool store(std::shared_ptr<TrayIcon> icon);
  // Runs `use` on the stored icon (null when none) under the lock; false when the slot is unusable.
  bool with_icon(const std::function<void(TrayIcon*)>& use);
  bool usable();

  // For tests: empty the slot, or mark it as left by a failed holder.
  void reset();
  void poison();

 private:
  std::mutex mutex_;
  std::shared_ptr<TrayIcon> icon_;
  bool poisoned_ = false;
};

TraySlot& tray_slot();

std::expected<TrayMenu, std::string> build_tray_menu(App& app, const std::string& status_text);
// Called by the tray host on the main thread; nothing escapes them.
void handle_menu_event(App& app, const std::string& menu_id);
void handle_tray_event(App& app, const TrayEvent& event);
std::expected<void, std::string> update_tray_status(App& app);

// The diagnostic form of an icon event in the "Unhandled tray event: " line.
std::string describe_tray_event(const TrayEvent& event);

// The setup hook's tray step: tooltip, menu, icon, and the icon kept in the tray slot.
std::expected<void, std::string> create_tray(App& app);

}  // namespace qp::shell
