// The two kinds of job record (acknowledged, and printed but waiting for their report) each kept
// within a bound of its own, with real agent processes sharing one records folder and a real back
// end on 127.0.0.1 that can hold a pull's answer on its way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "jobs/backend_client.hpp"
#include "jobs/job_ledger.hpp"
#include "jobs/job_record.hpp"
#include "jobs/job_records_folder.hpp"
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
using testing::Channels;
using testing::FakeBackend;
using testing::FakeReply;
using testing::printed_at_by_job;
using testing::RecordedRequest;

constexpr std::size_t kSlice = REMEMBERED_JOBS_LIMIT / 10;

json text_job(int id) {
  return {{"id", id}, {"payload", {{"text", "Table " + std::to_string(id)}}}, {"printer", {{"name", "K"}}}};
}

json text_jobs(int first, int count) {
  json jobs = json::array();
  for (int id = first; id < first + count; ++id) jobs.push_back(text_job(id));
  return jobs;
}

PollOptions quick_options() {
  PollOptions options;
  options.pull_timeout = 10s;
  options.print_timeout = 2s;
  // A report answered late on a loaded machine is no lost one: it would leave its print waiting,
  // one more than the bound of the thousand waiting records that some tests keep.
  options.report_timeout = 30s;
  return options;
}

constexpr std::string_view kOutlived = "older than the jobs this agent remembers";

// An agent's polling: polls one after another, `interval` apart, until `stop_file` exists. A pull
// that the back end refuses is noted, not fatal: another agent may have the jobs. With `read_log`
// (one polling loop in the process), the log's lines of each poll are read and counted.
json poll_until_stopped(const std::string& url, const fs::path& stop_file,
                        std::chrono::milliseconds interval = {}, bool read_log = false) {
  const PollOptions options = quick_options();
  std::size_t polls = 0, outlived_skips = 0, most_outlived_lines = 0;
  json rejections = json::array();
  const auto give_up = std::chrono::steady_clock::now() + 240s;  // only keeps a fault from looping for ever
  while (!fs::exists(stop_file) && std::chrono::steady_clock::now() < give_up) {
    ++polls;
    if (read_log) log_buffer_testing::clear();
    auto answer = poll_print_jobs(url, "shop-key", options);
    if (!answer) {
      rejections.push_back(answer.error());
    } else if (auto results = answer->find("processed_jobs"); results != answer->end()) {
      for (const auto& result : *results)
        outlived_skips += result.value("reason", "").find(kOutlived) != std::string::npos;
    }
    if (read_log) {
      std::size_t lines = 0;
      for (const auto& line : get_latest_logs())
        lines += line.get<std::string>().find(kOutlived) != std::string::npos;
      most_outlived_lines = std::max(most_outlived_lines, lines);
    }
    std::this_thread::sleep_for(interval);
  }
  return {{"polls", polls},
          {"rejections", rejections},
          {"outlived_skips", outlived_skips},
          {"most_outlived_lines", most_outlived_lines}};
}

// Freezes the process in its first pruning once `arm` exists: tells `marker`, then waits for `go`.
void freeze_in_pruning(const json& paths) {
  const fs::path arm = paths["arm"].get<std::string>(), marker = paths["marker"].get<std::string>(),
                 go = paths["go"].get<std::string>();
  JobRecordsFolder::set_listed_seam([arm, marker, go, done = std::make_shared<std::atomic<bool>>(false)] {
    if (*done || !fs::exists(arm) || done->exchange(true)) return;
    std::ofstream(marker) << "pruning";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(go) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  });
}

// A second agent of this user: its own process, printer host and ledger, the same records folder;
// `loops` polling loops at once, as the page's polls overlap.
const bool poller = testing::register_child_work("poll until stopped", [](const json& args) {
  testing::ScopedFakeHost host({{"Kitchen Printer"}});
  if (args.contains("freeze_in_pruning")) freeze_in_pruning(args["freeze_in_pruning"]);
  const int loops = args.value("loops", 1);
  const std::chrono::milliseconds interval(args.value("interval_ms", 0));
  std::vector<std::future<json>> running;
  for (int i = 0; i < loops; ++i)
    running.push_back(std::async(std::launch::async, [&] {
      return poll_until_stopped(args["url"], args["stop_file"].get<std::string>(), interval, loops == 1);
    }));
  json found = {{"copies", 0}, {"loops", json::array()}};
  for (auto& loop : running) found["loops"].push_back(loop.get());
  found["copies"] = host->copies().size();
  return found;
});

