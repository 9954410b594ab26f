#pragma once
// The built agent with its job service running: a back end on 127.0.0.1 that has no jobs, or one
// that hands out a steady flow of tickets once started; settings that make the page start the
// service by itself; and what /proc says about the agent and each WebKit helper. The back end can
// make the agent fill its log at once, so the page's log panel is at the steady state it reaches
// after minutes of polling.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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

// `tickets` new jobs every `seconds`, each handed out until its done or failed report arrives.
struct TicketFlow {
  int tickets = 10;
  int seconds = 3;
  std::string queue;  // the scheduler's queue the back end's printer is mapped to
};

// "10/3" is 10 tickets every 3 s; nullopt for anything else.
inline std::optional<TicketFlow> parse_flow(const char* text) {
  TicketFlow flow;
  char slash = 0;
  if (text == nullptr || std::sscanf(text, "%d%c%d", &flow.tickets, &slash, &flow.seconds) != 3 || slash != '/' ||
      flow.tickets <= 0 || flow.seconds <= 0)
    return std::nullopt;
  return flow;
}

// What the back end saw of the flow.
struct FlowCounts {
  long handed_out = 0;  // jobs made so far
  long done = 0;
  long failed = 0;
  long reported_twice = 0;  // a terminal report to a job that already had one
};

// One sample of the whole agent, keyed by pid.
using AgentSample = std::map<int, ProcessStat>;

class AgentAtRest {
 public:
  // Lines of the native log's ring; one noisy pull writes more than that.
  static constexpr int kLogLines = 200;

  explicit AgentAtRest(const std::string& agent, std::optional<TicketFlow> flow = std::nullopt) : flow_(flow) {
    using nlohmann::json;
    namespace fs = std::filesystem;
    backend_.set_printers(qp::testing::FakeReply::with(
        200, json::array({{{"id", 7}, {"name", "Kitchen"}, {"printing_choice", "directPrint"}}}).dump()));
    backend_.route("PATCH", "/api/print-jobs/*", [this](const qp::testing::RecordedRequest& request) {
      const json body = request.json_body();
      const std::string status = body.is_object() ? body.value("status", "") : "";
      if (status == "done" || status == "failed") finish(request.path.substr(request.path.rfind('/') + 1), status);
      return qp::testing::FakeReply::with(200, R"({"ok":true})");
    });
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
                     const json open = open_tickets();
                     return open.empty() ? qp::testing::FakeReply::with(204)
                                         : qp::testing::FakeReply::with(200, open.dump());
                   });

    std::string pattern = (fs::temp_directory_path() / "qp-idle-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "config" / "quorlemint-printer");
    std::ofstream(dir_ / "config" / "quorlemint-printer" / "config.json") << json{
        {"domainUrl", backend_.url()},   {"key", "0123456789abcdef"},
        {"printerName", "POS80"},        {"printerMappings", {{"Kitchen", flow ? flow->queue : "Bench Kitchen"}}},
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

  // From now on the back end makes `flow.tickets` jobs every `flow.seconds`; nothing without a flow.
  void start_flow() {
    std::lock_guard lock(mutex_);
    flow_started_ = std::chrono::steady_clock::now();
  }

  FlowCounts flow_counts() {
    std::lock_guard lock(mutex_);
    made_locked();
    // The back end's record of requests would grow with every ticket; the bench never reads it.
    backend_.clear_requests();
    return counts_;
  }

  AgentSample sample() const {
    AgentSample by_pid;
    for (const auto& p : process_tree(pid())) by_pid[p.pid] = p;
    return by_pid;
  }

  std::string role(const ProcessStat& stat) const { return stat.pid == pid() ? "agent" : role_of(stat.name); }

 private:
  // Ids 1.. in the order made; the pull hands out every one made and not yet reported.
  void made_locked() {
    if (!flow_ || !flow_started_) return;
    const auto periods = (std::chrono::steady_clock::now() - *flow_started_) / std::chrono::seconds(flow_->seconds);
    counts_.handed_out = static_cast<long>(periods + 1) * flow_->tickets;
  }

  nlohmann::json open_tickets() {
    using nlohmann::json;
    std::lock_guard lock(mutex_);
    made_locked();
    json open = json::array();
    for (long id = first_open_; id <= counts_.handed_out; ++id) {
      if (finished_.contains(id)) continue;
      open.push_back({{"id", id},
                      {"payload", {{"text", ticket_text(id)}}},
                      {"printer", {{"name", "Kitchen"}}}});
    }
    return open;
  }

  void finish(const std::string& id_text, const std::string& status) {
    const long id = std::atol(id_text.c_str());
    std::lock_guard lock(mutex_);
    if (id < first_open_ || !finished_.insert(id).second) {
      ++counts_.reported_twice;
      return;
    }
    ++(status == "done" ? counts_.done : counts_.failed);
    while (finished_.erase(first_open_) > 0) ++first_open_;  // keeps the set to the open window
  }

  // A kitchen ticket of a dozen lines, different for every job.
  static std::string ticket_text(long id) {
    static const char* const dishes[] = {"Ramen", "Gyoza", "Miso soup", "Katsu curry", "Edamame", "Green tea"};
    std::string text = "Order #" + std::to_string(1000 + id) + "\nTable " + std::to_string(id % 24 + 1) + "\n";
    for (int line = 0; line < 8; ++line)
      text += std::to_string(line % 3 + 1) + "x " + dishes[(id + line) % 6] + (line % 4 ? "" : ", no onions") + "\n";
    return text + "Server: Mika\n-----------------------\n";
  }

  qp::testing::FakeBackend backend_;
  std::filesystem::path dir_;
  std::unique_ptr<qp::test::FixtureProcess> process_;
  std::atomic<long> pulls_{0};
  std::atomic<int> noisy_pulls_{0};
  const std::optional<TicketFlow> flow_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> flow_started_;
  FlowCounts counts_;
  long first_open_ = 1;
  std::set<long> finished_;  // reported ids at or above first_open_
};

}  // namespace qp::bench
