/*
 * Fetches the update record from the update host, compares its version with the running one and
 * answers with a JSON object; downloads an installer into the Downloads folder through an atomic
 * file; and starts a system opener on that folder from a detached thread. Each HTTP request judges
 * the status in its `on_headers` callback, so a non-2xx response is turned away before any body is
 * read. A process-wide `Overrides` record, guarded by its mutex, lets the `updates_testing`
 * setters replace the Downloads folder lookup and the opener program. Readers copy the value under
 * the lock and use the copy afterwards.
 */
#include "shell/updates.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/atomic_file.hpp"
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

// Shared by `download_update` and `open_downloads_folder` for the case where the folder lookup
// yields nothing.
constexpr const char* kNoDownloadsFolder = "Could not find downloads directory";

// An empty `downloads_folder` function or an empty `opener` string means the default is used.
struct Overrides {
  std::mutex mutex;
  std::function<std::optional<std::string>()> downloads_folder;
  std::string opener;
};

// A function-local static, so it is built on first use and its construction is thread-safe under
// C++11 rules.
Overrides& overrides() {
  static Overrides instance;
  return instance;
}

// The function is copied under the lock and called after the lock is released. A slow lookup then
// never holds up the setters, and a lookup that calls the setter cannot deadlock on the
// non-recursive mutex.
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

// Inclusive on both ends: 200 and 299 count as success, while 199 and 300 do not.
bool is_success(long status) { return status >= 200 && status <= 299; }

// The log line and the rejection carry the same text.
std::expected<json, std::string> logged_rejection(std::string text) {
  add_log(text);
  return std::unexpected(std::move(text));
}

}  // namespace

// The reason is looked up separately, so a code whose `reason_phrase` is empty still gets its
// status text and then ": Unknown".
std::string http_status_text(long status) {
  auto reason = platform::reason_phrase(status);
  return "HTTP " + platform::status_with_reason(status) + ": " +
         (reason.empty() ? std::string("Unknown") : std::string(reason));
}

std::expected<json, std::string> check_for_updates(const std::string& username,
                                                   const std::optional<std::string>& base_url,
                                                   const UpdateLimits& limits) {
  // The username is inserted without escaping. For example, base `B` and user `ann` give
  // `B/ann/version.json`.
  const std::string url = base_url.value_or(DEFAULT_UPDATE_BASE_URL) + "/" + username + "/version.json";
  add_log("Checking for updates from: " + url);

  platform::HttpRequest request;
  request.url = url;
  request.timeout = limits.check;
  // The status decides as soon as it arrives: outside 2xx no body is read, and the status line is
  // logged even when the body then breaks.
  bool got_status = false;
  // Returning false from this callback is what keeps a non-2xx body from being read.
  request.on_headers = [&](const platform::HttpResponse& head) {
    got_status = true;
    add_log("Update check response status: " + platform::status_with_reason(head.status));
    return is_success(head.status);
  };
  auto response = platform::http_send(request);
  // `got_status` separates a transport failure before any status arrived from a failure while
  // reading the body after it.
  if (!response) {
    if (got_status) return logged_rejection("Failed to parse update info: " + response.error());
    return logged_rejection("Failed to fetch update info: " + response.error());
  }
  // A non-2xx status resolves with `success: false` instead of rejecting; only transport and parse
  // faults reject.
  if (!is_success(response->status)) {
    std::string text = http_status_text(response->status);
    add_log(text);
    return json{{"error", text}, {"success", false}};
  }

  auto info = read_update_info(response->body);
  if (!info)
    return logged_rejection("Failed to parse update info: error decoding response body: " + info.error());

  // The version failures below reject without a log line, unlike the fetch and parse failures
  // above.
  auto current = parse_semver(APP_VERSION);
  if (!current) return std::unexpected("Invalid current version: " + current.error());
  auto latest = parse_semver(info->version);
  if (!latest) return std::unexpected("Invalid latest version: " + latest.error());
  // Only a strictly greater latest version counts, so equal versions give `has_update` false.
  const bool has_update = compare_semver(*latest, *current) > 0;
  add_log(std::string("Current version: ") + APP_VERSION + ", Latest version: " + info->version +
          ", Update available: " + (has_update ? "true" : "false"));

  // Only the Windows download is reported as `download_info`, and it is null when absent. The full
  // record still goes out under `update_info`.
  const auto& windows = info->downloads.windows;
  return json{{"current_version", APP_VERSION},
              {"download_info", windows ? json(*windows) : json(nullptr)},
              {"has_update", has_update},
              {"latest_version", info->version},
              {"release_date", info->release_date},
              {"success", true},
              {"update_info", *info}};
}

