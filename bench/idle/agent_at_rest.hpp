#pragma once
// The built agent at rest with its job service running: a back end on 127.0.0.1 that has no jobs,
// settings that make the page start the service by itself, and what /proc says about the agent
// and each WebKit helper. The back end can make the agent fill its log at once, so the page's log
// panel is at the steady state it reaches after minutes of polling.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/idle/process_stats.hpp"
#include "desktop/fixture/fixture_process.hpp"
#include "support/fake_backend.hpp"

namespace qp::bench {

inline int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

// The helpers by role; anything else below the agent counts as "other".
inline std::string role_of(const std::string& name) {
  if (name.starts_with("WebKitWebProces")) return "web";  // the kernel keeps 15 characters
  if (name.starts_with("WebKitNetworkPr")) return "network";
  return "other";
}

// One sample of the whole agent, keyed by pid.
using AgentSample = std::map<int, ProcessStat>;

class AgentAtRest {
 public:
  // Lines of the native log's ring; one noisy pull writes more than that.
  static constexpr int kLogLines = 200;

  explicit AgentAtRest(const std::string& agent) {
    using nlohmann::json;
    namespace fs = std::filesystem;
    backend_.set_printers(qp::testing::FakeReply::with(
        200, json::array({{{"id", 7}, {"name", "Kitchen"}, {"printing_choice", "directPrint"}}}).dump()));
    // Jobs without a payload are skipped, not printed or reported, and each writes two log lines.
    json unprintable = json::array();
    for (int i = 0; i < kLogLines; ++i) unprintable.push_back({{"id", i + 1}, {"printer_name", "Kitchen"}});
    backend_.route("GET", "/api/print-jobs/pull-multiple",
                   [this, body = unprintable.dump()](const qp::testing::RecordedRequest&) {
                     ++pulls_;
                     if (noisy_pulls_ > 0) {
                       --noisy_pulls_;
                       return qp::testing::FakeReply::with(200, body);
                     }
                     return qp::testing::FakeReply::with(204);
                   });

    std::string pattern = (fs::temp_directory_path() / "qp-idle-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "config" / "quorlemint-printer");
    std::ofstream(dir_ / "config" / "quorlemint-printer" / "config.json") << json{
        {"domainUrl", backend_.url()},   {"key", "0123456789abcdef"},
        {"printerName", "POS80"},        {"printerMappings", {{"Kitchen", "Bench Kitchen"}}},
        {"openDrawerAfterPrint", false}, {"drawerPin", false}}.dump();

    // The update check at start goes to a dead proxy: nothing leaves this machine.
    process_ = std::make_unique<qp::test::FixtureProcess>(
        agent, std::vector<std::string>{},
        std::map<std::string, std::string>{{"HOME", (dir_ / "home").string()},
                                           {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                           {"https_proxy", "http://127.0.0.1:9"},
                                           {"http_proxy", "http://127.0.0.1:9"},
                                           {"no_proxy", "127.0.0.1"}},
        dir_);
  }

  ~AgentAtRest() {
    using namespace std::chrono_literals;
    ::kill(process_->pid(), SIGTERM);
    process_->wait_exit(10s);
    backend_.stop();
    std::filesystem::remove_all(dir_);
  }

  AgentAtRest(const AgentAtRest&) = delete;
  AgentAtRest& operator=(const AgentAtRest&) = delete;

  int pid() const { return process_->pid(); }
  long pulls() const { return pulls_; }

  // The page restored the settings and its service polls; false after 90 s without (a loaded machine).
  bool wait_polling() {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (pulls_ < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    return pulls_ >= 2;
  }

  // One pull full of unprintable jobs, then the page's next log refreshes: the panel holds its
  // 200 lines. False when the page did not poll within 30 s.
  bool fill_log() {
    using namespace std::chrono_literals;
    const long before = pulls_;
    noisy_pulls_ = 1;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pulls_ <= before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(5s);  // two log refreshes
    return pulls_ > before;
  }

  AgentSample sample() const {
    AgentSample by_pid;
    for (const auto& p : process_tree(pid())) by_pid[p.pid] = p;
    return by_pid;
  }

  std::string role(const ProcessStat& stat) const { return stat.pid == pid() ? "agent" : role_of(stat.name); }

 private:
  qp::testing::FakeBackend backend_;
  std::filesystem::path dir_;
  std::unique_ptr<qp::test::FixtureProcess> process_;
  std::atomic<long> pulls_{0};
  std::atomic<int> noisy_pulls_{0};
};

}  // namespace qp::bench
