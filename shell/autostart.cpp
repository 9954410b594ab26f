/*
 * Manages start at login as an XDG autostart desktop entry named after the application identifier.
 * register_autostart_service checks the identifier and the program path, then fixes an
 * AutostartEntry inside an XdgAutostartService. That service writes the entry atomically, removes
 * it, or reads it back to see whether the desktop switched it off. autostart_entry_text builds the
 * file through desktop_exec_value, which runs quote_argument, then escape_value, with
 * unwritable_text refusing bytes that have no written form. The three command functions get the
 * service from App and turn its results into answers for the page.
 */
#include "shell/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "printing/log_buffer.hpp"
#include "printing/text_util.hpp"

namespace qp::shell {
namespace {

namespace fs = std::filesystem;

// Any of these characters makes quote_argument wrap an argument in double quotes, and an empty
// argument is quoted too.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// autostart_entry_text writes this key as true, and switched_off reads it back.
constexpr const char* kEnabledKey = "X-GNOME-Autostart-enabled";
// Starts its first argument with the rest, unchanged.
constexpr std::array<const char*, 3> kProgramRunner = {"/bin/sh", "-c", "exec \"$0\" \"$@\""};

// Builds "message (path)" from an errno value, which is the form every file failure here takes.
std::string os_error(int error, const fs::path& path) {
  return std::system_category().message(error) + " (" + path.string() + ")";
}

std::string quote_argument(const std::string& arg) {
  std::string out;
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The string escapes of a desktop-entry value; applied after the Exec quoting.
std::string escape_value(std::string_view value) {
  // The backslashes added by quoting are doubled again here, so `\"` in the Exec value becomes
  // `\\"` in the file.
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Only a leading space needs the \s escape. A name " App" is written "\sApp", while inner
        // spaces stay literal.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A desktop entry is UTF-8 text without control characters; only tab, line feed and carriage return
// have escapes.
std::optional<std::string> unwritable_text(std::string_view text, std::string_view what) {
  // Control bytes are checked first, so a text with both problems reports the control character,
  // named by its hex code such as 0x07.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", c);
      return std::string(what) + " holds the control character " + code +
             ", which an autostart entry cannot hold";
    }
  }
  if (!is_valid_utf8(text))
    return std::string(what) + " holds bytes that are not UTF-8, which an autostart entry cannot hold";
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A trailing carriage return is trimmed so that CRLF files compare the same, but a leading one
  // is kept.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Whether the desktop's start-up settings switched the entry off; an unreadable value does not.
bool switched_off(std::string_view text) {
  // Keys count only inside [Desktop Entry]. Lines before any group header or in other groups, and
  // lines without '=', are skipped. Any other value, such as "no", leaves the entry on.
  bool in_main_group = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // When the last line has no line feed, the whole rest is taken and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    std::size_t equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, equals));
    std::string_view value = trim(line.substr(equals + 1));
    // GNOME's own key, and the one other desktops' settings write to switch an entry off.
    if (key == kEnabledKey && (value == "false" || value == "0")) return true;
    if (key == "Hidden" && (value == "true" || value == "1")) return true;
  }
  return false;
}

std::expected<std::string, int> read_file(const fs::path& path) {
  // Reads the whole file and retries a read that a signal interrupted. A failure returns the errno
  // value, and the descriptor is closed on every path after a successful open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A reader never meets half an entry, and a symlink at the entry's place is replaced, not followed.
std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view content) {
  using fs::perms;
  // The mode is owner read and write, group and others read only.
  auto written = platform::write_file_atomically(
      path, content, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  if (!written) return std::unexpected(os_error(written.error().code, written.error().path));
  return {};
}

class XdgAutostartService : public AutostartService {
 public:
  explicit XdgAutostartService(AutostartEntry entry) : entry_(std::move(entry)) {}

  std::expected<void, std::string> enable() override {
    // The text is built before the folder is touched, so a refused name or argument leaves nothing
    // on disk. create_directories does nothing when the folder already exists.
    auto text = autostart_entry_text(entry_);
    if (!text) return std::unexpected(text.error());
    auto folder = autostart_folder();
    if (!folder) return std::unexpected(folder.error());
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return std::unexpected(ec.message() + " (" + folder->string() + ")");
    return write_atomically(entry_path(*folder), *text);
  }

  std::expected<void, std::string> disable() override {
    auto folder = autostart_folder();
    if (!folder) return std::unexpected(folder.error());
    fs::path path = entry_path(*folder);
    // When no entry exists, unlink fails with ENOENT, and that comes back as an error text.
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno, path));
    return {};
  }

  std::expected<bool, std::string> is_enabled() override {
    auto folder = autostart_folder();
    if (!folder) return std::unexpected(folder.error());
    // Only a folder that exists but cannot be looked into is an error; no folder means no entry.
    struct stat info;
    if (::stat(folder->c_str(), &info) != 0) {
      if (errno == ENOENT) return false;
      return std::unexpected(os_error(errno, *folder));
    }
    if (!S_ISDIR(info.st_mode)) return std::unexpected(os_error(ENOTDIR, *folder));
    if (::access(folder->c_str(), X_OK) != 0) return std::unexpected(os_error(errno, *folder));
    auto text = read_file(entry_path(*folder));
    // Any failure to read the entry, whether it is missing or unreadable, counts as not enabled
    // rather than as an error.
    if (!text) return false;
    return !switched_off(*text);
  }

 private:
  // safe_file_stem checked the identifier at registration, so this path stays directly inside the
  // folder.
  fs::path entry_path(const fs::path& folder) const { return folder / (entry_.identifier + ".desktop"); }