// An agent whose page polls on a timer: a new poll every 8 to 17 ms whether or not the previous
// ones are done, at most `most_polls` at once, until `stop_file` exists.
const bool overlapping_poller = testing::register_child_work("overlapping polls", [](const json& args) {
  testing::ScopedFakeHost host({{"Kitchen Printer"}});
  PollOptions options = quick_options();
  options.report_timeout = std::chrono::milliseconds(args["report_timeout_ms"].get<int>());
  const std::string url = args["url"];
  const fs::path stop_file = args["stop_file"].get<std::string>();
  const int most_polls = args["most_polls"];
  std::atomic<int> running = 0;
  std::atomic<std::size_t> rejections = 0;
  std::vector<std::thread> polls;
  std::minstd_rand random(static_cast<unsigned>(::getpid()));
  const auto give_up = std::chrono::steady_clock::now() + 240s;
  while (!fs::exists(stop_file) && std::chrono::steady_clock::now() < give_up) {
    if (running < most_polls) {
      ++running;
      polls.emplace_back([&] {
        if (!poll_print_jobs(url, "shop-key", options)) ++rejections;
        --running;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(8 + random() % 10));
  }
  for (auto& poll : polls) poll.join();
  return json{{"copies", host->copies().size()}, {"polls", polls.size()}, {"rejections", rejections.load()}};
});

class JobRecordBounds : public ::testing::Test {
 protected:
  JobRecordBounds() : host({{"Kitchen Printer"}}), stop_file(runtime.path() / "stop") {
    home.write(R"({"domainUrl": "x", "key": "k", "printerMappings": {"K": "Kitchen Printer"}})");
    JobLedger::instance().clear();
  }
  std::expected<json, std::string> poll() {
    return poll_print_jobs(backend.url(), "shop-key", quick_options());
  }
  fs::path records_folder() const { return runtime.path() / "quorlemint-printer" / "jobs"; }
  // Prints `jobs` here with every done report answered `status`: records of that kind.
  void print_here(const json& jobs, int status) {
    backend.set_jobs(jobs);
    backend.set_reports(FakeReply::with(status));
    Channels quiet;
    auto answer = poll();
    quiet.stop();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ((*answer)["successful_jobs"], jobs.size());
    backend.set_reports(FakeReply::with(200));
    backend.set_pull(FakeReply::with(204));
    host->reset_records();
  }
  json args(const json& more = json::object()) const {
    json all = {{"url", backend.url()}, {"stop_file", stop_file.string()}};
    all.update(more);
    return all;
  }
  void stop_pollers() const { std::ofstream(stop_file) << "stop"; }

  testing::ScopedRuntimeFolder runtime;  // before the ledger is cleared: the ledger's shared folder
  FakeBackend backend;
  testing::ScopedFakeHost host;
  testing::ScopedConfigHome home;
  fs::path stop_file;
};

// Rounds of new jobs. Each round's first pull is answered at once but held on its way; the next
// pull (another agent's, or another poll of the same agent) gets the same jobs, prints them and has
// their reports acknowledged; then the held answer arrives. Its jobs were acknowledged after that
// pull, so it must print none of them, however many waiting records the folder holds.
class HeldPullRounds {
 public:
  HeldPullRounds(FakeBackend& backend, int first_id, int rounds, int per_round)
      : state_(std::make_shared<State>()) {
    state_->first_id = first_id;
    state_->rounds = rounds;
    state_->per_round = per_round;
    backend.route("GET", "/api/print-jobs/pull-multiple", [state = state_](const RecordedRequest&) {
      std::unique_lock lock(state->mutex);
      if (state->round >= state->rounds || state->phase == Phase::printing) return FakeReply::with(200, "[]");
      const json jobs = text_jobs(state->first_id + state->round * state->per_round, state->per_round);
      if (state->phase == Phase::second) {
        state->phase = Phase::printing;
        return FakeReply::with(200, jobs.dump());
      }
      state->phase = Phase::second;
      const int round = state->round;
      state->changed.wait_for(lock, 8s, [&] { return state->round != round; });
      if (state->round == round) ++state->stalled;  // the other pull never came, or never finished
      return FakeReply::with(200, jobs.dump());
    });
    backend.route("PATCH", "/api/print-jobs/*", [state = state_](const RecordedRequest& request) {
      const int id = std::stoi(request.path.substr(std::string_view("/api/print-jobs/").size()));
      std::lock_guard lock(state->mutex);
      const int first = state->first_id + state->round * state->per_round;
      if (request.json_body().value("status", "") == "done" && id >= first && id < first + state->per_round &&
          state->acknowledged.insert(id).second &&
          state->acknowledged.size() == static_cast<std::size_t>(state->per_round)) {
        state->acknowledged.clear();
        ++state->round;
        state->phase = Phase::first;
        state->changed.notify_all();
      }
      return FakeReply::with(200, "{}");
    });
  }
  bool wait_done(std::chrono::seconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->round >= state_->rounds; });
  }
  int rounds_done() const {
    std::lock_guard lock(state_->mutex);
    return state_->round;
  }
  int stalled() const {
    std::lock_guard lock(state_->mutex);
    return state_->stalled;
  }

 private:
  enum class Phase { first, second, printing };
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    int first_id = 0, rounds = 0, per_round = 0, round = 0, stalled = 0;
    Phase phase = Phase::first;
    std::set<int> acknowledged;
  };
  std::shared_ptr<State> state_;
};

