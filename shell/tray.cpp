/*
 * Builds the tray icon and its menu from the application context, keeps the icon in a process-wide
 * locked slot, and routes tray callbacks to the first window. Menu and icon events run inside
 * contained, which logs and swallows any exception. update_tray_status rebuilds the whole menu
 * with the current polling flag and sets it on the kept icon. Before create_tray has stored an
 * icon, it finds a null icon and changes nothing.
 */
#include "shell/tray.hpp"

#include <cstdio>

#include "platform/task_runtime.hpp"
#include "printing/log_buffer.hpp"
#include "shell/command_table.hpp"
#include "shell/window_commands.hpp"
#include "web/app_context.hpp"

namespace qp::shell {
namespace {

// %g drops trailing zeros and switches to exponent form for large values: 12.5 prints "12.5" and
// 1000000 prints "1e+06".
std::string number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

const char* kind_name(TrayEvent::Kind kind) {
  switch (kind) {
    case TrayEvent::Kind::Click:
      return "Click";
    case TrayEvent::Kind::DoubleClick:
      return "DoubleClick";
    case TrayEvent::Kind::Enter:
      return "Enter";
    case TrayEvent::Kind::Move:
      return "Move";
    case TrayEvent::Kind::Leave:
      return "Leave";
  }
  // Reached only for a value outside the listed enumerators.
  return "Unknown";
}

const char* button_name(TrayEvent::Button button) {
  switch (button) {
    case TrayEvent::Button::Left:
      return "Left";
    case TrayEvent::Button::Right:
      return "Right";
    case TrayEvent::Button::Middle:
      return "Middle";
  }
  return "Unknown";
}

// Handlers run inside the tray host's callbacks: a failure there must not unwind into the toolkit.
template <class Body>
void contained(const char* what, Body&& body) {
  try {
    body();
  } catch (const std::exception& error) {
    try {
      // Logging can itself throw, and nothing may escape into the toolkit, so it is wrapped too.
      print_line(std::string(what) + " failed: " + error.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      print_line(std::string(what) + " failed");
    } catch (...) {
    }
  }
}

}  // namespace

std::atomic<bool> polling_active{false};

// Relaxed order is enough because the flag orders no other data; it is only read back as is.
void set_polling_status(bool is_active) { polling_active.store(is_active, std::memory_order_relaxed); }
bool get_polling_status() { return polling_active.load(std::memory_order_relaxed); }

std::string polling_status_text(bool active) {
  return active ? "Status: Polling Active" : "Status: Polling Inactive";
}

bool TraySlot::store(std::shared_ptr<TrayIcon> icon) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  icon_ = std::move(icon);
  return true;
}

bool TraySlot::with_icon(const std::function<void(TrayIcon*)>& use) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  try {
    use(icon_.get());
  } catch (...) {
    // Set before rethrowing, so every later store or with_icon returns false; the lock_guard still
    // releases the mutex during unwinding.
    poisoned_ = true;
    throw;
  }
  return true;
}

bool TraySlot::usable() {
  std::lock_guard lock(mutex_);
  return !poisoned_;
}

void TraySlot::reset() {
  std::lock_guard lock(mutex_);
  icon_.reset();
  poisoned_ = false;
}

void TraySlot::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

TraySlot& tray_slot() {
  static TraySlot slot;
  return slot;
}

std::expected<TrayMenu, std::string> build_tray_menu(App& app, const std::string& status_text) {
  // The version and status rows have false in the third field where the other four have true; the
  // ids are what handle_menu_event matches on.
  TrayMenu menu{{
      {"show", "Show Window", true},
      {"hide", "Hide Window", true},
      {"version", std::string("Version: ") + APP_VERSION, false},
      {"status", status_text, false},
      {"update", "Check for Updates", true},
      {"quit", "Quit", true},
  }};
  if (auto valid = app.validate_menu(menu); !valid) return std::unexpected(valid.error());
  return menu;
}

void handle_menu_event(App& app, const std::string& menu_id) {
  contained("Menu event", [&] {
    if (menu_id == "show") {
      print_line("Show menu item clicked");
      spawn_show_from_tray(app);
    } else if (menu_id == "hide") {
      print_line("Hide menu item clicked");
      // Hide failures are ignored, whether they are returned or thrown.
      if (auto window = app.first_window()) {
        try {
          (void)window->hide();
        } catch (...) {
        }
      }
    } else if (menu_id == "update") {
      print_line("Update menu item clicked");
      // The window is brought forward before the event is sent with a null payload.
      if (auto window = app.first_window()) show_restore_focus(*window);
      std::expected<void, std::string> sent;
      try {
        sent = app.emit(CHECK_FOR_UPDATES_EVENT, nullptr);
      } catch (const std::exception& error) {
        sent = std::unexpected(std::string(error.what()));
      }
      // A returned error and a thrown one end in the same log line.
      if (!sent) print_line("Failed to emit update event: " + sent.error());
    } else if (menu_id == "quit") {
      print_line("Quit menu item clicked");
      app.exit(0);
    } else {
      // The unknown id is written as a JSON string, so quotes and control bytes in it come out
      // escaped.
      print_line("Unknown menu item: " + write_answer(menu_id));
    }
  });
}

