#include "shell/updates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/gtk_user_dirs.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "printing/log_buffer.hpp"
#include "printing/text_util.hpp"
#include "shell/semver.hpp"
#include "shell/tray.hpp"
#include "shell/update_info.hpp"

namespace qp::shell {
namespace {

using nlohmann::json;

constexpr const char* kNoDownloadsFolder = "Could not find downloads directory";

struct Overrides {
  std::mutex mutex;
  std::function<std::optional<std::string>()> downloads_folder;
  std::string opener;
};

Overrides& overrides() {
  static Overrides instance;
  return instance;
}

std::optional<std::string> downloads_folder() {
  std::function<std::optional<std::string>()> lookup;
  {
    std::lock_guard lock(overrides().mutex);
    lookup = overrides().downloads_folder;
  }
  return lookup ? lookup() : platform::user_downloads_folder();
}

std::string folder_opener() {
  std::lock_guard lock(overrides().mutex);
  return overrides().opener.empty() ? std::string("xdg-open") : overrides().opener;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The client reports a failure after the response's head as a body error.
bool failed_while_reading_body(const std::string& error) {
  return error.starts_with("request or response body error");
}

std::string os_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// The body goes to a temporary file beside the target and is renamed over it only when complete,
// so a broken download leaves the old file, and a link at the target is replaced, not followed.
class DownloadFile {
 public:
  explicit DownloadFile(std::string folder) : folder_(std::move(folder)) {}
  ~DownloadFile() { discard(); }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Creates the temporary file; false with error() set when it cannot.
  bool open() {
    // A fixed short name, so a long target name cannot make the temporary one too long.
    std::string pattern = folder_ + "/.quorlemint-download-XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);  // created exclusively, mode 0600
    if (fd_ < 0) {
      error_ = os_error_text(errno);
      return false;
    }
    temp_path_ = pattern;
    return true;
  }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = os_error_text(errno);
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::expected<void, std::string> commit(const std::string& target) {
    int result = ::fchmod(fd_, 0644);
    if (result == 0) result = ::fsync(fd_);
    if (result != 0) {
      int error = errno;
      discard();
      return std::unexpected(os_error_text(error));
    }
    ::close(fd_);
    fd_ = -1;
    if (::rename(temp_path_.c_str(), target.c_str()) != 0) {
      int error = errno;
      discard();
      return std::unexpected(os_error_text(error));
    }
    temp_path_.clear();
    // The rename itself survives a crash only once the folder is on disk too.
    if (int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }

  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    temp_path_.clear();
  }

  const std::string& error() const { return error_; }

 private:
  std::string folder_;
  std::string temp_path_;
  int fd_ = -1;
  std::string error_;
};

std::expected<json, std::string> logged_rejection(std::string text) {
  add_log(text);
  return std::unexpected(std::move(text));
}

}  // namespace

std::string http_status_text(long status) {
  auto reason = platform::reason_phrase(status);
  return "HTTP " + platform::status_with_reason(status) + ": " +
         (reason.empty() ? std::string("Unknown") : std::string(reason));
}

std::expected<json, std::string> check_for_updates(const std::string& username,
                                                   const std::optional<std::string>& base_url,
                                                   const UpdateLimits& limits) {
  const std::string url = base_url.value_or(DEFAULT_UPDATE_BASE_URL) + "/" + username + "/version.json";
  add_log("Checking for updates from: " + url);

  platform::HttpRequest request;
  request.url = url;
  request.timeout = limits.check;
  auto response = platform::http_send(request);
  if (!response) {
    if (failed_while_reading_body(response.error()))
      return logged_rejection("Failed to parse update info: " + response.error());
    return logged_rejection("Failed to fetch update info: " + response.error());
  }
  add_log("Update check response status: " + platform::status_with_reason(response->status));
  if (!is_success(response->status)) {
    std::string text = http_status_text(response->status);
    add_log(text);
    return json{{"error", text}, {"success", false}};
  }

  auto info = read_update_info(response->body);
  if (!info)
    return logged_rejection("Failed to parse update info: error decoding response body: " + info.error());

  auto current = parse_semver(APP_VERSION);
  if (!current) return std::unexpected("Invalid current version: " + current.error());
  auto latest = parse_semver(info->version);
  if (!latest) return std::unexpected("Invalid latest version: " + latest.error());
  const bool has_update = compare_semver(*latest, *current) > 0;
  add_log(std::string("Current version: ") + APP_VERSION + ", Latest version: " + info->version +
          ", Update available: " + (has_update ? "true" : "false"));

  const auto& windows = info->downloads.windows;
  return json{{"current_version", APP_VERSION},
              {"download_info", windows ? json(*windows) : json(nullptr)},
              {"has_update", has_update},
              {"latest_version", info->version},
              {"release_date", info->release_date},
              {"success", true},
              {"update_info", *info}};
}

std::expected<void, std::string> check_bare_file_name(std::string_view filename) {
  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    return std::unexpected(
        std::string("Invalid filename: expected a bare file name, without \"/\", \"\\\", \":\" or NUL, "
                    "and not empty, \".\" or \"..\""));
  return {};
}

std::expected<json, std::string> download_update(const std::string& download_url, const std::string& filename,
                                                 const UpdateLimits& limits) {
  if (auto bare = check_bare_file_name(filename); !bare) return std::unexpected(bare.error());
  add_log("Downloading update from: " + download_url);

  // The folder and the file are ready before the request so the body can stream to disk. Their
  // failures are still reported only after the status, and then the body is not fetched at all.
  const std::optional<std::string> folder = downloads_folder();
  std::optional<DownloadFile> file;
  if (folder) file.emplace(*folder);
  const bool file_ready = file && file->open();
  platform::HttpRequest request;
  request.url = download_url;
  request.timeout = limits.download;
  if (file_ready)
    request.on_body_chunk = [&file](std::string_view chunk) { return file->write(chunk); };
  else
    request.read_body = false;

  auto response = platform::http_send(request);
  if (!response) {
    if (file_ready && !file->error().empty())
      return std::unexpected("Failed to save update file: " + file->error());
    if (failed_while_reading_body(response.error()))
      return std::unexpected("Failed to read response bytes: " + response.error());
    return std::unexpected("Failed to download update: " + response.error());
  }
  if (!is_success(response->status))
    return json{{"error", http_status_text(response->status)}, {"success", false}};
  if (!folder) return std::unexpected(std::string(kNoDownloadsFolder));
  if (!file_ready) return std::unexpected("Failed to save update file: " + file->error());

  const std::string target = *folder + "/" + filename;
  if (auto saved = file->commit(target); !saved)
    return std::unexpected("Failed to save update file: " + saved.error());
  const std::string path_text = utf8_lossy(target);
  add_log("Update downloaded to: " + path_text);
  return json{{"file_path", path_text}, {"filename", filename}, {"success", true}};
}

void open_downloads_folder(std::function<void(std::expected<json, std::string>)> answer) {
  auto reply = std::make_shared<std::function<void(std::expected<json, std::string>)>>(std::move(answer));
  auto settle = [reply](std::expected<json, std::string> outcome) {
    try {
      (*reply)(std::move(outcome));
    } catch (...) {
      // The caller's answer path failed; there is no one left to tell.
    }
  };
  const std::optional<std::string> folder = downloads_folder();
  if (!folder) return settle(std::unexpected(std::string(kNoDownloadsFolder)));
  try {
    std::thread([settle, program = folder_opener(), folder = *folder] {
      // Output is captured and dropped; only a failed start matters.
      std::expected<platform::ProcessOutput, std::string> ran;
      try {
        ran = platform::run_process(program, {folder});
      } catch (const std::exception& error) {
        ran = std::unexpected(std::string(error.what()));
      }
      if (!ran) return settle(std::unexpected("Failed to open downloads folder: " + ran.error()));
      settle(json{{"message", "Downloads folder opened"}, {"success", true}});
    }).detach();
  } catch (const std::system_error& error) {
    settle(std::unexpected(std::string("Failed to open downloads folder: ") + error.what()));
  }
}

namespace updates_testing {

void set_downloads_folder_lookup(std::function<std::optional<std::string>()> lookup) {
  std::lock_guard lock(overrides().mutex);
  overrides().downloads_folder = std::move(lookup);
}

void set_folder_opener(std::string program) {
  std::lock_guard lock(overrides().mutex);
  overrides().opener = std::move(program);
}

}  // namespace updates_testing

}  // namespace qp::shell