TEST_F(JobRecordBounds, WaitingRecordsNeverPushOutTheAcknowledgedOnesThatGuardPullsUnderWay) {
  constexpr int kRounds = 50, kPerRound = 20;
  struct Case {
    std::string name;
    int waiting;  // printed, their reports refused, never handed out again
    bool two_processes;
  };
  for (const Case& c : std::vector<Case>{{"950 waiting, two agents", 950, true},
                                         {"1,000 waiting, two agents", 1000, true},
                                         {"950 waiting, one agent's overlapping polls", 950, false}}) {
    SCOPED_TRACE(c.name);
    JobLedger::instance().clear();
    fs::remove(stop_file);
    backend.clear_requests();
    print_here(text_jobs(1, c.waiting), 500);
    print_here(text_jobs(5001, static_cast<int>(REMEMBERED_JOBS_LIMIT) - c.waiting + 50), 200);
    backend.clear_requests();

    const int first = 10001;
    HeldPullRounds rounds(backend, first, kRounds, kPerRound);
    json found = json::array();
    if (c.two_processes) {
      testing::AgentChild one("poll until stopped", args()), other("poll until stopped", args());
      ASSERT_TRUE(one.started() && other.started());
      const bool done = rounds.wait_done(180s);
      stop_pollers();
      found.push_back(one.findings());
      found.push_back(other.findings());
      ASSERT_TRUE(done) << "rounds done: " << rounds.rounds_done();
    } else {
      Channels quiet;
      std::vector<std::future<json>> polls;
      for (int i = 0; i < 2; ++i)
        polls.push_back(
            std::async(std::launch::async, [this] { return poll_until_stopped(backend.url(), stop_file); }));
      const bool done = rounds.wait_done(180s);
      stop_pollers();
      for (auto& p : polls) found.push_back(p.get());
      quiet.stop();
      ASSERT_TRUE(done) << "rounds done: " << rounds.rounds_done();
    }
    std::size_t copies = host->copies().size();  // the overlapping polls print through this host
    for (const json& agent : found) {
      ASSERT_TRUE(agent.is_object()) << "an agent died";
      if (c.two_processes) copies += agent["copies"].get<std::size_t>();
    }
    EXPECT_EQ(rounds.stalled(), 0);
    const auto reports = printed_at_by_job(backend);
    int printed_twice = 0;
    for (int id = first; id < first + kRounds * kPerRound; ++id)
      if (auto it = reports.find(id); it == reports.end() || it->second.size() != 1) ++printed_twice;
    EXPECT_EQ(printed_twice, 0) << "of " << kRounds * kPerRound << " jobs";
    EXPECT_EQ(copies, static_cast<std::size_t>(kRounds * kPerRound));
    EXPECT_LE(testing::job_record_files(records_folder()), 2 * (REMEMBERED_JOBS_LIMIT + kSlice));
  }
}

// A thousand prints whose reports were refused stay known while other jobs are printed and
// acknowledged through two agents, each agent's prints in flight and its reports answered while the
// other prunes: handed out again, none prints a second time.
TEST_F(JobRecordBounds, WaitingRecordsOutlastFilesInFlightOfAnotherAgent) {
  struct Case {
    std::string name;
    int others;
    int loops;  // polling loops in each agent
    std::vector<int> interval_ms;
    std::chrono::milliseconds report_delay;  // before the back end answers a done report
  };
  const std::vector<Case> cases = {
      {"overlapping polls, reports answered at once", 600, 2, {0, 0}, 0ms},
      {"sequential polls every 500 and 700 ms, reports answered after 80 ms", 400, 1, {500, 700}, 80ms},
  };
  const int waiting = static_cast<int>(REMEMBERED_JOBS_LIMIT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobLedger::instance().clear();
    fs::remove(stop_file);
    backend.clear_requests();
    print_here(text_jobs(1, waiting), 500);
    const std::map<int, std::vector<std::string>> first_prints = printed_at_by_job(backend);
    backend.clear_requests();

    testing::FakeJobQueue others(backend, text_jobs(2001, c.others),
                                 {FakeReply::with(200, "{}").delayed(c.report_delay)});
    {
      testing::AgentChild one("poll until stopped",
                              args({{"loops", c.loops}, {"interval_ms", c.interval_ms[0]}}));
      testing::AgentChild other("poll until stopped",
                                args({{"loops", c.loops}, {"interval_ms", c.interval_ms[1]}}));
      ASSERT_TRUE(one.started() && other.started());
      const auto deadline = std::chrono::steady_clock::now() + 180s;
      while (!others.all_done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      stop_pollers();
      ASSERT_TRUE(one.findings().is_object());
      ASSERT_TRUE(other.findings().is_object());
      ASSERT_TRUE(others.all_done());
    }

    backend.clear_requests();
    backend.set_jobs(text_jobs(1, waiting));
    backend.set_reports(FakeReply::with(200));
    Channels quiet;
    auto again = poll();
    quiet.stop();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["successful_jobs"], 0) << "of the thousand waiting jobs, printed again";
    EXPECT_TRUE(host->copies().empty());
    std::size_t resent_as_first_printed = 0;
    for (const auto& [id, printed_at] : printed_at_by_job(backend))
      resent_as_first_printed += printed_at.size() == 1 && printed_at[0] == first_prints.at(id).front();
    EXPECT_EQ(resent_as_first_printed, static_cast<std::size_t>(waiting));
    host->reset_records();
  }
}

