// Two agents of one user on one machine, as when the shop starts the agent by hand beside the one
// started at login: both poll the same back end with the same settings, and the back end hands
// each of them every job that has not been reported done.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.hpp"
#include "platform/process.hpp"
#include "printing/image_printing.hpp"
#include "printing/share_printing.hpp"
#include "support/cups_server.hpp"
#include "support/fake_backend.hpp"
#include "support/image_fixtures.hpp"

namespace qp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kKey = "two-agents-key-42";
constexpr auto kImageTime = 1500ms;  // the image host's answer time: each print outlasts a poll period

// A picture of its own for each ticket, so that each print is told apart by its bytes.
std::string ticket_picture(int n) {
  std::vector<std::string> art;
  for (int row = 0; row < 4; ++row) {
    std::string line(24, '.');
    for (int bit = 0; bit < 8; ++bit)
      if ((n >> bit) & 1) line[bit * 3 + row % 3] = '#';
    art.push_back(line);
  }
  return testing::as_string(testing::encode_bmp(testing::image_from_art(art)));
}

std::string ticket_stream(int n) {
  const std::string picture = ticket_picture(n);
  auto image = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()),
                            PixelLayout::rgb);
  EXPECT_TRUE(image) << image.error();
  return testing::as_string(bitmap_to_escpos(image_to_bitmap(*image)));
}

std::string text_ticket(int n) { return "Ticket " + std::to_string(n) + "\n1x Soup of the day\n"; }

std::string text_stream(int n) { return testing::as_string(build_text_frame(text_ticket(n))); }

// The back end: hands out the jobs not yet reported done (at most `page` of them, in the order they
// came or newest first), and keeps its own log of done reports, those it refused included. Its
// image host answers slowly.
class KitchenQueue {
 public:
  explicit KitchenQueue(std::size_t page = SIZE_MAX, bool newest_first = false) {
    state_->page = page;
    state_->newest_first = newest_first;
    backend_.route("GET", "/api/print-jobs/pull-multiple", [state = state_](const testing::RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      json pending = json::array();
      auto hand_out = [&](const json& job) {
        if (!state->reports.count(job["id"].dump()) && pending.size() < state->page) pending.push_back(job);
      };
      if (state->newest_first)
        std::for_each(state->jobs.rbegin(), state->jobs.rend(), hand_out);
      else
        std::for_each(state->jobs.begin(), state->jobs.end(), hand_out);
      return pending.empty() ? testing::FakeReply::with(204) : testing::FakeReply::with(200, pending.dump());
    });
    backend_.route("PATCH", "/api/print-jobs/*", [state = state_](const testing::RecordedRequest& request) {
      const json body = request.json_body();
      const std::string id = request.path.substr(request.path.rfind('/') + 1);
      std::lock_guard lock(state->mutex);
      if (state->refused.count(id)) {
        state->refused_reports[id].push_back(body);
        return testing::FakeReply::with(500, R"({"error":"report rejected"})");
      }
      if (body.is_object() && body.value("status", "") == "done") state->reports[id].push_back(body);
      return testing::FakeReply::with(200, R"({"ok":true})");
    });
  }

  std::string url() const { return backend_.url(); }

  void add_tickets(int first, int last) {
    for (int n = first; n <= last; ++n)
      images_.serve_file("/tickets/" + std::to_string(n) + ".bmp", ticket_picture(n), "image/bmp",
                         kImageTime);
    std::lock_guard lock(state_->mutex);
    for (int n = first; n <= last; ++n)
      state_->jobs.push_back({{"id", n},
                              {"image_path", images_.url() + "/tickets/" + std::to_string(n) + ".bmp"},
                              {"printer", {{"name", "Kitchen"}}}});
  }
  void add_text_tickets(int first, int last) {
    std::lock_guard lock(state_->mutex);
    for (int n = first; n <= last; ++n)
      state_->jobs.push_back(
          {{"id", n}, {"payload", {{"text", text_ticket(n)}}}, {"printer", {{"name", "Kitchen"}}}});
  }
  // Every done report of the job is answered 500 and recorded apart.
  void refuse_reports_of(int id) {
    std::lock_guard lock(state_->mutex);
    state_->refused.insert(std::to_string(id));
  }
  // From now on the job's done reports are answered again.
  void accept_reports_of(int id) {
    std::lock_guard lock(state_->mutex);
    state_->refused.erase(std::to_string(id));
  }
  bool all_done() const {
    std::lock_guard lock(state_->mutex);
    return state_->reports.size() + state_->refused.size() == state_->jobs.size();
  }
  std::map<std::string, std::vector<json>> reports() const {
    std::lock_guard lock(state_->mutex);
    return state_->reports;
  }
  std::vector<json> refused_reports(int id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->refused_reports.find(std::to_string(id));
    return it == state_->refused_reports.end() ? std::vector<json>{} : it->second;
  }
  std::size_t downloads() const { return images_.requests("GET", "/tickets/").size(); }

