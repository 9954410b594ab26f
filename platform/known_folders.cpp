/*
 * Resolves the per-user folders from the environment, with fallbacks. XDG_CONFIG_HOME and
 * XDG_RUNTIME_DIR count only when they are absolute paths, HOME falls back to the password
 * database, and TMPDIR falls back to /tmp.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qp::platform {
namespace {
// A variable that is set but empty reads the same as an unset one, so callers test only for empty.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::expected<std::filesystem::path, std::string> roaming_app_data_folder() {
  if (auto xdg = env_or_empty("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = env_or_empty("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) return std::unexpected(std::string("no home folder"));
  return std::filesystem::path(home) / ".config";
}

std::filesystem::path temporary_folder() {
  if (auto t = env_or_empty("TMPDIR"); !t.empty()) return t;
  return "/tmp";
}

std::filesystem::path users_own_temporary_folder(const std::string& name) {
  // The effective user id keeps users apart in the shared folder: the name "agent" for user 1000
  // gives "<temporary folder>/agent-1000".
  return temporary_folder() / (name + "-" + std::to_string(::geteuid()));
}

std::optional<std::filesystem::path> user_runtime_folder() {
  if (auto runtime = env_or_empty("XDG_RUNTIME_DIR"); !runtime.empty() && runtime.front() == '/')
    return runtime;
  return std::nullopt;
}

}  // namespace qp::platform
