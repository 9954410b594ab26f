#pragma once
// Start at login: an XDG autostart entry that starts the agent with its launch arguments.
// The entry's X-GNOME-Autostart-enabled=false or Hidden=true is the user switching it off in the
// desktop's start-up settings.
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "web/app_context.hpp"

namespace qp::shell {

class AutostartService {
 public:
  virtual ~AutostartService() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

// What the entry holds; fixed when the service is registered.
struct AutostartEntry {
  std::string app_name;    // Name=
  std::string identifier;  // the file is <identifier>.desktop
  std::string program;     // the program file's absolute path
  std::vector<std::string> args;
};

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart; the environment is read on every call.
std::expected<std::filesystem::path, std::string> autostart_folder();

// The Exec value: each argument quoted by the desktop-entry rules when it needs it, `%` doubled,
// then the value escaped as a desktop-entry string. Bytes that are not UTF-8, and a control
// character other than tab, line feed and carriage return, have no written form there and are
// refused.
std::expected<std::string, std::string> desktop_exec_value(const std::vector<std::string>& command_line);

// The whole entry file as it is written; refused as the Exec value is, or for such text in the
// name. A program path with `%` is written as an argument of /bin/sh: GLib cannot start it as the
// Exec program.
std::expected<std::string, std::string> autostart_entry_text(const AutostartEntry& entry);

std::shared_ptr<AutostartService> make_xdg_autostart_service(AutostartEntry entry);

// The setup hook's first step; `args` are the launch arguments the entry starts the agent with.
// The program is the running one (/proc/self/exe) unless `program` names another.
std::expected<std::shared_ptr<AutostartService>, std::string> register_autostart_service(
    const web::AppContext& context, std::vector<std::string> args, std::string program = {});

// The commands; each answers its object or the failure text it also printed.
std::expected<nlohmann::json, std::string> enable_autostart(App& app);
std::expected<nlohmann::json, std::string> disable_autostart(App& app);
std::expected<nlohmann::json, std::string> is_autostart_enabled(App& app);

}  // namespace qp::shell
