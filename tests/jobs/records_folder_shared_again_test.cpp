// Two agents of one user whose job records folder is taken away or opened to others while tickets
// flow and done reports are refused for a while: they share the folder again, and no ticket prints
// twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "jobs/job_ledger.hpp"
#include "jobs/job_service.hpp"
#include "jobs_fixture.hpp"
#include "support/agent_child.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_printer_host.hpp"
#include "support/read_file.hpp"

namespace qp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using testing::RecordedRequest;

constexpr const char* kGivenUp = testing::kRecordsKeptAlone;
constexpr const char* kSharedAgain = testing::kRecordsSharedAgain;
constexpr const char* kMadePrivate = "⚠️ Job records folder ";
constexpr const char* kPulled = "Poll response status: 200";

std::string ticket_text(int id) { return "Ticket " + std::to_string(id) + "\n"; }

// An agent whose page polls overlap: two polling loops until `stop_file` exists. Its standard
// output (every log line) goes to `output`; it answers with the ticket of each copy it printed.
const bool flow_poller = testing::register_child_work("poll the ticket flow", [](const json& args) {
  const int out = ::open(args.at("output").get<std::string>().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, STDOUT_FILENO);
  ::close(out);
  JobLedger::set_choose_again_after(std::chrono::milliseconds(args.at("choose_again_after_ms").get<int>()));
  testing::ScopedFakeHost host({{"Kitchen Printer"}});
  PollOptions options;
  options.report_timeout = 5s;
  const std::string url = args.at("url");
  const fs::path stop_file = args.at("stop_file").get<std::string>();
  auto loop = [&] {
    const auto give_up = std::chrono::steady_clock::now() + 200s;  // only keeps a fault from looping for ever
    while (!fs::exists(stop_file) && std::chrono::steady_clock::now() < give_up) {
      (void)poll_print_jobs(url, "shop-key", options);
      std::this_thread::sleep_for(10ms);
    }
  };
  std::thread a(loop), b(loop);
  a.join(), b.join();
  json tickets = json::array();
  for (const auto& copy : host->copies()) {
    const auto at = copy.bytes.find("Ticket ");
    tickets.push_back(at == std::string::npos ? -1 : std::stoi(copy.bytes.substr(at + 7)));
  }
  return json{{"tickets", tickets}};
});

// A back end's queue that tickets keep joining: every pull hands out the pending ones; a done
// report takes its ticket off the queue, unless reports are being refused (answered 500).
class TicketFlow {
 public:
  explicit TicketFlow(testing::FakeBackend& backend) : state_(std::make_shared<State>()) {
    backend.route("GET", "/api/print-jobs/pull-multiple", [state = state_](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      json jobs = json::array();
      for (int id : state->pending)
        jobs.push_back({{"id", id}, {"payload", {{"text", ticket_text(id)}}}, {"printer", {{"name", "K"}}}});
      return FakeReply::with(200, jobs.dump());
    });
    backend.route("PATCH", "/api/print-jobs/*", [state = state_](const RecordedRequest& request) {
      const int id = std::stoi(request.path.substr(std::string_view("/api/print-jobs/").size()));
      std::lock_guard lock(state->mutex);
      if (state->refusing) {
        ++state->refused[id];
        return FakeReply::with(500);
      }
      state->pending.erase(id);
      return FakeReply::with(200, "{}");
    });
  }
  void add(int first, int last) {
    std::lock_guard lock(state_->mutex);
    for (int id = first; id <= last; ++id) state_->pending.insert(id);
  }
  void refuse_reports(bool refusing) {
    std::lock_guard lock(state_->mutex);
    state_->refusing = refusing;
  }
  bool all_done() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending.empty();
  }
  // Every ticket of [first, last] had at least `times` done reports refused.
  bool refused_at_least(int first, int last, int times) const {
    std::lock_guard lock(state_->mutex);
    for (int id = first; id <= last; ++id)
      if (auto it = state_->refused.find(id); it == state_->refused.end() || it->second < times) return false;
    return true;
  }

 private:
  struct State {
    std::mutex mutex;
    std::set<int> pending;
    std::map<int, int> refused;
    bool refusing = false;
  };
  std::shared_ptr<State> state_;
};

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class RecordsFolderSharedAgain : public ::testing::Test {
 protected:
  RecordsFolderSharedAgain() : flow(backend) {
    home.write(R"({"domainUrl": "x", "key": "k", "printerMappings": {"K": "Kitchen Printer"}})");
    JobLedger::instance().clear();
  }
  fs::path records_folder() const { return runtime.path() / "quorlemint-printer" / "jobs"; }
  // As a user's `rm -r` does, while the agents may still make files in it.
  void remove_records_folder() const {
    const fs::path aside = runtime.path() / "removed";
    fs::rename(records_folder(), aside);
    std::error_code ec;
    while (fs::remove_all(aside, ec), ec) std::this_thread::sleep_for(1ms);
  }
  fs::path output(int agent) const { return runtime.path() / ("agent-" + std::to_string(agent) + ".out"); }
  std::string told(int agent) const { return testing::read_file(output(agent)); }

  void start_agents() {
    for (int agent : {0, 1}) {
      const json args = {{"url", backend.url()},
                         {"stop_file", (runtime.path() / "stop").string()},
                         {"output", output(agent).string()},
                         {"choose_again_after_ms", 300}};
      agents.push_back(std::make_unique<testing::AgentChild>("poll the ticket flow", args));
      ASSERT_TRUE(agents.back()->started());
    }
  }
  // Stops the agents: how many times each ticket printed, by agent.
  std::vector<std::map<int, int>> stop_agents() {
    std::ofstream(runtime.path() / "stop") << "stop";
    std::vector<std::map<int, int>> printed;
    for (auto& agent : agents) {
      const json found = agent->findings();
      EXPECT_TRUE(found.contains("tickets")) << "an agent died: " << found;
      auto& counts = printed.emplace_back();
      for (const auto& ticket : found.value("tickets", json::array())) ++counts[ticket.get<int>()];
    }
    return printed;
  }
  // Tickets [first, last] join the queue `step` at a time, every 20 ms.
  void flow_in(int first, int last, int step) {
    for (int id = first; id <= last; id += step) {
      flow.add(id, std::min(last, id + step - 1));
      std::this_thread::sleep_for(20ms);
    }
  }
  // Every ticket printed once, and by one agent alone.
  static void expect_each_printed_once(const std::vector<std::map<int, int>>& printed, int first, int last) {
    std::vector<int> twice;
    for (int id = first; id <= last; ++id) {
      int copies = 0;
      for (const auto& agent : printed) copies += agent.contains(id) ? agent.at(id) : 0;
      if (copies != 1) twice.push_back(id);
    }
    EXPECT_TRUE(twice.empty()) << twice.size() << " tickets not printed exactly once, the first "
                               << (twice.empty() ? 0 : twice.front());
  }

  testing::ScopedRuntimeFolder runtime;
  testing::ScopedConfigHome home;
  testing::FakeBackend backend;
  TicketFlow flow;
  std::vector<std::unique_ptr<testing::AgentChild>> agents;
};