  // Every job reported, the queue delivered, and no image fetched for `quiet`: nothing of either
  // agent is still on its way to the printer.
  bool settled(const std::string& queue, std::chrono::seconds limit) const {
    const auto deadline = Clock::now() + limit;
    std::size_t seen = downloads();
    auto quiet_since = Clock::now();
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      if (downloads() != seen) {
        seen = downloads();
        quiet_since = Clock::now();
      }
      if (!all_done() || Clock::now() - quiet_since < 2 * kImageTime + 2s) continue;
      auto pending = platform::run_process("lpstat", {"-o", queue});
      if (pending && pending->exit_code == 0 && pending->standard_output.empty()) return true;
    }
    return false;
  }

 private:
  struct State {
    std::mutex mutex;
    json jobs = json::array();
    std::map<std::string, std::vector<json>> reports;  // done reports by the id's path text
    std::size_t page = SIZE_MAX;
    bool newest_first = false;
    std::set<std::string> refused;
    std::map<std::string, std::vector<json>> refused_reports;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  testing::FakeBackend backend_;
  testing::FakeBackend images_;
};

std::string outputs_of(const std::vector<std::unique_ptr<testing::Agent>>& agents) {
  std::string all;
  for (const auto& agent : agents) all += "----\n" + agent->output();
  return all;
}

