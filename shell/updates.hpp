#pragma once
// The update check against the update host, the installer download, and the Downloads folder.
#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qp::shell {

inline constexpr const char* DEFAULT_UPDATE_BASE_URL = QP_DEFAULT_UPDATE_BASE_URL;

struct UpdateLimits {
  std::chrono::milliseconds check = std::chrono::seconds(10);
  std::chrono::milliseconds download = std::chrono::seconds(300);
};

// Resolves with the `UpdateCheckResult` object, or rejects with its error text.
std::expected<nlohmann::json, std::string> check_for_updates(const std::string& username,
                                                             const std::optional<std::string>& base_url,
                                                             const UpdateLimits& limits = {});

// Resolves with the `UpdateDownloadResult` object, or rejects with its error text.
std::expected<nlohmann::json, std::string> download_update(const std::string& download_url,
                                                           const std::string& filename,
                                                           const UpdateLimits& limits = {});

// Starts the system opener on the Downloads folder. `answer` is called once, from any thread,
// when the opener has ended; the caller's thread never waits for it.
void open_downloads_folder(std::function<void(std::expected<nlohmann::json, std::string>)> answer);

// A name that stays inside the Downloads folder: not empty, not "." or "..", and without "/",
// "\", ":" or NUL. The error is the download's rejection text.
std::expected<void, std::string> check_bare_file_name(std::string_view filename);

// "HTTP 404 Not Found: Not Found"; a code without a standard phrase ends ": Unknown".
std::string http_status_text(long status);

namespace updates_testing {
// Replaces the Downloads folder lookup; an empty function restores the desktop's own.
void set_downloads_folder_lookup(std::function<std::optional<std::string>()> lookup);
// The program started on the Downloads folder; empty restores "xdg-open".
void set_folder_opener(std::string program);
}  // namespace updates_testing

}  // namespace qp::shell