// The set is a four-character view so that the embedded NUL is part of it; a plain literal would
// end at the NUL.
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
  // The name is checked before anything is logged or fetched.
  if (auto bare = check_bare_file_name(filename); !bare) return std::unexpected(bare.error());
  add_log("Downloading update from: " + download_url);

  // The folder and the file are ready before the request so the body can stream to disk; the file
  // stays unnamed until it is complete. Their failures are still reported only after the status,
  // and then the body is not fetched at all.
  const std::optional<std::string> folder = downloads_folder();
  // With no folder, `target` becomes "/" + filename, but no file is created for it.
  const std::string target = folder.value_or("") + "/" + filename;
  std::optional<platform::AtomicFile> file;
  std::string file_error;
  // A creation failure is kept as text and reported only after the status is known.
  if (folder) {
    auto created = platform::AtomicFile::create(target);
    if (created)
      file.emplace(std::move(*created));
    else
      file_error = created.error().message_with_code();
  }
  platform::HttpRequest request;
  request.url = download_url;
  request.timeout = limits.download;
  bool got_status = false;
  request.on_headers = [&](const platform::HttpResponse& head) {
    got_status = true;
    // Declines the body when the status is not 2xx or no file exists, so nothing is fetched that
    // cannot be saved.
    return is_success(head.status) && file.has_value();
  };
  std::string write_error;
  request.on_body_chunk = [&](std::string_view chunk) {
    // Dereferences `file`, whose presence `on_headers` already required before accepting the body.
    auto written = file->write(chunk);
    // The disk error is saved so the rejection can name it instead of the aborted transfer that
    // follows.
    if (!written) write_error = written.error().message_with_code();
    return written.has_value();
  };

  auto response = platform::http_send(request);
  if (!response) {
    // The write error is checked first because a chunk callback returning false makes `http_send`
    // fail.
    if (!write_error.empty()) return std::unexpected("Failed to save update file: " + write_error);
    if (got_status) return std::unexpected("Failed to read response bytes: " + response.error());
    return std::unexpected("Failed to download update: " + response.error());
  }
  // The status is checked before the folder and file errors, so a 404 with no folder still reports
  // the HTTP status.
  if (!is_success(response->status))
    return json{{"error", http_status_text(response->status)}, {"success", false}};
  if (!folder) return std::unexpected(std::string(kNoDownloadsFolder));
  if (!file) return std::unexpected("Failed to save update file: " + file_error);

  using std::filesystem::perms;
  // `commit` names the finished file with mode 0644 (owner read and write, group and others read).
  if (auto saved =
          file->commit(perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
      !saved)
    return std::unexpected("Failed to save update file: " + saved.error().message_with_code());
  const std::string path_text = utf8_lossy(target);
  add_log("Update downloaded to: " + path_text);
  return json{{"file_path", path_text}, {"filename", filename}, {"success", true}};
}

void open_downloads_folder(std::function<void(std::expected<json, std::string>)> answer) {
  // A `shared_ptr` lets every copy of `settle`, on the caller's thread and on the worker, call one
  // shared answer function.
  auto reply = std::make_shared<std::function<void(std::expected<json, std::string>)>>(std::move(answer));
  // Any exception from the answer is swallowed, so none escapes the detached thread.
  auto settle = [reply](std::expected<json, std::string> outcome) {
    try {
      (*reply)(std::move(outcome));
    } catch (...) {
      // The caller's answer path failed; there is no one left to tell.
    }
  };
  const std::optional<std::string> folder = downloads_folder();
  // With no folder, the answer is given at once on the caller's thread.
  if (!folder) return settle(std::unexpected(std::string(kNoDownloadsFolder)));
  try {
    // The opener program and the folder are captured by value here, so later override changes do
    // not affect an opener that has already started.
    std::thread([settle, program = folder_opener(), folder = *folder] {
      // Output is captured and dropped; only a failed start matters.
      std::expected<platform::ProcessOutput, std::string> ran;
      try {
        // Exceptions from starting the process become an error value, so they settle like any
        // other failure.
        ran = platform::run_process(program, {folder});
      } catch (const std::exception& error) {
        ran = std::unexpected(std::string(error.what()));
      }
      if (!ran) return settle(std::unexpected("Failed to open downloads folder: " + ran.error()));
      // Any `ProcessOutput` counts as success; its contents are not inspected.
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