// A back end's queue handed out a page at a time from a cursor that moves on with every pull, so
// overlapping polls mostly get different jobs and now and then the same. Of the done reports, about
// 30 % are refused and 5 % lost: recorded as done on arrival, their answer held past the agent's
// time-out; a job refused once has its next report answered. A job is handed out until a report of
// it is recorded.
class FlakyPagedQueue {
 public:
  FlakyPagedQueue(FakeBackend& backend, const json& jobs, std::size_t page,
                  std::chrono::milliseconds lost_for)
      : state_(std::make_shared<State>()) {
    for (const auto& job : jobs) state_->pending.emplace(job["id"].get<int>(), job);
    backend.route("GET", "/api/print-jobs/pull-multiple", [state = state_, page](const RecordedRequest&) {
      std::lock_guard lock(state->mutex);
      if (state->pending.empty()) return FakeReply::with(204);
      // Those whose report was refused first, so that they come again soon.
      std::map<int, const json*> handed;
      for (auto at = state->refused.begin(); at != state->refused.end() && handed.size() < page; ++at)
        handed.emplace(*at, &state->pending.at(*at));
      auto at = state->pending.lower_bound(state->cursor);
      for (std::size_t i = 0; i < state->pending.size() && handed.size() < page; ++i, ++at) {
        if (at == state->pending.end()) at = state->pending.begin();
        handed.emplace(at->first, &at->second);
      }
      state->cursor = at == state->pending.end() ? 0 : at->first;
      json jobs = json::array();
      for (const auto& [id, job] : handed) jobs.push_back(*job);
      return FakeReply::with(200, jobs.dump());
    });
    backend.route("PATCH", "/api/print-jobs/*", [state = state_, lost_for](const RecordedRequest& request) {
      const int id = std::stoi(request.path.substr(std::string_view("/api/print-jobs/").size()));
      if (request.json_body().value("status", "") != "done") return FakeReply::with(200, "{}");
      std::lock_guard lock(state->mutex);
      const unsigned roll = static_cast<unsigned>(id * 7919) % 100;
      if (roll < 30 && state->reports[id]++ == 0) {
        state->refused.insert(id);
        return FakeReply::with(500);
      }
      state->pending.erase(id);
      state->refused.erase(id);
      return roll >= 30 && roll < 35 ? FakeReply::with(200, "{}").delayed(lost_for)
                                     : FakeReply::with(200, "{}");
    });
  }
  std::size_t left() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<int, json> pending;
    std::map<int, int> reports;
    std::set<int> refused;  // pending
    int cursor = 0;
  };
  std::shared_ptr<State> state_;
};

// The records of each kind in the folder now, as they read.
std::pair<std::size_t, std::size_t> acknowledged_and_waiting(const fs::path& folder) {
  std::size_t acknowledged = 0, waiting = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".job") continue;
    if (auto record = parse_job_record(testing::read_file(entry.path())))
      ++(record->unacknowledged ? waiting : acknowledged);
  }
  return {acknowledged, waiting};
}

// Four agents whose polls overlap, at the limit, with reports refused and lost: however fast the
// records come, each kind stays within its bound and the files in flight, and every job prints once.
TEST_F(JobRecordBounds, EachKindStaysWithinItsBoundWhileFourAgentsPollOverlapping) {
  constexpr int kAgents = 4, kMostPolls = 8, kJobs = 4000;
  constexpr std::size_t kPage = 20;
  constexpr auto kReportTimeout = 1000ms;
  print_here(text_jobs(1, static_cast<int>(REMEMBERED_JOBS_LIMIT)), 200);  // at the limit
  backend.clear_requests();
  FlakyPagedQueue queue(backend, text_jobs(10001, kJobs), kPage, kReportTimeout + 200ms);
  std::size_t most_acknowledged = 0, most_waiting = 0;
  std::vector<json> found;
  {
    std::vector<std::unique_ptr<testing::AgentChild>> agents;
    for (int i = 0; i < kAgents; ++i) {
      agents.push_back(std::make_unique<testing::AgentChild>(
          "overlapping polls",
          args({{"most_polls", kMostPolls}, {"report_timeout_ms", kReportTimeout.count()}})));
      ASSERT_TRUE(agents.back()->started());
    }
    const auto deadline = std::chrono::steady_clock::now() + 200s;
    while (queue.left() > 0 && std::chrono::steady_clock::now() < deadline) {
      const auto [acknowledged, waiting] = acknowledged_and_waiting(records_folder());
      most_acknowledged = std::max(most_acknowledged, acknowledged);
      most_waiting = std::max(most_waiting, waiting);
      std::this_thread::sleep_for(50ms);
    }
    stop_pollers();
    for (auto& agent : agents) found.push_back(agent->findings());
  }
  ASSERT_EQ(queue.left(), 0u);
  std::size_t copies = 0;
  for (const json& agent : found) {
    ASSERT_TRUE(agent.is_object() && agent.contains("copies")) << "an agent died: " << agent;
    copies += agent["copies"].get<std::size_t>();
  }
  // In flight: what the polls hold claimed, at most a page each.
  const std::size_t in_flight = kAgents * kMostPolls * kPage;
  EXPECT_LE(most_acknowledged, REMEMBERED_JOBS_LIMIT + in_flight);
  EXPECT_LE(most_waiting, REMEMBERED_JOBS_LIMIT + in_flight);
  RecordProperty("most_acknowledged", static_cast<int>(most_acknowledged));
  RecordProperty("most_waiting", static_cast<int>(most_waiting));
  std::size_t not_once = 0;
  const auto reports = printed_at_by_job(backend);
  for (int id = 10001; id < 10001 + kJobs; ++id)
    if (auto it = reports.find(id);
        it == reports.end() || std::set<std::string>(it->second.begin(), it->second.end()).size() != 1)
      ++not_once;
  EXPECT_EQ(not_once, 0u) << "jobs not printed exactly once";
  EXPECT_EQ(copies, static_cast<std::size_t>(kJobs));
}

