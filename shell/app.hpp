#pragma once
// The running application as commands and tray handlers see it. The desktop shell in
// platform/ implements it; tests use a recording stand-in.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qp::web {
struct AppContext;
}

namespace qp::shell {

// The window `main`. Requests may come from any thread: they are queued to the main loop and
// never awaited, so each answers only whether it could be queued.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  // Main thread only. A minimized window counts as visible.
  virtual std::expected<bool, std::string> is_visible() = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

struct TrayMenu {
  std::vector<TrayMenuItem> items;
  friend bool operator==(const TrayMenu&, const TrayMenu&) = default;
};

// What the tray host delivers for the icon itself (not for its menu).
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
  std::string id;
  double x = 0, y = 0;            // pointer position
  double rect_x = 0, rect_y = 0;  // the icon's rectangle
  double rect_width = 0, rect_height = 0;
};

class App;

struct TrayIconSpec {
  std::vector<unsigned char> rgba;  // the default window icon, 16 x 16
  unsigned width = 16, height = 16;
  std::string tooltip;
  TrayMenu menu;
  std::function<void(App&, const std::string& menu_id)> on_menu;
  std::function<void(App&, const TrayEvent&)> on_tray;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::expected<void, std::string> set_menu(const TrayMenu& menu) = 0;
};

class AutostartService;

class App {
 public:
  virtual ~App() = default;
  virtual const web::AppContext& context() const = 0;
  // The first window of the shell's current list; null once it is gone.
  virtual std::shared_ptr<Window> first_window() = 0;
  // Sends an event to every listener of the page.
  virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;
  // Checks the menu as the menu toolkit would before it is shown.
  virtual std::expected<void, std::string> validate_menu(const TrayMenu& menu) = 0;
  virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(TrayIconSpec spec) = 0;

  // The start-at-login service, once the setup hook registered it; null otherwise.
  std::shared_ptr<AutostartService> autostart() const { return autostart_; }
  void set_autostart(std::shared_ptr<AutostartService> service) { autostart_ = std::move(service); }

 private:
  std::shared_ptr<AutostartService> autostart_;
};

}  // namespace qp::shell