// Two agents of one user started with `home`'s settings (one settings file, one runtime folder),
// each with its own output, and polling. Tickets only once both poll: on a loaded machine one start
// may come up long after the other.
void start_two_agents(const testing::Home& home, std::vector<std::unique_ptr<testing::Agent>>& agents) {
  for (const char* name : {"login.log", "by-hand.log"})
    agents.push_back(std::make_unique<testing::Agent>(home.path(), home.path() / name));
  for (const auto& agent : agents) ASSERT_TRUE(agent->started());
  auto both_polling = [&] {
    for (const auto& agent : agents)
      if (agent->output().find("Poll response status: 204") == std::string::npos) return false;
    return true;
  };
  for (const auto deadline = Clock::now() + 120s; !both_polling() && Clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(both_polling()) << outputs_of(agents);
}

void write_settings(const testing::Home& home, const KitchenQueue& kitchen, const testing::RawQueue& queue) {
  std::ofstream(home.settings_file(), std::ios::binary)
      << json({{"domainUrl", kitchen.url()},
               {"key", kKey},
               {"printerName", "POS80"},
               {"printerMappings", {{"Kitchen", queue.name()}}},
               {"openDrawerAfterPrint", false},
               {"drawerPin", false}})
             .dump(2);
}

// Waits for `done` as long as `progress` keeps changing: false once it stood still for `stall`, or
// at `limit`. A loaded machine prints slower, but a stuck agent stops the count.
template <class Done, class Progress>
bool wait_while_moving(Done done, Progress progress, std::chrono::seconds stall, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  auto seen = progress();
  auto moved = Clock::now();
  while (!done()) {
    const auto now = Clock::now();
    if (now > deadline || now - moved > stall) return false;
    std::this_thread::sleep_for(200ms);
    if (const auto current = progress(); current != seen) {
      seen = current;
      moved = Clock::now();
    }
  }
  return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Each ticket of `first`..`last` reached the printer once and was reported done once, by the back
// end's own log.
void expect_printed_and_reported_once(const KitchenQueue& kitchen, const testing::RawQueue& queue, int first,
                                      int last) {
  const auto received = queue.jobs();
  const auto reports = kitchen.reports();
  for (int n = first; n <= last; ++n) {
    EXPECT_EQ(std::count(received.begin(), received.end(), ticket_stream(n)), 1) << "ticket " << n;
    auto it = reports.find(std::to_string(n));
    ASSERT_NE(it, reports.end()) << "ticket " << n;
    EXPECT_EQ(it->second.size(), 1u) << "ticket " << n;
    EXPECT_EQ(it->second.front()["printer"], queue.name()) << "ticket " << n;
  }
}

TEST(TwoAgentsOnOneMachine, EveryJobPrintsOnceAndAKilledAgentLeavesTheRestToTheOther) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  auto& cups = testing::CupsServer::instance();
  if (!cups.available()) GTEST_SKIP() << "no CUPS scheduler: " << cups.failure();
  auto& queue = cups.add_queue("E2E_Two_Agents");
  KitchenQueue kitchen;
  testing::Home home;
  write_settings(home, kitchen, queue);

  std::vector<std::unique_ptr<testing::Agent>> agents;
  ASSERT_NO_FATAL_FAILURE(start_two_agents(home, agents));
  auto outputs = [&] { return outputs_of(agents); };
  kitchen.add_tickets(1, 6);

  ASSERT_TRUE(kitchen.settled(queue.name(), 120s)) << outputs();
  expect_printed_and_reported_once(kitchen, queue, 1, 6);
  for (const auto& agent : agents) EXPECT_TRUE(agent->running()) << outputs();
  // Both took part: the overlap was real.
  for (const auto& agent : agents)
    EXPECT_NE(agent->output().find("Poll response status: 200"), std::string::npos) << outputs();

  // New tickets; the first agent seen printing one is killed in the middle of it.
  std::vector<std::size_t> before;
  for (const auto& agent : agents)
    before.push_back(count_of(agent->output(), "🖨️ Processing job for printer:"));
  kitchen.add_tickets(7, 12);
  std::size_t killed = agents.size();
  const auto deadline = Clock::now() + 60s;
  while (killed == agents.size() && Clock::now() < deadline) {
    for (std::size_t i = 0; i < agents.size() && killed == agents.size(); ++i)
      if (count_of(agents[i]->output(), "🖨️ Processing job for printer:") > before[i]) {
        agents[i]->kill_now();
        killed = i;
      }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_LT(killed, agents.size()) << "no agent printed the new tickets\n" << outputs();

  ASSERT_TRUE(kitchen.settled(queue.name(), 120s)) << outputs();
  expect_printed_and_reported_once(kitchen, queue, 7, 12);
  EXPECT_EQ(queue.jobs().size(), 12u) << outputs();
  EXPECT_TRUE(agents[1 - killed]->running()) << outputs();
}

// A back end that refuses one job's done report for good, and hands out its newest jobs first: the
// refused ticket is not handed out again until a thousand newer ones have printed, past the limit
// of what the agents remember. It has still printed once, and every hand-out of it got its first
// print's report again.
TEST(TwoAgentsOnOneMachine, AJobWhoseReportIsAlwaysRefusedPrintsOnceWhileAThousandOthersPrint) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  auto& cups = testing::CupsServer::instance();
  if (!cups.available()) GTEST_SKIP() << "no CUPS scheduler: " << cups.failure();
  auto& queue = cups.add_queue("E2E_Refused_Report");
  constexpr int kRefused = 1;
  constexpr int kTickets = 2100;  // past twice the records the agents keep, however the two share the work
  KitchenQueue kitchen(100, true);
  kitchen.refuse_reports_of(kRefused);
  testing::Home home;
  write_settings(home, kitchen, queue);
  std::vector<std::unique_ptr<testing::Agent>> agents;
  ASSERT_NO_FATAL_FAILURE(start_two_agents(home, agents));
  auto outputs = [&] { return outputs_of(agents); };
  kitchen.add_text_tickets(kRefused, kRefused);
  for (const auto deadline = Clock::now() + 60s;
       kitchen.refused_reports(kRefused).empty() && Clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(kitchen.refused_reports(kRefused).empty()) << outputs();
  kitchen.add_text_tickets(kRefused + 1, kTickets);

  // Every other ticket reported, then the refused one handed out to both agents a few times more.
  // The reports may come slowly on a loaded machine; only a minute without one is a stall.
  ASSERT_TRUE(wait_while_moving([&] { return kitchen.all_done(); }, [&] { return kitchen.reports().size(); },
                                60s, 1200s))
      << kitchen.reports().size() << " reported";
  const std::size_t refused_then = kitchen.refused_reports(kRefused).size();
  ASSERT_TRUE(wait_while_moving([&] { return kitchen.refused_reports(kRefused).size() >= refused_then + 6; },
                                [&] { return kitchen.refused_reports(kRefused).size(); }, 60s, 120s))
      << kitchen.refused_reports(kRefused).size() << " refused reports";
  for (const auto deadline = Clock::now() + 120s; Clock::now() < deadline;) {
    auto pending = platform::run_process("lpstat", {"-o", queue.name()});
    if (pending && pending->exit_code == 0 && pending->standard_output.empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(1s);  // the last job's bytes on their way from the scheduler

  const auto received = queue.jobs();
  std::map<std::string, int> prints;
  for (const auto& bytes : received) ++prints[bytes];
  EXPECT_EQ(prints[text_stream(kRefused)], 1);
  const auto reports = kitchen.reports();
  int twice = 0;
  for (int n = kRefused + 1; n <= kTickets; ++n) {
    twice += prints[text_stream(n)] > 1;
    EXPECT_EQ(prints[text_stream(n)], 1) << "ticket " << n;
    auto it = reports.find(std::to_string(n));
    EXPECT_TRUE(it != reports.end() && it->second.size() == 1u) << "ticket " << n;
  }
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kTickets));
  const auto refused = kitchen.refused_reports(kRefused);
  ASSERT_FALSE(refused.empty());
  for (const auto& report : refused) EXPECT_EQ(report, refused.front());  // one print, told again
  for (const auto& agent : agents) EXPECT_TRUE(agent->running()) << outputs();
}

// The agents' job records folder removed, as a cleaner of the runtime folder would, while prints
// wait for their refused done reports: both agents say once that they keep their records alone and
// once that they share them again; the waiting prints are reported again and not printed, and every
// ticket that came meanwhile or after prints once.
TEST(TwoAgentsOnOneMachine, ARecordsFolderRemovedWhilePrintsWaitIsSharedAgainAndEveryTicketPrintsOnce) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  auto& cups = testing::CupsServer::instance();
  if (!cups.available()) GTEST_SKIP() << "no CUPS scheduler: " << cups.failure();
  auto& queue = cups.add_queue("E2E_Records_Removed");
  KitchenQueue kitchen;
  testing::Home home;
  write_settings(home, kitchen, queue);
  std::vector<std::unique_ptr<testing::Agent>> agents;
  ASSERT_NO_FATAL_FAILURE(start_two_agents(home, agents));
  auto outputs = [&] { return outputs_of(agents); };
  kitchen.add_text_tickets(1, 5);
  ASSERT_TRUE(kitchen.settled(queue.name(), 120s)) << outputs();

  for (int n = 6; n <= 10; ++n) kitchen.refuse_reports_of(n);
  kitchen.add_text_tickets(6, 10);
  auto each_refused = [&](std::size_t times) {
    for (int n = 6; n <= 10; ++n)
      if (kitchen.refused_reports(n).size() < times) return false;
    return true;
  };
  for (const auto deadline = Clock::now() + 60s; !each_refused(3) && Clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(each_refused(3)) << outputs();
  const fs::path folder = home.path() / "run" / "quorlemint-printer" / "jobs";
  const fs::path aside = home.path() / "run" / "removed";
  fs::rename(folder, aside);
  for (std::error_code ec; fs::remove_all(aside, ec), ec;) std::this_thread::sleep_for(1ms);
  kitchen.add_tickets(11, 20);  // pictures: each print outlasts a poll period, so both agents pull it

  const std::string shared_again = "Job records shared again with this user's other agents on this machine";
  auto both_shared_again = [&] {
    for (const auto& agent : agents)
      if (agent->output().find(shared_again) == std::string::npos) return false;
    return true;
  };
  for (const auto deadline = Clock::now() + 60s; !both_shared_again() && Clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(both_shared_again()) << outputs();
  for (int n = 6; n <= 10; ++n) kitchen.accept_reports_of(n);
  kitchen.add_tickets(21, 30);
  ASSERT_TRUE(kitchen.settled(queue.name(), 120s)) << outputs();
  std::this_thread::sleep_for(1s);  // the last job's bytes on their way from the scheduler

  std::map<std::string, int> prints;
  for (const auto& bytes : queue.jobs()) ++prints[bytes];
  const auto reports = kitchen.reports();
  for (int n = 1; n <= 30; ++n) {
    EXPECT_EQ(prints[n <= 10 ? text_stream(n) : ticket_stream(n)], 1) << "ticket " << n;
    auto it = reports.find(std::to_string(n));
    EXPECT_TRUE(it != reports.end() && it->second.size() == 1u) << "ticket " << n;
  }
  for (int n = 6; n <= 10; ++n)
    for (const auto& report : kitchen.refused_reports(n))
      EXPECT_EQ(report, reports.at(std::to_string(n)).front()) << "ticket " << n << " printed again";
  for (const auto& agent : agents) {
    const std::string told = agent->output();
    EXPECT_EQ(count_of(told, "Job records kept by this agent alone ("), 1u) << outputs();
    EXPECT_EQ(count_of(told, shared_again), 1u) << outputs();
    EXPECT_TRUE(agent->running()) << outputs();
  }
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all);
}

}  // namespace
}  // namespace qp