// A pruning at the limit in one poll never holds up another poll's print: its record is on disk,
// and the poll done, while the pruning still runs.
TEST_F(JobRecordBounds, APruningHoldsUpNoOtherPollsRecord) {
  print_here(text_jobs(1, static_cast<int>(REMEMBERED_JOBS_LIMIT)), 200);  // the next acknowledgement prunes
  auto pulls = std::make_shared<std::atomic<int>>(0);
  backend.route("GET", "/api/print-jobs/pull-multiple", [pulls](const RecordedRequest&) {
    return FakeReply::with(200, json::array({text_job((*pulls)++ == 0 ? 2001 : 3001)}).dump());
  });
  backend.route("PATCH", "/api/print-jobs/*", [](const RecordedRequest& request) {
    return FakeReply::with(request.path.ends_with("/3001") ? 500 : 200, "{}");  // 3001 waits for its report
  });
  std::promise<void> pruning, go;
  std::shared_future<void> gone = go.get_future().share();
  testing::ScopedListedSeam seam([&, once = std::make_shared<std::atomic<bool>>(false)] {
    if (once->exchange(true)) return;
    pruning.set_value();
    gone.wait_for(30s);
  });
  Channels quiet;
  auto pruner = std::async(std::launch::async, [this] { return poll(); });
  ASSERT_EQ(pruning.get_future().wait_for(20s), std::future_status::ready) << "no pruning";
  auto other = std::async(std::launch::async, [this] { return poll(); });
  const bool other_done = other.wait_for(10s) == std::future_status::ready;
  const auto record = parse_job_record(testing::read_file(
      records_folder() / JobRecordsFolder::file_name({backend_base_url(backend.url()), "shop-key", "3001"})));
  go.set_value();
  EXPECT_TRUE(other_done) << "the other poll waited for the pruning";
  EXPECT_TRUE(record && record->unacknowledged) << "the print's record was not on disk while the pruning ran";
  auto pruned = pruner.get();
  auto printed = other.get();
  quiet.stop();
  ASSERT_TRUE(pruned && printed);
  EXPECT_EQ((*pruned)["successful_jobs"], 1);
  EXPECT_EQ((*printed)["successful_jobs"], 1);
}

// Runs `seam` with the file's name before each job's file is locked in this process, for the
// guard's lifetime; set and cleared while no poll runs.
class ScopedLockSeam {
 public:
  explicit ScopedLockSeam(std::function<void(const std::string&)> seam) {
    JobRecordsFolder::set_lock_seam(std::move(seam));
  }
  ~ScopedLockSeam() { JobRecordsFolder::set_lock_seam(nullptr); }
  ScopedLockSeam(const ScopedLockSeam&) = delete;
  ScopedLockSeam& operator=(const ScopedLockSeam&) = delete;
};

