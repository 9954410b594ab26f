#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the window `main`, the page served from the asset
// table on the `quorlemint` scheme, the command bridge, and the shell's services.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk_notification.hpp"
#include "shell/app.hpp"
#include "shell/command_dispatcher.hpp"
#include "web/app_context.hpp"

namespace qp::platform {

// The page is served as quorlemint://localhost/...; a back end must allow this origin by CORS.
inline constexpr const char* PAGE_SCHEME = "quorlemint";
inline constexpr const char* PAGE_ORIGIN = "quorlemint://localhost";
// The script message handler the page posts to: window.webkit.messageHandlers.quorlemint.
inline constexpr const char* BRIDGE_HANDLER = "quorlemint";
// The page's DOM event that carries application events.
inline constexpr const char* PAGE_EVENT = "quorlemint:event";

// Opens a URL in the system's handler without waiting for it; links that leave the page go here.
struct OpenerService {
  std::function<void(const std::string& url)> open;
};
// File access for the page. Loaded, but the page permissions grant it nothing.
struct FileSystemService {};
// Shows the page's notifications; called off the main thread.
struct NotificationService {
  std::function<std::expected<void, std::string>(const Notification&)> show;
};

OpenerService system_opener();                // xdg-open through the process runner
NotificationService desktop_notifications();  // libnotify

using SetupHook = std::function<std::expected<void, std::string>(shell::App&)>;
using CommandHandler =
    std::function<bool(shell::App&, shell::CommandCall, std::shared_ptr<shell::Responder>)>;

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the event loop on this thread: creates the window `main`, runs the setup hook once,
  // and returns the exit code once the loop ends. SIGTERM, SIGINT and SIGHUP end it as an exit
  // with code 0 does.
  virtual int run() = 0;
};

class ShellBuilder {
 public:
  ShellBuilder& plugin(OpenerService service);
  ShellBuilder& plugin(FileSystemService service);
  ShellBuilder& plugin(NotificationService service);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& invoke_handler(CommandHandler handler);
  // Accepts the certificate in `pem_file` for `host` in the page's own requests.
  ShellBuilder& trust_certificate(std::string pem_file, std::string host);

  // What was registered, in order: "opener", "fs", "notification", "setup", "invoke".
  const std::vector<std::string>& registrations() const { return registrations_; }

  // Opens the display and builds the application; no display is an error.
  std::expected<std::unique_ptr<Shell>, std::string> build(web::AppContext context);

 private:
  std::vector<std::string> registrations_;
  std::optional<OpenerService> opener_;
  std::optional<NotificationService> notifications_;
  SetupHook setup_;
  CommandHandler invoke_;
  std::vector<std::pair<std::string, std::string>> certificates_;
};

// Asks the window `main` to close, as its title-bar button does. Main thread only.
void request_close(shell::App& app);

}  // namespace qp::platform
