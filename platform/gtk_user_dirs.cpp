#include "platform/gtk_user_dirs.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <mutex>

namespace qp::platform {
namespace {

bool is_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<std::string> user_downloads_folder() {
  static std::mutex lookup;
  std::string configured, home;
  {
    std::lock_guard lock(lookup);
    // glib keeps the folders it read once; the user may have changed user-dirs.dirs since.
    g_reload_user_special_dirs_cache();
    if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) configured = dir;
    if (const gchar* dir = g_get_home_dir()) home = dir;
  }
  // A download folder equal to the home folder is how user-dirs.dirs switches it off.
  if (!configured.empty() && configured != home && is_directory(configured)) return configured;
  if (!home.empty()) {
    std::string fallback = home + (home.ends_with('/') ? "" : "/") + "Downloads";
    if (is_directory(fallback)) return fallback;
  }
  return std::nullopt;
}

}  // namespace qp::platform
