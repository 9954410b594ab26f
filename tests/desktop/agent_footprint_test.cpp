// What the agent hands on to the programs it starts, and what it leaves behind when the session
// or a service manager ends it: real children and the real agent under a display and a bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture/fixture_process.hpp"
#include "platform/gtk_tray.hpp"
#include "support/read_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The variable whose value the child must inherit from the user, not from the agent.
constexpr const char* COMPOSITING = "WEBKIT_DISABLE_COMPOSITING_MODE";

// Both variables must be set; otherwise the test is skipped instead of failed.
#define REQUIRE_DESKTOP()                                                          \
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))         \
  GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session " \
                  "-- xvfb-run -a"

class TempDir {
 public:
  TempDir() {
    // `mkdtemp` fills in the `XXXXXX` in place, which is why the buffer is taken through
    // `pattern.data()`.
    std::string pattern = (fs::temp_directory_path() / "qp-footprint-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    for (const char* sub : {"home/Downloads", "config", "runtime", "bin"})
      fs::create_directories(path_ / sub);
    // The runtime folder is made owner-only (0700), like a private per-user runtime directory.
    fs::permissions(path_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  // A home of its own; nothing leaves this machine (an update check meets a dead proxy).
  std::map<std::string, std::string> environment() const {
    // The proxies point at loopback port 9, so any outgoing request fails locally.
    return {{"HOME", (path_ / "home").string()},
            {"XDG_CONFIG_HOME", (path_ / "config").string()},
            {"XDG_RUNTIME_DIR", (path_ / "runtime").string()},
            {"http_proxy", "http://127.0.0.1:9"},
            {"https_proxy", "http://127.0.0.1:9"}};
  }

 private:
  fs::path path_;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Polls every 50 ms until the deadline.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check after the deadline counts a condition met during the final sleep.
  return done();
}

// The environment a program saw, as `env -0` printed it.
std::map<std::string, std::string> parse_environment(const std::string& text) {
  std::map<std::string, std::string> found;
  // Entries are NUL-separated, and a last entry without a trailing NUL ends at the end of the
  // text.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    // The entry is split at the first '=', so "A=b=c" maps A to "b=c". Entries with no '=' are
    // skipped.
    if (auto eq = entry.find('='); eq != std::string::npos) found[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  return found;
}

TEST(ChildEnvironment, StartedProgramsSeeTheUsersCompositingSettingAndNotTheAgents) {
  REQUIRE_DESKTOP();
  // Every case says itself whether the user set it.
  ::unsetenv(COMPOSITING);
  struct Opening {
    std::string name;
    std::vector<std::string> fixture_args;
  };
  const Opening openings[] = {
      {"a web link", {"navigate", "target=https://example.com/menu", "opener=system"}},
      {"the Downloads folder", {"sequence", R"(calls=[{"cmd":"open_downloads_folder","args":{}}])"}},
  };
  // The four cases are unset, "1", "0" and empty. An empty value must reach the child as present
  // and empty, not as absent.
  const std::optional<std::string> user_values[] = {std::nullopt, "1", "0", ""};
  for (const Opening& opening : openings) {
    for (const auto& user_value : user_values) {
      SCOPED_TRACE(opening.name + ", user value " + (user_value ? "\"" + *user_value + "\"" : "none"));
      TempDir dir;
      // The system's opener, found on PATH, records what it was given.
      const fs::path probe = dir.path() / "bin" / "xdg-open";
      const fs::path seen = dir.path() / "seen.env";
      // The probe writes to a `.part` file and then renames it, so `seen` only ever appears
      // complete.
      std::ofstream(probe) << "#!/bin/sh\nenv -0 > \"$QP_PROBE_OUT.part\" && mv \"$QP_PROBE_OUT.part\" "
                              "\"$QP_PROBE_OUT\"\n";
      fs::permissions(probe, fs::perms::owner_all);
      auto env = dir.environment();
      env["PATH"] = (dir.path() / "bin").string() + ":" + std::getenv("PATH");
      env["QP_PROBE_OUT"] = seen.string();
      // An unrelated marker shows that the rest of the environment is passed on unchanged.
      env["QP_PROBE_MARK"] = "kept as it is";
      if (user_value) env[COMPOSITING] = *user_value;

      qp::test::FixtureProcess fixture(QP_SHELL_FIXTURE, opening.fixture_args, env, dir.path());
      ASSERT_TRUE(fixture.started());
      EXPECT_EQ(fixture.wait_exit(90s), 0) << fixture.output() << fixture.errors();
      ASSERT_TRUE(wait_until([&] { return fs::exists(seen); }, 20s)) << "the opener was not started\n"
                                                                     << fixture.output() << fixture.errors();
      const auto child = parse_environment(qp::testing::read_file(seen.string()));
      EXPECT_EQ(child.count("QP_PROBE_MARK") ? child.at("QP_PROBE_MARK") : "<absent>", "kept as it is");
      // An absent value in the child maps to `nullopt` and must match the unset case.
      EXPECT_EQ(child.count(COMPOSITING) ? std::optional(child.at(COMPOSITING)) : std::nullopt, user_value);
    }
  }
}

// The folder that holds the tray icon, once the agent has made it; empty until then.
fs::path icon_folder(const fs::path& runtime) {
  std::error_code ec;
  // The `error_code` overload turns a missing or unreadable folder into no entries instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(runtime, ec))
    if (entry.path().filename().string().starts_with("quorlemint-printer-") &&
        fs::exists(entry.path() / (std::string(qp::platform::TRAY_INDICATOR_ID) + "-tray.png"), ec))
      return entry.path();
  return {};
}

bool holds_agent_folder(const fs::path& runtime) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(runtime, ec))
    if (entry.path().filename().string().starts_with("quorlemint-printer-")) return true;
  return false;
}

TEST(AgentSignals, EndTheAgentAsQuitDoesAndLeaveNoFolderBehind) {
  REQUIRE_DESKTOP();
  struct Case {
    std::string name;
    std::vector<int> signals;
    bool under_nohup = false;  // started with hang-ups ignored: they stay ignored
  };
  const Case cases[] = {
      {"SIGTERM", {SIGTERM}},
      {"SIGINT", {SIGINT}},
      {"SIGHUP", {SIGHUP}},
      {"SIGTERM twice at once", {SIGTERM, SIGTERM}},
      {"SIGHUP under nohup, then SIGTERM", {SIGTERM}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path runtime = dir.path() / "runtime";
    std::vector<std::string> args;
    std::string program = QP_AGENT_EXECUTABLE;
    // `nohup` receives the agent as its argument and runs it with SIGHUP ignored.
    if (c.under_nohup) {
      args = {program};
      program = "/usr/bin/nohup";
    }
    qp::test::FixtureProcess agent(program, args, dir.environment(), dir.path());
    ASSERT_TRUE(agent.started());
    fs::path folder;
    // Waiting also stops if the agent exits early, and the assertion below then reports that.
    ASSERT_TRUE(wait_until(
        [&] {
          folder = icon_folder(runtime);
          return !folder.empty() || !agent.running();
        },
        90s));
    ASSERT_FALSE(folder.empty()) << "the agent made no icon folder\n" << agent.output() << agent.errors();

    if (c.under_nohup) {
      // With SIGHUP ignored, the agent must still be running 2 s later and its folder must remain.
      ASSERT_EQ(::kill(agent.pid(), SIGHUP), 0);
      EXPECT_FALSE(wait_until([&] { return !agent.running(); }, 2s)) << agent.errors();
      EXPECT_TRUE(fs::exists(folder));
    }
    // All the signals are sent back to back, with no wait between them.
    for (int signal : c.signals) ASSERT_EQ(::kill(agent.pid(), signal), 0);
    const std::optional<int> code = agent.wait_exit(30s);
    if (c.signals.size() > 1) {
      // The second may find the loop already ended; it must not keep the agent from ending.
      EXPECT_TRUE(code == 0 || agent.exit_signal() == SIGTERM)
          << "exit " << code.value_or(-1) << ", signal " << agent.exit_signal().value_or(0) << "\n"
          << agent.errors();
    } else {
      EXPECT_EQ(code, 0) << "ended by signal " << agent.exit_signal().value_or(0) << "\n" << agent.errors();
    }
    // Both the folder seen earlier and any folder with the agent's prefix must be gone.
    EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_FALSE(holds_agent_folder(runtime));
  }
}

}  // namespace