// One poll's file work on its own job (its file's lock, held up here) holds up no other poll: the
// other's print has its record on disk, and the poll is done, meanwhile.
TEST_F(JobRecordBounds, APollsFileWorkHoldsUpNoOtherPollsRecord) {
  auto pulls = std::make_shared<std::atomic<int>>(0);
  backend.route("GET", "/api/print-jobs/pull-multiple", [pulls](const RecordedRequest&) {
    return FakeReply::with(200, json::array({text_job((*pulls)++ == 0 ? 1 : 2)}).dump());
  });
  backend.set_reports(FakeReply::with(500));  // the records stay waiting, as written
  const std::string base = backend_base_url(backend.url());
  const std::string held_up = JobRecordsFolder::file_name({base, "shop-key", "1"});
  std::promise<void> locking, go;
  std::shared_future<void> gone = go.get_future().share();
  ScopedLockSeam seam([&, once = std::make_shared<std::atomic<bool>>(false)](const std::string& name) {
    if (name != held_up || once->exchange(true)) return;
    locking.set_value();
    gone.wait_for(30s);
  });
  Channels quiet;
  auto first = std::async(std::launch::async, [this] { return poll(); });
  ASSERT_EQ(locking.get_future().wait_for(20s), std::future_status::ready) << "job 1 was never locked";
  auto other = std::async(std::launch::async, [this] { return poll(); });
  const bool other_done = other.wait_for(10s) == std::future_status::ready;
  const auto record = parse_job_record(
      testing::read_file(records_folder() / JobRecordsFolder::file_name({base, "shop-key", "2"})));
  go.set_value();
  EXPECT_TRUE(other_done) << "the other poll waited for job 1's file";
  EXPECT_TRUE(record && record->unacknowledged) << "job 2's record was not on disk while job 1's file waited";
  auto held = first.get();
  auto printed = other.get();
  quiet.stop();
  ASSERT_TRUE(held && printed);
  EXPECT_EQ((*held)["successful_jobs"], 1);
  EXPECT_EQ((*printed)["successful_jobs"], 1);
}

// An agent stopped in the middle of a pruning (Ctrl-Z on one started by hand) never keeps the other
// from pruning: the folder stays within its bounds while the other prints two thousand jobs, and
// resumed with its old listing, the stopped agent removes none of the records kept meanwhile.
TEST_F(JobRecordBounds, AnAgentFrozenWhilePruningLeavesTheBoundsToTheOther) {
  print_here(text_jobs(1, static_cast<int>(REMEMBERED_JOBS_LIMIT)), 200);  // at the limit
  backend.clear_requests();
  testing::FakeJobQueue shared(backend, text_jobs(3001, 2600));
  const json freeze = {{"arm", (runtime.path() / "arm").string()},
                       {"marker", (runtime.path() / "pruning").string()},
                       {"go", (runtime.path() / "go").string()}};
  testing::AgentChild frozen("poll until stopped", args({{"freeze_in_pruning", freeze}}));
  ASSERT_TRUE(frozen.started());
  auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return !backend.reports().empty(); }));  // its folder is open
  std::ofstream(freeze["arm"].get<std::string>()) << "arm";
  ASSERT_TRUE(wait_for([&] { return fs::exists(freeze["marker"].get<std::string>()); })) << "it never pruned";
  frozen.signal(SIGSTOP);
  std::ofstream(freeze["go"].get<std::string>()) << "go";  // seen once it runs again

  std::size_t most_files = 0, printed_here = 0;
  {
    Channels quiet;
    // Until only what the frozen agent holds is left.
    for (int polls = 0; polls < 50; ++polls) {
      auto answer = poll();
      ASSERT_TRUE(answer) << answer.error();
      most_files = std::max(most_files, testing::job_record_files(records_folder()));
      const std::size_t printed = answer->value("successful_jobs", 0u);
      if (printed == 0) break;
      printed_here += printed;
    }
  }
  const std::size_t kept = testing::job_record_files(records_folder());
  frozen.signal(SIGCONT);
  ASSERT_TRUE(wait_for([&] { return shared.all_done(); }));
  stop_pollers();
  ASSERT_TRUE(frozen.findings().is_object());

  EXPECT_GE(printed_here, 2000u);
  // Acknowledged records only: their bound, and the two agents' files in flight.
  EXPECT_LE(most_files, REMEMBERED_JOBS_LIMIT + 2);
  EXPECT_GE(kept, REMEMBERED_JOBS_LIMIT - kSlice);
  // Its old listing named none of the records kept meanwhile: the folder only grew with its prints.
  EXPECT_GE(testing::job_record_files(records_folder()), std::min(kept, REMEMBERED_JOBS_LIMIT - kSlice));
  EXPECT_LE(testing::job_record_files(records_folder()), REMEMBERED_JOBS_LIMIT + 2);
  std::set<std::string> tickets;
  for (const auto& copy : host->copies())
    EXPECT_TRUE(tickets.insert(copy.bytes).second) << "printed twice here";
  // Resumed, the frozen agent goes on with a pull older than the acknowledgements kept: it prints
  // none of the jobs the other one printed meanwhile.
  std::size_t printed_twice = 0;
  for (const auto& [id, printed_at] : printed_at_by_job(backend))
    printed_twice += std::set<std::string>(printed_at.begin(), printed_at.end()).size() > 1;
  EXPECT_EQ(printed_twice, 0u);
}

