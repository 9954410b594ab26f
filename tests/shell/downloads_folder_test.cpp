/*
 * Tests user_downloads_folder against a temporary home directory with different user-dirs.dirs
 * contents. Each case runs the lookup in a child copy of this test binary through probe. The child
 * is selected by a gtest filter and the QP_DOWNLOADS_PROBE variable, and it prints a single
 * "folder=" line for the parent to read. The cases cover the XDG entry, falling back to
 * ~/Downloads, and reporting none, and they check that the lookup never creates a folder.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/gtk_user_dirs.hpp"

namespace qp::platform {
namespace {

namespace fs = std::filesystem;

// glib reads HOME and XDG_CONFIG_HOME once per process, so each lookup runs in a fresh copy of
// this test program, started with the environment under test.
TEST(DownloadsFolderProbe, PrintsTheLookup) {
  // In a normal test run this variable is absent, so the probe test is skipped rather than
  // printing a lookup for the real home.
  if (!std::getenv("QP_DOWNLOADS_PROBE")) GTEST_SKIP() << "runs only as the lookup's child process";
  auto folder = user_downloads_folder();
  std::cout << "folder=" << (folder ? *folder : std::string("<none>")) << "\n" << std::flush;
}

// The child gets only the given variables plus the probe flag, not the parent's environment. It
// returns the text after "folder=", or a short reason if it could not get one.
std::string probe(const std::vector<std::string>& environment) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=DownloadsFolderProbe.PrintsTheLookup"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  env.push_back("QP_DOWNLOADS_PROBE=1");
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Points the child's stdout at the write end of the pipe; the child's copy of the read end is
  // closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  // Reads until end-of-file or a read error. The loop is skipped entirely when the spawn failed.
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  ::close(out[0]);
  if (rc != 0) return "spawn failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto at = output.find("folder=");
  if (at == std::string::npos) return "no answer";
  // Skips the 7 characters of "folder=" and takes the rest of that line.
  return output.substr(at + 7, output.find('\n', at) - at - 7);
}

// A set, existing XDG download folder wins. An XDG entry equal to the home folder, or one that
// does not exist, falls back to ~/Downloads when that folder exists, and otherwise reports none.
TEST(DownloadsFolder, FollowsTheDesktopsUserDirsAndNeverCreates) {
  char pattern[] = "/tmp/qp-home-XXXXXX";
  const fs::path home = ::mkdtemp(pattern);
  const fs::path config = home / "config";
  fs::create_directories(config);
  const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string()};
  auto set_user_dirs = [&](const std::string& line) {
    std::ofstream(config / "user-dirs.dirs") << line << "\n";
  };

  struct Case {
    std::string name;
    std::string user_dirs;  // empty: no file
    std::vector<fs::path> folders;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing set, no ~/Downloads", "", {}, "<none>"},
      {"nothing set, ~/Downloads exists", "", {home / "Downloads"}, (home / "Downloads").string()},
      {"the XDG folder",
       R"(XDG_DOWNLOAD_DIR="$HOME/Incoming")",
       {home / "Incoming", home / "Downloads"},
       (home / "Incoming").string()},
      {"an absolute XDG folder",
       "XDG_DOWNLOAD_DIR=\"" + (home / "abs").string() + "\"",
       {home / "abs"},
       (home / "abs").string()},
      {"switched off as the home folder",
       R"(XDG_DOWNLOAD_DIR="$HOME/")",
       {home / "Downloads"},
       (home / "Downloads").string()},
      {"switched off, no ~/Downloads", R"(XDG_DOWNLOAD_DIR="$HOME/")", {}, "<none>"},
      {"an XDG folder that does not exist",
       R"(XDG_DOWNLOAD_DIR="$HOME/Missing")",
       {home / "Downloads"},
       (home / "Downloads").string()},
      {"an XDG folder that does not exist, no ~/Downloads",
       R"(XDG_DOWNLOAD_DIR="$HOME/Missing")",
       {},
       "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the home folder before each case, except the config folder, so folders from one case
    // do not leak into the next.
    for (const auto& entry : fs::directory_iterator(home))
      if (entry.path() != config) fs::remove_all(entry.path());
    fs::remove(config / "user-dirs.dirs");
    if (!c.user_dirs.empty()) set_user_dirs(c.user_dirs);
    for (const auto& folder : c.folders) fs::create_directories(folder);

    EXPECT_EQ(probe(env), c.expected);
    // The lookup never creates a missing XDG folder.
    EXPECT_FALSE(fs::exists(home / "Missing"));
    if (c.folders.empty()) {
      // Nor does it create ~/Downloads when that folder is absent.
      EXPECT_FALSE(fs::exists(home / "Downloads"));
    }
  }
  fs::remove_all(home);
}

}  // namespace
}  // namespace qp::platform
