// The whole agent as a shop runs it: started with nothing but its settings, under a display and
// a session bus, against a loopback back end and a private CUPS raw queue.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/read_file.hpp"
#include "accessible_click.hpp"
#include "printing/share_printing.hpp"
#include "support/cups_server.hpp"
#include "support/fake_backend.hpp"

extern char** environ;

namespace qp {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

using testing::read_file;

// The agent in a private home; its output goes to a file that failures print.
class Agent {
 public:
  Agent(const fs::path& home, const fs::path& output) : output_(output) {
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string()};
    for (const char* keep : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "CUPS_SERVER", "LANG"}) {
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
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  std::string output() const { return read_file(output_); }

 private:
  fs::path output_;
  pid_t pid_ = -1;
};

struct PullLog {
  std::mutex mutex;
  std::vector<Clock::time_point> times;
  std::set<std::string> done;
};

template <class Predicate>
bool wait_until(Agent& agent, Predicate ready, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    if (!agent.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

TEST(AgentEndToEnd, StartsFromItsSettingsPrintsEveryJobAndKeepsPollingWhileHidden) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  auto& cups = testing::CupsServer::instance();
  if (!cups.available()) GTEST_SKIP() << "no CUPS scheduler: " << cups.failure();
  auto& kitchen = cups.add_queue("E2E_Kitchen");

  const json jobs = json::array({
      {{"id", 501}, {"payload", {{"text", "Table 12\n2x Ramen\n"}}}, {"printer", {{"name", "Kitchen"}}}},
      {{"id", 502}, {"payload", {{"text", "Table 3\n1x Gyoza \xC3\xA9\n"}}}, {"printer", {{"name", "Kitchen"}}}},
      {{"id", 503}, {"payload", {{"text", "Receipt 77\nTotal 18.50\n"}}}, {"printer", {{"name", "Kitchen"}}}},
  });
  testing::FakeBackend backend;
  backend.set_printers(testing::FakeReply::with(
      200, json::array({{{"name", "Kitchen"},
                         {"share_name", "Kitchen"},
                         {"printing_choice", "directPrint"},
                         {"kot_details", json::array({{{"name", "Hot line"}}})}}})
               .dump()));
  auto log = std::make_shared<PullLog>();
  backend.route("GET", "/api/print-jobs/pull-multiple", [log, jobs](const testing::RecordedRequest&) {
    std::lock_guard lock(log->mutex);
    log->times.push_back(Clock::now());
    json pending = json::array();
    for (const auto& job : jobs) {
      if (!log->done.count(job["id"].dump())) pending.push_back(job);
    }
    return pending.empty() ? testing::FakeReply::with(204) : testing::FakeReply::with(200, pending.dump());
  });
  backend.route("PATCH", "/api/print-jobs/*", [log](const testing::RecordedRequest& request) {
    const json body = request.json_body();
    if (body.is_object() && body.value("status", "") == "done") {
      std::lock_guard lock(log->mutex);
      log->done.insert(request.path.substr(request.path.rfind('/') + 1));
    }
    return testing::FakeReply::with(200, R"({"ok":true})");
  });

  char pattern[] = "/tmp/qp-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  fs::create_directories(home / ".config" / "quorlemint-printer");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const std::string key = "e2e-key-0123456789";
  std::ofstream(home / ".config" / "quorlemint-printer" / "config.json")
      << json({{"domainUrl", backend.url()},
               {"key", key},
               {"printerName", "POS80"},
               {"printerMappings", {{"Kitchen", "E2E_Kitchen"}}},
               {"openDrawerAfterPrint", false},
               {"drawerPin", false}})
             .dump(2);

  Agent agent(home, home / "agent.log");
  ASSERT_TRUE(agent.started());

  const bool all_done = wait_until(
      agent, [&] {
        std::lock_guard lock(log->mutex);
        return log->done.size() == jobs.size();
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(all_done) << agent.output();

  std::vector<std::string> expected;
  for (const auto& job : jobs) expected.push_back(as_string(build_text_frame(job["payload"]["text"].get<std::string>())));
  ASSERT_TRUE(kitchen.wait_for_jobs(expected.size()));
  EXPECT_EQ(kitchen.jobs(), expected);
  for (const auto& report : backend.reports()) {
    EXPECT_EQ(report.header("x-quorlemint-key"), key);
    EXPECT_EQ(report.json_body()["printer"], "E2E_Kitchen") << report.body;
  }

  // Hidden to the tray, the page goes on polling.
  ASSERT_TRUE(testing::press_accessible_button("Minimize to Tray", std::chrono::seconds(30))) << agent.output();
  ASSERT_TRUE(wait_until(agent, [&] { return agent.output().find("Hiding application to tray") != std::string::npos; },
                         std::chrono::seconds(10)))
      << agent.output();
  std::size_t before = 0;
  {
    std::lock_guard lock(log->mutex);
    before = log->times.size();
  }
  const bool polled = wait_until(
      agent, [&] {
        std::lock_guard lock(log->mutex);
        return log->times.size() >= before + 3;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(polled) << agent.output();
  EXPECT_EQ(agent.output().find(key), std::string::npos) << "the key reached the agent's output";
  fs::remove_all(home);
}

}  // namespace
}  // namespace qp