// A long backlog handed out whole to two agents: each prints what it can, leaves to a later pull
// what it may no longer tell from the other's prints, and tells those in one log line per poll.
TEST_F(JobRecordBounds, ALongBacklogSharedByTwoAgentsPrintsOnceAndTellsItsSkipsInOneLinePerPoll) {
  constexpr int kBacklog = 5000;
  testing::FakeJobQueue queue(backend, text_jobs(1, kBacklog));
  json found = json::array();
  {
    testing::AgentChild one("poll until stopped", args()), other("poll until stopped", args());
    ASSERT_TRUE(one.started() && other.started());
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (!queue.all_done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    stop_pollers();
    found.push_back(one.findings());
    found.push_back(other.findings());
  }
  ASSERT_TRUE(queue.all_done());
  std::size_t copies = 0, outlived_skips = 0;
  for (const json& agent : found) {
    ASSERT_TRUE(agent.is_object()) << "an agent died";
    copies += agent["copies"].get<std::size_t>();
    const json& polling = agent["loops"][0];
    outlived_skips += polling["outlived_skips"].get<std::size_t>();
    EXPECT_LE(polling["most_outlived_lines"], 1) << polling;
  }
  EXPECT_EQ(copies, static_cast<std::size_t>(kBacklog));
  EXPECT_GT(outlived_skips, 0u) << "no pull outlived the acknowledgements remembered";
  std::size_t not_once = 0;
  const auto reports = printed_at_by_job(backend);
  for (int id = 1; id <= kBacklog; ++id)
    if (auto it = reports.find(id);
        it == reports.end() || std::set<std::string>(it->second.begin(), it->second.end()).size() != 1)
      ++not_once;
  // A report sent again tells the same print: a job acknowledged and forgotten while another poll
  // held it for its report gets its report once more, never a second ticket.
  EXPECT_EQ(not_once, 0u) << "jobs not printed exactly once";
}

// One agent's polls overlap: a pull answered with a long backlog is held on its way while another
// poll prints and acknowledges the whole backlog, more jobs than the agent remembers. The held pull
// must print none of them: those it no longer knows it leaves to a later pull.
TEST_F(JobRecordBounds, APullOlderThanTheAcknowledgementsRememberedPrintsNoneOfThem) {
  const int backlog = static_cast<int>(REMEMBERED_JOBS_LIMIT) + 200;
  testing::FakeJobQueue queue(backend, text_jobs(1, backlog));
  queue.hold_next_pull();
  Channels quiet;
  // Its answer waits for all of the printing, however fast the machine prints.
  PollOptions held_options = quick_options();
  held_options.pull_timeout = 250s;
  auto held = std::async(std::launch::async,
                         [&] { return poll_print_jobs(backend.url(), "shop-key", held_options); });
  ASSERT_TRUE(queue.wait_pull_held());
  auto printing = poll();
  ASSERT_TRUE(printing) << printing.error();
  ASSERT_EQ((*printing)["successful_jobs"], backlog);
  queue.release_held_pull();
  auto late = held.get();
  quiet.stop();
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ((*late)["successful_jobs"], 0);
  EXPECT_EQ(host->copies().size(), static_cast<std::size_t>(backlog));
  std::size_t left_to_a_later_pull = 0;
  for (const auto& result : (*late)["processed_jobs"])
    left_to_a_later_pull += result.value("reason", "").ends_with("; it prints when handed out again");
  EXPECT_GT(left_to_a_later_pull, 0u);
  // All of them in one line, the poll's last.
  std::vector<std::string> told;
  for (const auto& line : quiet.logs())
    if (line.find(kOutlived) != std::string::npos) told.push_back(line);
  ASSERT_EQ(told.size(), 1u) << json(told).dump(1);
  EXPECT_TRUE(told[0].starts_with(std::to_string(left_to_a_later_pull) +
                                  " jobs were handed out by a pull older "
                                  "than the jobs this agent remembers"))
      << told[0];
  EXPECT_TRUE(queue.all_done());
}

// Records written one after another, every other listing of the folder failing for want of a file
// handle: a failed listing changes nothing, so the next record lists again and the bound holds.
const bool short_of_handles =
    testing::register_child_work("write records short of handles", [](const json& args) {
      auto folder = JobRecordsFolder::open(args["folder"].get<std::string>());
      if (!folder) return json{{"error", folder.error()}};
      std::size_t most = 0, failed_listings = 0, listings = 0;
      for (int i = 0; i < args["records"].get<int>(); ++i) {
        const JobKey job{"http://back-end", "key", std::to_string(i)};
        auto locked = (*folder)->lock(job);
        if (!locked || !*locked)
          return json{{"error", "record " + std::to_string(i) + " could not be locked"}};
        if (!(*folder)->write(**locked, {std::string(64, 'a'), std::nullopt, 1, "boot"}))
          return json{{"error", "record " + std::to_string(i) + " could not be written"}};
        (*folder)->unlock(std::move(**locked), true);
        if ((*folder)->due()) {
          std::vector<int> taken;
          if (++listings % 2 == 1) {
            for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken.push_back(fd);
            ++failed_listings;
          }
          (*folder)->prune({});
          for (int fd : taken) ::close(fd);
        }
        most = std::max(most, testing::job_record_files(args["folder"].get<std::string>()));
      }
      return json{{"most", most}, {"failed_listings", failed_listings}};
    });

TEST_F(JobRecordBounds, AListingThatFailsLeavesTheBoundToTheNextOne) {
  testing::AgentChild writer("write records short of handles",
                             {{"folder", records_folder().string()}, {"records", 1500}});
  ASSERT_TRUE(writer.started());
  const json found = writer.findings();
  ASSERT_TRUE(found.is_object()) << "the writer died";
  ASSERT_FALSE(found.contains("error")) << found;
  EXPECT_GT(found["failed_listings"], 0);
  EXPECT_LE(found["most"], REMEMBERED_JOBS_LIMIT + 1) << found;
}

// The counts the agents share are files of the folder too: one that is not a regular file of its
// own makes the folder unusable, said once, and printing goes on with the records kept elsewhere.
TEST_F(JobRecordBounds, ASpoiledCountFileEndsTheSharingOnceAndPrintingGoesOn) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> spoil;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& folder) { fs::create_directory(folder / "printed.count"); }},
      {"a link",
       [](const fs::path& folder) { fs::create_symlink("/dev/null", folder / "acknowledged.count"); }},
      {"a named pipe", [](const fs::path& folder) { ::mkfifo((folder / "printed.count").c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedFolderVariable tmp("TMPDIR", "qp-tmp");
    JobLedger::instance().clear();
    fs::create_directories(records_folder());
    fs::permissions(records_folder().parent_path(), fs::perms::owner_all);
    fs::permissions(records_folder(), fs::perms::owner_all);
    for (const char* name : {"printed.count", "acknowledged.count"}) fs::remove_all(records_folder() / name);
    c.spoil(records_folder());
    host->reset_records();
    backend.set_jobs(json::array({text_job(9)}));
    backend.set_reports(FakeReply::with(500));
    Channels channels;
    auto printed = poll();
    auto again = poll();
    channels.stop();
    ASSERT_TRUE(printed) << printed.error();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*printed)["successful_jobs"], 1);
    EXPECT_EQ((*again)["successful_jobs"], 0) << "printed a second time";
    const std::string kept_in =
        "⚠️ Job records kept in " +
        (tmp.path() / ("quorlemint-printer-" + std::to_string(::geteuid())) / "jobs").string() + " (" +
        records_folder().string() + "/";
    std::size_t told = 0;
    for (const auto& line : channels.logs()) told += line.starts_with(kept_in);
    EXPECT_EQ(told, 1u) << json(channels.logs()).dump(1);
    fs::remove_all(records_folder());
  }
}

