#pragma once
// The real agent as its own process, and the private home it runs in.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/read_file.hpp"

extern char** environ;

namespace qp::testing {

namespace fs = std::filesystem;

// The agent in a private home; its output goes to a file that failures print.
class Agent {
 public:
  Agent(const fs::path& home, const fs::path& output) : output_(output) {
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string()};
    for (const char* keep :
         {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "CUPS_SERVER", "LANG"}) {
      if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = QP_AGENT_EXE;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Agent() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  std::string output() const { return read_file(output_); }
  // Ends the agent at once, as a crash or an out-of-memory kill would: nothing of it runs after.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
};

// A private home for the agent, removed with everything in it.
class Home {
 public:
  Home() {
    char pattern[] = "/tmp/qp-e2e-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
    fs::create_directories(settings_folder());
    fs::create_directories(path_ / "run");
    fs::permissions(path_ / "run", fs::perms::owner_all);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path settings_folder() const { return path_ / ".config" / "quorlemint-printer"; }
  fs::path settings_file() const { return settings_folder() / "config.json"; }

 private:
  fs::path path_;
};

}  // namespace qp::testing