  AutostartEntry entry_;
};

std::expected<std::string, std::string> running_program() {
  std::error_code ec;
  // /proc/self/exe links to the executable of the running process and reads as an absolute path.
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the running program: " + ec.message());
  return program.string();
}

bool safe_file_stem(const std::string& name) {
  // Rejects names that would climb out of the folder or hold a slash, and a NUL that would end the
  // C path early.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

template <class Result>
std::expected<Result, std::string> with_service(App& app, auto&& operation) {
  // An absent service is reported as an error, not skipped. Result is the value type the operation
  // returns.
  auto service = app.autostart();
  if (!service) return std::unexpected(std::string("the start-at-login service is not registered"));
  return operation(*service);
}

// Enable and disable: both outcomes are printed and logged.
std::expected<nlohmann::json, std::string> change_autostart(App& app, auto&& operation, const char* done_text,
                                                            const char* failed_prefix) {
  auto done = with_service<void>(app, operation);
  // A failure is logged and answered with its prefix, for example "Failed to enable autostart: "
  // followed by the os_error text.
  if (!done) {
    std::string text = failed_prefix + done.error();
    log_line(text);
    return std::unexpected(text);
  }
  log_line(done_text);
  return nlohmann::json{{"message", done_text}, {"success", true}};
}

}  // namespace

std::expected<fs::path, std::string> autostart_folder() {
  auto config = platform::roaming_app_data_folder();
  if (!config) return std::unexpected("cannot find the autostart folder: " + config.error());
  return *config / "autostart";
}

std::expected<std::string, std::string> desktop_exec_value(const std::vector<std::string>& command_line) {
  std::string value;
  // For {"/usr/bin/app", "--tray", "my file"} this gives `/usr/bin/app --tray "my file"`. Each
  // argument is checked before it is quoted, and the first one is named as the program path.
  for (std::size_t i = 0; i < command_line.size(); ++i) {
    if (auto refused = unwritable_text(command_line[i], i == 0 ? "the program path" : "a launch argument"))
      return std::unexpected(*refused);
    if (i > 0) value += ' ';
    value += quote_argument(command_line[i]);
  }
  return escape_value(value);
}

std::expected<std::string, std::string> autostart_entry_text(const AutostartEntry& entry) {
  if (auto refused = unwritable_text(entry.app_name, "the application name"))
    return std::unexpected(*refused);
  std::vector<std::string> command_line{entry.program};
  command_line.insert(command_line.end(), entry.args.begin(), entry.args.end());
  auto exec = desktop_exec_value(command_line);
  if (!exec) return std::unexpected(exec.error());
  // GLib looks for the Exec program before it undoes `%%`, and then refuses the entry; as an
  // argument the path is undone like any other.
  if (entry.program.find('%') != std::string::npos) {
    // The runner's three strings go before the program. sh then gets the script, the program as $0
    // and the launch arguments as $@, so the path is now an ordinary argument whose `%%` GLib
    // undoes.
    command_line.insert(command_line.begin(), kProgramRunner.begin(), kProgramRunner.end());
    // This second result is not checked again, because the added strings are plain text and every
    // other argument already passed.
    exec = desktop_exec_value(command_line);
  }
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + escape_value(entry.app_name) + "\n";
  text += "Exec=" + *exec + "\n";
  text += "Terminal=false\n";
  text += std::string(kEnabledKey) + "=true\n";
  return text;
}

std::shared_ptr<AutostartService> make_xdg_autostart_service(AutostartEntry entry) {
  return std::make_shared<XdgAutostartService>(std::move(entry));
}

std::expected<std::shared_ptr<AutostartService>, std::string> register_autostart_service(
    const web::AppContext& context, std::vector<std::string> args, std::string program) {
  if (!safe_file_stem(context.identifier))
    return std::unexpected("the application identifier cannot name an autostart entry: \"" +
                           context.identifier + "\"");
  if (program.empty()) {
    auto running = running_program();
    if (!running) return std::unexpected(running.error());
    program = std::move(*running);
  }
  if (!fs::path(program).is_absolute())
    return std::unexpected("the program path is not absolute: " + program);
  // Name falls back to the identifier when the context has no product name.
  AutostartEntry entry{context.product_name.value_or(context.identifier), context.identifier,
                       std::move(program), std::move(args)};
  return make_xdg_autostart_service(std::move(entry));
}

std::expected<nlohmann::json, std::string> enable_autostart(App& app) {
  return change_autostart(
      app, [](AutostartService& s) { return s.enable(); }, "Autostart enabled successfully",
      "Failed to enable autostart: ");
}

std::expected<nlohmann::json, std::string> disable_autostart(App& app) {
  return change_autostart(
      app, [](AutostartService& s) { return s.disable(); }, "Autostart disabled successfully",
      "Failed to disable autostart: ");
}

std::expected<nlohmann::json, std::string> is_autostart_enabled(App& app) {
  // Unlike enable and disable, this uses print_line for both outcomes rather than log_line.
  auto enabled = with_service<bool>(app, [](AutostartService& s) { return s.is_enabled(); });
  if (!enabled) {
    std::string text = "Failed to check autostart status: " + enabled.error();
    print_line(text);
    return std::unexpected(text);
  }
  print_line(std::string("Autostart enabled: ") + (*enabled ? "true" : "false"));
  return nlohmann::json{{"enabled", *enabled}, {"success", true}};
}

}  // namespace qp::shell