// Whatever sits under a job's record name, the poll answers and the job prints once: a name that is
// not a regular file holds no record (a link is never followed, so it cannot forge one), and a
// record that cannot be read is told once.
TEST_F(JobRecordBounds, ARecordNameThatHoldsNoRecordNeverStallsAPoll) {
  const JobKey job{backend_base_url(backend.url()), "shop-key", "7"};
  const fs::path record = records_folder() / JobRecordsFolder::file_name(job);
  const fs::path elsewhere = runtime.path() / "elsewhere.job";
  std::string printed_record;
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string told;  // the start of the one warning line
  };
  const std::string kept_alone = "⚠️ Record of job 7 kept by this agent alone (" + record.string() + ": ";
  const std::vector<Case> cases = {
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, kept_alone},
      {"a link to a record of the job as printed",
       [&] {
         std::ofstream(elsewhere) << printed_record;
         fs::create_symlink(elsewhere, record);
       },
       kept_alone},
      {"a folder", [&] { fs::create_directory(record); }, kept_alone},
      {"text that is no record", [&] { std::ofstream(record) << "{\"fingerprint\": 7,\n"; },
       "⚠️ Record of job 7 cannot be read (" + record.string() +
           "): the job is handled as one not seen before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobLedger::instance().clear();
    fs::remove(elsewhere);
    host->reset_records();
    backend.clear_requests();
    backend.set_jobs(json::array({text_job(7)}));
    backend.set_reports(FakeReply::with(500));
    ASSERT_TRUE(poll());
    printed_record = testing::read_file(record);
    JobLedger::instance().clear();  // a fresh agent, and an empty folder
    host->reset_records();
    c.make();

    Channels channels;
    auto answer = std::async(std::launch::async, [this] { return poll(); });
    if (answer.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the poll is stuck";
      const int unblock = ::open(record.c_str(), O_WRONLY | O_NONBLOCK);  // lets a reader of the pipe go on
      if (unblock >= 0) ::close(unblock);
    }
    auto printed = answer.get();
    auto again = poll();
    channels.stop();
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ((*printed)["successful_jobs"], 1) << printed->dump();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["successful_jobs"], 0) << "printed a second time: " << again->dump();
    EXPECT_EQ(host->copies().size(), 1u);
    std::vector<std::string> told;
    for (const auto& line : channels.logs())
      if (line.starts_with("⚠️ Record of job ")) told.push_back(line);
    ASSERT_EQ(told.size(), 1u) << json(told).dump(1);
    EXPECT_TRUE(told[0].starts_with(c.told)) << told[0];
    fs::remove_all(record);
  }
}

}  // namespace
}  // namespace qp