std::string describe_tray_event(const TrayEvent& event) {
  // A left release at (10, 20) reads: Click { id: "t", position: (10, 20), rect: (0, 0, 32 x 32),
  // button: Left, button_state: Up }. The button is shown for both click kinds, and the state only
  // for a single click.
  std::string out = kind_name(event.kind);
  out += " { id: " + write_answer(event.id);
  out += ", position: (" + number(event.x) + ", " + number(event.y) + ")";
  out += ", rect: (" + number(event.rect_x) + ", " + number(event.rect_y) + ", " + number(event.rect_width) +
         " x " + number(event.rect_height) + ")";
  if (event.kind == TrayEvent::Kind::Click || event.kind == TrayEvent::Kind::DoubleClick) {
    out += ", button: ";
    out += button_name(event.button);
  }
  if (event.kind == TrayEvent::Kind::Click) {
    out += ", button_state: ";
    out += event.state == TrayEvent::ButtonState::Up ? "Up" : "Down";
  }
  out += " }";
  return out;
}

void handle_tray_event(App& app, const TrayEvent& event) {
  contained("Tray event", [&] {
    // Only a left-button release toggles the window; a press, a double click or any other button
    // is only logged.
    bool left_release = event.kind == TrayEvent::Kind::Click && event.button == TrayEvent::Button::Left &&
                        event.state == TrayEvent::ButtonState::Up;
    if (!left_release) {
      print_line("Unhandled tray event: " + describe_tray_event(event));
      return;
    }
    print_line("Tray icon clicked - toggling window");
    auto window = app.first_window();
    if (!window) return;
    bool visible = false;
    try {
      // A window whose visibility cannot be read is treated as hidden and gets shown.
      visible = window->is_visible().value_or(false);
    } catch (...) {
    }
    if (visible) {
      try {
        (void)window->hide();
      } catch (...) {
      }
    } else {
      spawn_show_from_tray(app);
    }
  });
}

std::expected<void, std::string> update_tray_status(App& app) {
  std::string status = polling_status_text(get_polling_status());
  print_line("Updating tray status: " + status);
  auto menu = build_tray_menu(app, status);
  if (!menu) return std::unexpected(menu.error());
  try {
    // A throw from set_menu poisons the slot inside with_icon and is caught below; a false return
    // for a slot that is already unusable is ignored.
    tray_slot().with_icon([&](TrayIcon* icon) {
      if (icon) (void)icon->set_menu(*menu);
    });
  } catch (...) {
    // The slot is unusable from now on; the old menu stays and the call still succeeds.
  }
  return {};
}

std::expected<void, std::string> create_tray(App& app) {
  const web::AppContext& context = app.context();
  // The default tooltip is used when the context has no product name.
  std::string tooltip = context.product_name.value_or(DEFAULT_TRAY_TOOLTIP);
  auto menu = build_tray_menu(app, polling_status_text(false));
  if (!menu) return std::unexpected(menu.error());
  if (!context.default_window_icon)
    return std::unexpected(std::string("the application has no default window icon for the tray"));
  const web::Icon& image = *context.default_window_icon;
  // The buffer must hold four bytes per pixel, so a 32 by 32 icon needs 4096 bytes; the width is
  // widened to size_t before the product is taken.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return std::unexpected(std::string("the default window icon is not a complete RGBA image"));
  TrayIconSpec wanted;
  wanted.rgba = image.rgba;
  wanted.width = image.width;
  wanted.height = image.height;
  wanted.tooltip = std::move(tooltip);
  wanted.menu = std::move(*menu);
  wanted.on_menu = handle_menu_event;
  wanted.on_tray = handle_tray_event;
  auto icon = app.create_tray_icon(std::move(wanted));
  if (!icon) return std::unexpected(icon.error());
  // An unusable slot leaves the icon unkept: it still shows, its menu never changes.
  tray_slot().store(std::move(*icon));
  return {};
}

}  // namespace qp::shell
