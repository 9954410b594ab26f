#pragma once
// The update check against the update host, the installer download, and the Downloads folder.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace qp::shell
