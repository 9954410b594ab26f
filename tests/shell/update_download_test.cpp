/*
 * Exercises download_update and open_downloads_folder against a fake HTTP host, with each test's
 * Downloads folder supplied through updates_testing::set_downloads_folder_lookup. The tests check
 * that a file name is refused before any request is sent. They check that the target file is
 * replaced only once a complete 2xx body has arrived, and that a non-2xx status comes back as a
 * value with success false while transport and file failures come back as the error string.
 * Separate checks cover a download process killed partway and a folder opener that outlives the
 * call. TearDown resets every seam a test changes, so the tests can run in any order.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.hpp"
#include "shell/updates.hpp"
#include "support/fake_backend.hpp"
#include "support/image_server.hpp"
#include "support/log_lines.hpp"
#include "support/read_file.hpp"

// Declared so posix_spawn can hand the test's own environment to the child download process.
extern char** environ;

namespace qp::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qp::testing::FakeBackend;
using qp::testing::FakeReply;
using qp::testing::logged_messages;

using qp::testing::read_file;

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// next line reads them or a download replaces the file.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sorted so a comparison with an expected vector does not depend on directory order; hidden
// entries such as temporary files are included.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives exactly size bytes for any size of 2 or more, starting with "MZ", with every other byte
// depending on its index, e.g. index 2 gives (2 * 7919) % 251 = 25; a size below 2 still yields
// the two leading bytes.
std::string installer_bytes(std::size_t size) {
  std::string bytes = "MZ";
  for (std::size_t i = 2; i < size; ++i) bytes += static_cast<char>((i * 7919) % 251);
  return bytes;
}

// A private Downloads folder for each test, handed to the download through the lookup seam.
class UpdateDownload : public qp::testing::LogClearingTest {
 protected:
  // mkdtemp fills in the XXXXXX in place; the space in the folder name makes every test also
  // handle a path containing a blank.
  void SetUp() override {
    LogClearingTest::SetUp();
    char pattern[] = "/tmp/qp-downloads-XXXXXX";
    root_ = ::mkdtemp(pattern);
    downloads_ = root_ / "Down loads";
    fs::create_directory(downloads_);
    use_folder(downloads_.string());
  }
  // Puts back the defaults of every seam a test may change (no folder lookup, empty opener,
  // unnamed files on) before removing the whole temporary tree.
  void TearDown() override {
    updates_testing::set_downloads_folder_lookup(nullptr);
    updates_testing::set_folder_opener("");
    platform::atomic_file_testing::set_unnamed_files(true);
    fs::remove_all(root_);
    LogClearingTest::TearDown();
  }
  // The lambda holds its own copy of the optional, so each lookup gives the same answer;
  // std::nullopt acts as a system with no Downloads folder.
  void use_folder(std::optional<std::string> folder) {
    updates_testing::set_downloads_folder_lookup([folder] { return folder; });
  }
  std::string url(const std::string& path) const { return host_.url() + path; }

  FakeBackend host_;
  fs::path root_;
  fs::path downloads_;
};

// Each refused name must fail in download_update with exactly the message check_bare_file_name
// gives, and nothing may happen first: no request, no log line, no file.
TEST_F(UpdateDownload, RefusesAnythingButABareFileNameBeforeSending) {
  // The two strings with a NUL are built with explicit lengths, so the NUL and the bytes after it
  // stay in the name instead of ending it.
  const std::vector<std::string> refused = {
      "",
      ".",
      "..",
      "a/b",
      "/etc/passwd",
      "../setup.exe",
      "dir/",
      "..\\setup.exe",
      "a\\b",
      "C:",
      "C:setup.exe",
      "setup.exe:stream",
      std::string("setup.exe\0.txt", 14),
      std::string(1, '\0'),
  };
  host_.serve_file("/setup.exe", "MZ", "application/octet-stream");
  for (const auto& name : refused) {
    // The JSON dump prints NULs, backslashes and empty names in a visible form in a failure trace.
    SCOPED_TRACE(json(name).dump());
    EXPECT_FALSE(check_bare_file_name(name));
    auto answer = download_update(url("/setup.exe"), name);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), check_bare_file_name(name).error());
  }
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_TRUE(logged_messages().empty());
  EXPECT_TRUE(folder_entries(downloads_).empty());
  // The root holds only the downloads folder, so nothing was written beside it through a name that
  // escapes the folder.
  EXPECT_TRUE(folder_entries(root_) == std::vector<std::string>{"Down loads"});

  // Names made only of dots, names with a leading dot, a blank, non-ASCII bytes or a leading dash
  // are all accepted.
  for (const std::string name : {"setup.exe", "...", ".hidden", "a b.exe", "\xC3\xA9t\xC3\xA9.msi", "-rf"})
    EXPECT_TRUE(check_bare_file_name(name)) << name;
}

// Each case starts from an existing "old installer" file, so the check on the file afterwards
// shows whether the download replaced it.
TEST_F(UpdateDownload, ReplacesTheFileOnlyWithACompleteBody) {
  struct Case {
    std::string name;
    FakeReply reply;
    // A case with an empty error expects the value form of the answer; any other case expects a
    // rejection starting with that error text.
    json answer;        // when the download answers
    std::string error;  // else the start of its rejection
    std::string file;   // setup.exe afterwards
    std::size_t log_lines;
  };
  // At 300000 bytes, a reply cut at 100000 stops partway through the body.
  const std::string installer = installer_bytes(300000);
  const std::string saved_path = (downloads_ / "setup.exe").string();
  // The value form of a saved download; nlohmann::json keeps object keys sorted, which is why
  // success comes last.
  const json saved = {{"file_path", saved_path}, {"filename", "setup.exe"}, {"success", true}};
  // A 204 counts as a complete empty body, so it replaces the file with an empty one. A non-2xx
  // status gives success false and keeps the old file even when its body stalls or breaks. A cut
  // or stalled 2xx body and a 5 s delay are rejections.
  const std::vector<Case> cases = {
      {"an installer", FakeReply::with(200, installer, "application/octet-stream"), saved, "", installer, 2},
      {"204 saves an empty file", FakeReply::with(204), saved, "", "", 2},
      {"not found",
       FakeReply::with(404, "missing", "text/plain"),
       {{"error", "HTTP 404 Not Found: Not Found"}, {"success", false}},
       "",
       "old installer",
       1},
      {"a status without a phrase",
       FakeReply::with(599, "x", "text/plain"),
       {{"error", "HTTP 599 <unknown status code>: Unknown"}, {"success", false}},
       "",
       "old installer",
       1},
      {"a body cut short", FakeReply::with(200, installer, "application/octet-stream").cut(100000), nullptr,
       "Failed to read response bytes: request or response body error for url (", "old installer", 1},
      {"a body that stalls after the headers",
       FakeReply::with(200, installer, "application/octet-stream").body_held(), nullptr,
       "Failed to read response bytes: request or response body error for url (", "old installer", 1},
      // Outside 2xx the body is never read: neither a stall nor a break changes the answer.
      {"not found, its body stalling",
       FakeReply::with(404, installer, "text/plain").body_held(),
       {{"error", "HTTP 404 Not Found: Not Found"}, {"success", false}},
       "",
       "old installer",
       1},
      {"unavailable, its body breaking off",
       FakeReply::with(503, installer, "text/plain").cut(1000),
       {{"error", "HTTP 503 Service Unavailable: Service Unavailable"}, {"success", false}},
       "",
       "old installer",
       1},
      {"no answer within the limit", FakeReply::with(200, installer).delayed(std::chrono::seconds(5)),
       nullptr, "Failed to download update: error sending request for url (", "old installer", 1},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared for every case so that log_lines counts only that case's lines.
    qp::log_buffer_testing::clear();
    write_file(downloads_ / "setup.exe", "old installer");
    host_.route("GET", "/files/setup.exe", c.reply);
    // The 2000 ms download limit is shorter than the 5 s delay of the last case, and it bounds how
    // long the stalled-body cases can wait.
    auto answer =
        download_update(url("/files/setup.exe"), "setup.exe", {.download = std::chrono::milliseconds(2000)});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, c.answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    }
    EXPECT_EQ(read_file(downloads_ / "setup.exe"), c.file);
    // A temporary file left behind would show up here as a second entry.
    EXPECT_EQ(folder_entries(downloads_), std::vector<std::string>{"setup.exe"})
        << "no temporary file is left";
    auto log = logged_messages();
    ASSERT_EQ(log.size(), c.log_lines);
    // The first log line is written in every case, before the outcome is known.
    EXPECT_EQ(log[0], "Downloading update from: " + url("/files/setup.exe"));
    if (c.log_lines == 2) {
      EXPECT_EQ(log[1], "Update downloaded to: " + saved_path);
    }
  }
  // Stdout was captured across all cases: the download reports only through the log.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // Later cases rewrite setup.exe by truncating it in place, which keeps the mode it got from the
  // last successful replacement (the 204 case).
  struct stat info;
  ASSERT_EQ(::stat(saved_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// A symbolic link at the target is replaced by a regular file, and the file it pointed to keeps
// its bytes.
TEST_F(UpdateDownload, ALinkAtTheTargetIsReplacedNotFollowed) {
  const fs::path elsewhere = root_ / "elsewhere.txt";
  write_file(elsewhere, "keep me");
  fs::create_symlink(elsewhere, downloads_ / "setup.exe");
  host_.serve_file("/setup.exe", "new installer", "application/octet-stream");

  ASSERT_TRUE(download_update(url("/setup.exe"), "setup.exe"));
  EXPECT_FALSE(fs::is_symlink(downloads_ / "setup.exe"));
  EXPECT_EQ(read_file(downloads_ / "setup.exe"), "new installer");
  EXPECT_EQ(read_file(elsewhere), "keep me");
}

// The size of the file a process holds open in `folder` (the download being written), if any.
std::optional<std::uintmax_t> open_file_size(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd.path(), link_ec).string();
    // The trailing "/" stops a sibling such as "Down loads2" from matching the prefix of "Down
    // loads".
    if (link_ec || !target.starts_with(folder.string() + "/")) continue;
    struct stat info;
    // stat on the fd path follows the link to the open file, so the size is that of the file being
    // written.
    if (::stat(fd.path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
      return static_cast<std::uintmax_t>(info.st_size);
  }
  return std::nullopt;
}

// Ends a download process once a good part of the body is on disk; answers what went wrong, if anything.
std::string end_download_midway(const std::string& folder_text, const fs::path& folder,
                                const std::string& url, bool named) {
  // The child is given the folder, the URL and the name "setup.exe", plus "named" only when the
  // named-temporary-file case is wanted.
  std::vector<char*> argv = {const_cast<char*>(QP_DOWNLOAD_CHILD), const_cast<char*>(folder_text.c_str()),
                             const_cast<char*>(url.c_str()), const_cast<char*>("setup.exe")};
  if (named) argv.push_back(const_cast<char*>("named"));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawn(&child, QP_DOWNLOAD_CHILD, nullptr, nullptr, argv.data(), environ) != 0)
    return "the download process did not start";
  bool writing = false;
  // Polls every 10 ms, at most 6000 times (about 60 s), until 256 KiB = 262144 bytes are written;
  // with 64 KiB chunks every 20 ms that is about four chunks.
  for (int i = 0; i < 6000 && !writing; ++i) {
    writing = open_file_size(child, folder).value_or(0) >= 256 * 1024;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "the download process was lost";
  if (!writing) return "the download never got under way";
  // Not ending by a signal means the child exited on its own before the kill, so the test would
  // prove nothing about a killed download.
  if (!WIFSIGNALED(status)) return "the download process ended by itself";
  return "";
}

// A killed download never touches setup.exe; with unnamed files nothing else is left, and with a
// named temporary file the next download clears it.
TEST_F(UpdateDownload, AProcessEndedMidDownloadLeavesNothingInTheFolder) {
  // 64 MiB announced and sent slowly, so the process is still writing when it is ended.
  qp::testing::ImageServer slow([](httplib::Server& server) {
    server.Get("/setup.exe", [](const httplib::Request&, httplib::Response& res) {
      // The announced 64 MiB at 64 KiB per 20 ms needs 1024 chunks, about 20 s, so the body is
      // still arriving when the child is killed.
      res.set_content_provider(std::size_t{64} << 20, "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 const std::string chunk(64 * 1024, 'M');
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
  });
  const std::string installer = installer_bytes(200000);
  host_.serve_file("/small/setup.exe", installer, "application/octet-stream");
  struct Case {
    std::string name;
    bool named;  // as on FAT, exFAT, NTFS or a network home: a hidden temporary file stands in the folder
  };
  const std::vector<Case> cases = {{"unnamed files", false}, {"a named temporary file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case keeps leftovers of the previous case from being counted.
    fs::remove_all(downloads_);
    fs::create_directory(downloads_);
    write_file(downloads_ / "setup.exe", "old installer");

    ASSERT_EQ(end_download_midway(downloads_.string(), downloads_, slow.url("/setup.exe"), c.named), "");
    EXPECT_EQ(read_file(downloads_ / "setup.exe"), "old installer");
    const auto left = folder_entries(downloads_);
    if (c.named) {
      ASSERT_EQ(left.size(), 2u) << "the ended process held a temporary file";
      // "." sorts before "s", so the temporary file comes first in the sorted entries.
      EXPECT_TRUE(left[0].starts_with(".quorlemint-")) << left[0];
    } else {
      EXPECT_EQ(left, std::vector<std::string>{"setup.exe"}) << "no partial file is left";
    }

    // The next download into the folder clears what the ended one left.
    platform::atomic_file_testing::set_unnamed_files(!c.named);
    auto again = download_update(url("/small/setup.exe"), "setup.exe");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(folder_entries(downloads_), std::vector<std::string>{"setup.exe"});
    EXPECT_EQ(read_file(downloads_ / "setup.exe"), installer);
  }
}

// A non-2xx status is reported even when there is no folder or the folder is gone; only a 2xx
// reply goes on to fail at the folder or file step.
TEST_F(UpdateDownload, FolderAndFileFailuresComeAfterTheStatus) {
  host_.serve_file("/setup.exe", "MZ", "application/octet-stream");
  host_.route("GET", "/missing.exe", FakeReply::with(404));
  struct Case {
    std::string name;
    std::optional<std::string> folder;
    std::string path;
    std::string outcome;  // the rejection, or the failure form's error
  };
  // A directory with the target's name makes the final rename fail.
  fs::create_directory(downloads_ / "taken.exe");
  const std::vector<Case> cases = {
      {"no Downloads folder", std::nullopt, "/setup.exe", "Could not find downloads directory"},
      {"no Downloads folder, status first", std::nullopt, "/missing.exe", "HTTP 404 Not Found: Not Found"},
      {"a folder that is gone", (root_ / "gone").string(), "/setup.exe",
       "Failed to save update file: No such file or directory (os error 2)"},
      {"a folder that is gone, status first", (root_ / "gone").string(), "/missing.exe",
       "HTTP 404 Not Found: Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_folder(c.folder);
    auto answer = download_update(url(c.path), "setup.exe");
    // An expected outcome starting with "HTTP " is the value form with success false; any other
    // outcome is the error string.
    if (c.outcome.starts_with("HTTP ")) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, json({{"error", c.outcome}, {"success", false}}));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.outcome);
    }
  }

  // A folder in the way of the file: the rename fails and nothing is left behind.
  use_folder(downloads_.string());
  // The failed rename leaves only the blocking directory: the temporary file is removed.
  auto blocked = download_update(url("/setup.exe"), "taken.exe");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Failed to save update file: Is a directory (os error 21)");
  EXPECT_EQ(folder_entries(downloads_), std::vector<std::string>{"taken.exe"});

  // An empty URL fails while the request is being built, so the error has the "builder error"
  // prefix.
  auto no_url = download_update("", "setup.exe");
  ASSERT_FALSE(no_url);
  EXPECT_TRUE(no_url.error().starts_with("Failed to download update: builder error")) << no_url.error();
}

// The callback runs once and only after the opener has ended, and an exit status of 3 still gives
// the success message.
TEST_F(UpdateDownload, OpensTheFolderWithoutWaitingForTheOpener) {
  // The opener records its arguments, then waits for the test before it ends with a failure status.
  const fs::path script = root_ / "opener.sh";
  // The script writes "$#|" and then each argument followed by "|" into args, waits for the
  // release file to appear, then exits with 3.
  write_file(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + (root_ / "args").string() +
                         "\"\nwhile [ ! -e \"" + (root_ / "release").string() +
                         "\" ]; do sleep 0.01; done\nexit 3\n");
  // Gives the owner execute permission, which the script needs to be started as a program.
  fs::permissions(script, fs::perms::owner_all);
  updates_testing::set_folder_opener(script.string());

  std::promise<std::expected<json, std::string>> settled;
  auto answered = settled.get_future();
  int calls = 0;
  open_downloads_folder([&](std::expected<json, std::string> outcome) {
    ++calls;
    settled.set_value(std::move(outcome));
  });
  // Waiting 200 ms without an answer shows the callback is held until the opener ends.
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the caller was answered before the opener ended";
  write_file(root_ / "release", "");
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto outcome = answered.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, json({{"message", "Downloads folder opened"}, {"success", true}}));
  EXPECT_EQ(calls, 1);
  // "1|<folder>|" means exactly one argument was passed, the downloads folder path.
  EXPECT_EQ(read_file(root_ / "args"), "1|" + downloads_.string() + "|");

  // Binds a fresh promise into *out; the promise is held by a shared_ptr because std::function
  // needs a copyable callable and std::promise can only be moved.
  auto once = [](std::function<void(std::expected<json, std::string>)>* out) {
    auto promise = std::make_shared<std::promise<std::expected<json, std::string>>>();
    *out = [promise](std::expected<json, std::string> r) { promise->set_value(std::move(r)); };
    return promise->get_future();
  };
  std::function<void(std::expected<json, std::string>)> answer;

  // An opener path that does not exist gives the error form with the system's message.
  updates_testing::set_folder_opener((root_ / "no-such-opener").string());
  auto missing = once(&answer);
  open_downloads_folder(answer);
  ASSERT_EQ(missing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(missing.get(),
            std::unexpected(std::string("Failed to open downloads folder: No such file or directory")));

  use_folder(std::nullopt);
  auto no_folder = once(&answer);
  open_downloads_folder(answer);
  ASSERT_EQ(no_folder.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(no_folder.get(), std::unexpected(std::string("Could not find downloads directory")));
  // No call in this test writes a log line, whether it succeeded or failed.
  EXPECT_TRUE(logged_messages().empty());
}

}  // namespace
}  // namespace qp::shell