// The folder removed while prints wait for their report, and made again by hand or left for the
// agents to make again: each agent says once that it keeps its records alone and once that they
// are shared again; the prints that waited print no second time, and neither do the tickets that
// came meanwhile and after.
TEST_F(RecordsFolderSharedAgain, TwoAgentsShareTheFolderAgainAfterItIsRemovedAndPrintEachTicketOnce) {
  for (bool made_again : {true, false}) {
    SCOPED_TRACE(made_again ? "removed and made again by hand" : "removed and left to the agents");
    const int base = made_again ? 0 : 1000;
    agents.clear();
    fs::remove(runtime.path() / "stop");
    ASSERT_NO_FATAL_FAILURE(start_agents());
    flow_in(base + 1, base + 20, 5);
    ASSERT_TRUE(wait_for([&] { return flow.all_done(); }, 60s));

    flow.refuse_reports(true);
    flow_in(base + 21, base + 40, 5);
    // Both agents have been handed out every waiting print a few times.
    const std::size_t pulls[] = {lines_with(told(0), kPulled), lines_with(told(1), kPulled)};
    ASSERT_TRUE(wait_for(
        [&] {
          return flow.refused_at_least(base + 21, base + 40, 4) &&
                 lines_with(told(0), kPulled) > pulls[0] + 3 && lines_with(told(1), kPulled) > pulls[1] + 3;
        },
        60s));
    remove_records_folder();
    if (made_again) {
      fs::create_directory(records_folder());
      fs::permissions(records_folder(), fs::perms::owner_all);
    }
    flow_in(base + 41, base + 60, 2);
    const bool shared_again = wait_for(
        [&] { return lines_with(told(0), kSharedAgain) > 0 && lines_with(told(1), kSharedAgain) > 0; }, 20s);
    flow.refuse_reports(false);
    flow_in(base + 61, base + 160, 5);
    const bool done = wait_for([&] { return flow.all_done(); }, 60s);
    const auto printed = stop_agents();
    EXPECT_TRUE(shared_again) << "the agents never shared the folder again";
    EXPECT_TRUE(done) << "tickets left in the queue";
    expect_each_printed_once(printed, base + 1, base + 160);
    for (int agent : {0, 1}) {
      EXPECT_EQ(lines_with(told(agent), kGivenUp), 1u) << "agent " << agent;
      EXPECT_EQ(lines_with(told(agent), kSharedAgain), 1u) << "agent " << agent;
    }
    EXPECT_EQ(fs::status(records_folder()).permissions() & fs::perms::mask, fs::perms::owner_all);
  }
}

// The folder opened to others to read while both agents print (chmod 755): made private again, told
// once by one of them, and the sharing goes on.
TEST_F(RecordsFolderSharedAgain, AFolderOpenedToOthersInPlaceIsMadePrivateAgainAndStaysShared) {
  ASSERT_NO_FATAL_FAILURE(start_agents());
  flow_in(1, 40, 5);
  ASSERT_TRUE(wait_for([&] { return flow.all_done(); }, 60s));
  flow.refuse_reports(true);
  flow_in(41, 60, 5);
  ASSERT_TRUE(wait_for([&] { return flow.refused_at_least(41, 60, 2); }, 60s));
  ASSERT_EQ(::chmod(records_folder().c_str(), 0755), 0);
  flow_in(61, 100, 5);
  const bool repaired = wait_for(
      [&] { return (fs::status(records_folder()).permissions() & fs::perms::mask) == fs::perms::owner_all; },
      20s);
  flow.refuse_reports(false);
  const bool done = wait_for([&] { return flow.all_done(); }, 60s);
  const auto printed = stop_agents();
  EXPECT_TRUE(repaired) << "the folder stayed open to others";
  EXPECT_TRUE(done) << "tickets left in the queue";
  expect_each_printed_once(printed, 1, 100);
  const std::string both = told(0) + told(1);
  EXPECT_EQ(lines_with(both, kMadePrivate + records_folder().string() +
                                 ": open to other users (mode 755) made private again"),
            1u)
      << both.substr(0, 2000);
  EXPECT_EQ(lines_with(both, kGivenUp), 0u);
}

}  // namespace
}  // namespace qp
