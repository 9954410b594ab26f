// The job records at their bound (REMEMBERED_JOBS_LIMIT files), with real agent processes sharing
// one records folder and a real back end on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "jobs/backend_client.hpp"
#include "jobs/job_ledger.hpp"
#include "jobs/job_records_folder.hpp"
#include "jobs/job_service.hpp"
#include "jobs_fixture.hpp"
#include "platform/task_runtime.hpp"
#include "support/agent_child.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_printer_host.hpp"
#include "support/log_lines.hpp"
#include "support/read_file.hpp"

namespace qp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentChild;
using testing::Channels;
using testing::ChildStart;
using testing::FakeBackend;
using testing::FakeReply;
using testing::printed_at_by_job;
using testing::RecordedRequest;

constexpr const char* kKeptAlone = testing::kRecordsKeptAlone;
constexpr const char* kSharedAgain = testing::kRecordsSharedAgain;

json waits_for_records(int id) {
  return {{"job_id", id},
          {"reason", "Job " + std::to_string(id) + " waits until the job records are shared again"},
          {"status", "skipped"}};
}

std::vector<std::string> lines_starting(const testing::Channels& channels, std::string_view start) {
  std::vector<std::string> found;
  for (const auto& line : channels.logs())
    if (line.starts_with(start)) found.push_back(line);
  return found;
}

// The result of job `id` in a poll's answer; null when there is none.
json result_for(const json& answer, int id) {
  for (const auto& result : answer.value("processed_jobs", json::array()))
    if (result.value("job_id", json()) == id) return result;
  return nullptr;
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

json text_job(int id, const std::string& text) {
  return {{"id", id}, {"payload", {{"text", text}}}, {"printer", {{"name", "K"}}}};
}

json already_printed(int id, const std::string& printer, const std::string& printed_at) {
  return {{"already_printed", true},
          {"job_id", id},
          {"printer_name", printer},
          {"reason", "Job " + std::to_string(id) + " already printed on " + printer + " at " + printed_at +
                         "; done report sent again"},
          {"status", "skipped"}};
}

std::size_t distinct(const std::vector<std::string>& values) {
  return std::set<std::string>(values.begin(), values.end()).size();
}

// Every open file of this process, the listing's own included.
std::size_t open_files() {
  std::error_code ec;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd", ec), fs::directory_iterator()));
}

// How every agent of these tests polls, this process and its children alike.
PollOptions agent_poll_options() {
  PollOptions options;
  options.pull_timeout = 5s;
  options.print_timeout = 2s;
  options.report_timeout = 2s;
  return options;
}

std::expected<json, std::string> poll_backend(const std::string& url) {
  return poll_print_jobs(url, "shop-key", agent_poll_options());
}

json answer_or_error(const std::expected<json, std::string>& answer) {
  return answer ? *answer : json(answer.error());
}

// The soft limit of open files at most `most` for the guard's lifetime.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t most) {
    ::getrlimit(RLIMIT_NOFILE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = std::min(previous_.rlim_cur, most);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &previous_); }

 private:
  rlimit previous_{};
};

// A back end with a long queue, handed out a page at a time; a page starts where the previous one
// ended, so two agents mostly get different pages. One job (`kept`) leads the first pull, then
// every `kept_every`-th pull (none when 0), and every pull once the rest are done. A done report
// answered 200 takes a job off the queue; `kept`'s reports are all answered 500.
class PagedQueue {
 public:
  PagedQueue(FakeBackend& backend, int kept, std::size_t kept_every, int first, int count, std::size_t page)
      : state_(std::make_shared<State>()) {
    state_->kept = text_job(kept, "Table " + std::to_string(kept));
    for (int id = first; id < first + count; ++id) state_->pending.push_back(id);
    backend.route("GET", "/api/print-jobs/pull-multiple",
                  [state = state_, page, kept_every](const RecordedRequest&) {
                    std::lock_guard lock(state->mutex);
                    std::vector<int> open;
                    for (int id : state->pending)
                      if (!state->done.contains(id)) open.push_back(id);
                    json jobs = json::array();
                    const std::size_t pull = state->pulls++;
                    if (pull == 0 || (kept_every && pull % kept_every == 0) || open.empty())
                      jobs.push_back(state->kept);
                    for (std::size_t i = 0; i < std::min(page, open.size()); ++i) {
                      const int id = open[(state->cursor + i) % open.size()];
                      jobs.push_back(text_job(id, "Table " + std::to_string(id)));
                    }
                    state->cursor += page;
                    return FakeReply::with(200, jobs.dump());
                  });
    backend.route("PATCH", "/api/print-jobs/*", [state = state_](const RecordedRequest& request) {
      const int id = std::stoi(request.path.substr(std::string_view("/api/print-jobs/").size()));
      if (id == state->kept["id"]) return FakeReply::with(500);
      if (request.json_body().value("status", "") == "done") {
        std::lock_guard lock(state->mutex);
        state->done.insert(id);
      }
      return FakeReply::with(200, "{}");
    });
  }
  std::size_t done() const {
    std::lock_guard lock(state_->mutex);
    return state_->done.size();
  }

 private:
  struct State {
    std::mutex mutex;
    json kept;
    std::vector<int> pending;
    std::set<int> done;
    std::size_t cursor = 0, pulls = 0;
  };
  std::shared_ptr<State> state_;
};

class JobRecordsAtTheLimit : public ::testing::Test {
 protected:
  JobRecordsAtTheLimit() : host({{"Kitchen Printer"}}), options(agent_poll_options()) {
    home.write(R"({"domainUrl": "x", "key": "k", "printerMappings": {"K": "Kitchen Printer"}})");
    JobLedger::instance().clear();
    JobLedger::set_choose_again_after(0ms);  // a folder given up is chosen again at the next poll
  }
  ~JobRecordsAtTheLimit() override { JobLedger::set_choose_again_after(JOB_RECORDS_CHOOSE_AGAIN_AFTER); }
  std::expected<json, std::string> poll() { return poll_print_jobs(backend.url(), "shop-key", options); }
  fs::path records_folder() const { return runtime.path() / "quorlemint-printer" / "jobs"; }
  // A fresh agent prints `job` and the back end refuses its done report: the print waits for it.
  void print_awaiting_report(const json& job) {
    JobLedger::instance().clear();
    host->reset_records();
    backend.clear_requests();
    backend.set_reports(FakeReply::with(500));
    backend.set_jobs(json::array({job}));
    auto printed = poll();
    ASSERT_TRUE(printed) << printed.error();
    ASSERT_EQ((*printed)["successful_jobs"], 1) << printed->dump();
  }
  // As another program of this user may do while the agent runs.
  void take_records_folder_away(bool made_again) const {
    fs::remove_all(records_folder());
    if (made_again) {
      fs::create_directory(records_folder());
      fs::permissions(records_folder(), fs::perms::owner_all);
    }
  }

  testing::ScopedRuntimeFolder runtime;  // before the ledger is cleared: the ledger's shared folder
  FakeBackend backend;
  testing::ScopedFakeHost host;
  testing::ScopedConfigHome home;
  PollOptions options;
};

// Polls until only job 1 is handed out (or `most_polls` ran): what the agent printed and what was refused.
json work_through_queue(const std::string& url, testing::FakePrinterHost& host, std::size_t most_polls) {
  std::size_t polls = 0;
  json rejections = json::array();
  while (polls++ < most_polls) {
    auto answer = poll_backend(url);
    if (!answer)
      rejections.push_back(answer.error());
    else if (answer->value("total_jobs", 0) == 1 && (*answer)["processed_jobs"][0]["job_id"] == 1)
      break;  // only job 1 is left
  }
  return json{{"copies", host.copies().size()}, {"polls", polls}, {"rejections", rejections}};
}

const bool queue_worker = testing::register_child_work("work through the queue", [](const json& args) {
  testing::ScopedFakeHost host({{"Kitchen Printer"}});
  return work_through_queue(args.at("url"), *host, args.at("most_polls"));
});

// Two agents work through a long queue together while job 1's done report is refused every time:
// long after thousands of other records were written, job 1 must not print a second time, however
// often it is handed out; nor may any other job.
TEST_F(JobRecordsAtTheLimit, UnacknowledgedPrintOutlivesThousandsOfAcknowledgedOnesAcrossTwoAgents) {
  // Enough that either agent alone writes more records than the bound, however the work is split.
  const int others = 2 * static_cast<int>(REMEMBERED_JOBS_LIMIT) + 100;
  const std::size_t page = 50;
  const std::size_t most_polls = 4 * others / page + 50;  // only keeps a fault from looping for ever
  struct Case {
    std::string name;
    std::size_t kept_every;  // job 1 is in every n-th pull; 0: in the first, then once the rest are done
  };
  for (const Case& c :
       std::vector<Case>{{"on every pull", 1}, {"at the start, then only once the rest are done", 0}}) {
    SCOPED_TRACE(c.name);
    JobLedger::instance().clear();
    host->reset_records();
    backend.clear_requests();
    PagedQueue queue(backend, 1, c.kept_every, 2, others, page);
    AgentChild other("work through the queue", {{"url", backend.url()}, {"most_polls", most_polls}});
    ASSERT_TRUE(other.started());
    Channels quiet;
    const json here = work_through_queue(backend.url(), *host, most_polls);
    quiet.stop();
    const json there = other.findings();

    ASSERT_TRUE(there.is_object()) << "the other agent died";
    EXPECT_EQ(here["rejections"], json::array()) << here;
    EXPECT_EQ(there["rejections"], json::array()) << there;
    EXPECT_EQ(queue.done(), static_cast<std::size_t>(others));
    const auto prints = printed_at_by_job(backend);
    ASSERT_TRUE(prints.contains(1));
    const auto& kept = prints.at(1);
    EXPECT_GE(kept.size(), 2u);
    EXPECT_EQ(distinct(kept), 1u) << "job 1 printed " << distinct(kept) << " times; its first print at "
                                  << kept.front() << ", its last done report tells " << kept.back();
    std::size_t printed_again = 0;
    for (int id = 2; id < 2 + others; ++id)
      if (auto it = prints.find(id); it == prints.end() || distinct(it->second) != 1) ++printed_again;
    EXPECT_EQ(printed_again, 0u) << "other jobs not printed exactly once";
    // Both agents wrote past the bound; together they kept to it.
    EXPECT_LE(testing::job_record_files(records_folder()), REMEMBERED_JOBS_LIMIT);
    EXPECT_EQ(here["copies"].get<std::size_t>() + there["copies"].get<std::size_t>(),
              static_cast<std::size_t>(others) + 1)
        << "copies here " << here["copies"] << ", there " << there["copies"];
  }
}

// One agent: job 1 printed and its report refused, then it stays away while more than a thousand
// other jobs print; handed out again, it is settled by its record, never printed again. With every
// report refused the folder still keeps no more than its bound. Without a usable folder the
// records this process keeps itself are bounded too, and must hold on to job 1 the same way.
TEST_F(JobRecordsAtTheLimit, UnacknowledgedPrintIsRememberedWhileAcknowledgedRecordsCanGo) {
  const int others = static_cast<int>(REMEMBERED_JOBS_LIMIT) + 50;
  json many = json::array();
  for (int id = 2; id < 2 + others; ++id) many.push_back(text_job(id, "Table " + std::to_string(id)));
  const std::string own = "quorlemint-printer-" + std::to_string(::geteuid());
  struct Case {
    std::string name;
    int others_report_status;
    bool job_1_remembered;  // else only the bound is checked: no record may go but unacknowledged ones
    bool folder_unusable;   // the records then live in this process only
  };
  for (const Case& c : std::vector<Case>{{"the others acknowledged", 200, true, false},
                                         {"every report refused", 500, false, false},
                                         {"records kept in this process", 200, true, true}}) {
    SCOPED_TRACE(c.name);
    std::optional<testing::ScopedFolderVariable> run, tmp;
    if (c.folder_unusable) {
      run.emplace("XDG_RUNTIME_DIR", "qp-run");
      tmp.emplace("TMPDIR", "qp-tmp");
      std::ofstream(run->path() / "quorlemint-printer") << "x";
      std::ofstream(tmp->path() / own) << "x";
    }
    JobLedger::instance().clear();
    host->reset_records();
    backend.clear_requests();
    backend.set_reports(FakeReply::with(c.others_report_status));
    backend.route("PATCH", "/api/print-jobs/1", FakeReply::with(500));

    Channels told;  // apart: the log buffer keeps only the latest lines, and the rush has thousands
    backend.set_jobs(json::array({text_job(1, "Table 1")}));
    auto first = poll();
    told.stop();
    Channels quiet;
    backend.set_jobs(many);
    auto rush = poll();
    backend.set_jobs(json::array({text_job(1, "Table 1")}));
    host->reset_records();
    auto again = poll();
    quiet.stop();
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ((*first)["successful_jobs"], 1);
    const std::string printed_at = printed_at_by_job(backend)[1].at(0);
    ASSERT_TRUE(rush) << rush.error();
    ASSERT_EQ((*rush)["successful_jobs"], others);
    EXPECT_LE(testing::job_record_files(records_folder()), REMEMBERED_JOBS_LIMIT);
    const auto kept_alone =
        std::count_if(told.logs().begin(), told.logs().end(),
                      [](const std::string& line) { return line.starts_with(kKeptAlone); });
    EXPECT_EQ(kept_alone, c.folder_unusable ? 1 : 0) << "where the records were kept";
    if (!c.job_1_remembered) continue;

    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["processed_jobs"][0], already_printed(1, "Kitchen Printer", printed_at));
    EXPECT_TRUE(host->copies().empty()) << "job 1 printed a second time";
    const auto reports = printed_at_by_job(backend)[1];
    EXPECT_EQ(reports, (std::vector<std::string>{printed_at, printed_at}));
  }
}

const bool backlog_printer = testing::register_child_work("print the backlog", [](const json& args) {
  testing::ScopedFakeHost host({{"Kitchen Printer"}});
  auto answer = poll_backend(args.at("url"));
  return json{{"answer", answer_or_error(answer)}, {"copies", host->copies().size()}};
});

// A backlog of a thousand jobs, every report refused. This agent's first print hangs until another
// agent has printed all the rest; finding them printed, this one must not keep their files open.
TEST_F(JobRecordsAtTheLimit, JobsAnotherAgentPrintedKeepNoFileOpen) {
  const int backlog = static_cast<int>(REMEMBERED_JOBS_LIMIT);
  json jobs = json::array();
  for (int id = 1; id <= backlog; ++id) jobs.push_back(text_job(id, "Table " + std::to_string(id)));
  backend.set_jobs(jobs);
  std::atomic<std::size_t> peak = 0;
  backend.route("PATCH", "/api/print-jobs/*", [&peak](const RecordedRequest&) {
    const std::size_t now = open_files();
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return FakeReply::with(500);
  });
  ScopedFileLimit usual(1024);  // the common default: an agent that passes it can no longer lock
  // What a desktop agent keeps open besides (its window toolkit, its page's view), which a test
  // runner does not.
  struct OwnFiles {
    std::vector<int> fds;
    ~OwnFiles() {
      for (int fd : fds) ::close(fd);
    }
  } own;
  for (int i = 0; i < 48; ++i) own.fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  AgentChild other("print the backlog", {{"url", backend.url()}}, ChildStart::on_signal);
  ASSERT_TRUE(other.started());
  json there;
  host->on_copy([&](const platform::ShareCopy&,
                    const std::string&) -> std::expected<platform::ProcessOutput, std::string> {
    if (there.is_null()) {
      other.start();
      there = other.findings();
    }
    return platform::ProcessOutput{0, "        1 file(s) copied.\r\n", ""};
  });

  Channels quiet;
  const std::size_t before = open_files();
  auto here = poll();
  quiet.stop();
  ASSERT_TRUE(here) << here.error();
  ASSERT_TRUE(there.is_object()) << "the other agent died";
  EXPECT_EQ(there["answer"]["successful_jobs"], backlog - 1) << there["answer"].value("message", "");
  EXPECT_EQ(there["copies"], backlog - 1);

  EXPECT_LE(peak.load(), before + 40)
      << "open files before the poll " << before << ", at most during it " << peak.load();
  EXPECT_EQ(host->copies().size(), 1u) << "jobs the other agent printed were printed here again";
  EXPECT_EQ((*here)["successful_jobs"], 1);
  const auto prints = printed_at_by_job(backend);
  std::set<std::string> results;
  for (const auto& result : (*here)["processed_jobs"]) results.insert(result.dump());
  std::size_t resent = 0, printed_twice = 0;
  for (int id = 1; id <= backlog; ++id) {
    const auto it = prints.find(id);
    if (it == prints.end() || distinct(it->second) != 1)
      ++printed_twice;
    else
      resent += results.contains(already_printed(id, "Kitchen Printer", it->second.front()).dump());
  }
  EXPECT_EQ(printed_twice, 0u);
  EXPECT_EQ(resent, static_cast<std::size_t>(backlog - 1));
}

// A printer host whose availability check, once armed, leaves the process without a free file
// handle: the next thing the poll does with the job is to lock its record.
class HandleExhaustingHost : public testing::FakePrinterHost {
 public:
  using FakePrinterHost::FakePrinterHost;
  std::expected<platform::ProcessOutput, std::string> run_query(
      const platform::PrinterQuery& query) override {
    if (armed)
      for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken.push_back(fd);
    return FakePrinterHost::run_query(query);
  }
  void give_back() {
    armed = false;
    for (int fd : taken) ::close(fd);
    taken.clear();
  }
  bool armed = false;
  std::vector<int> taken;
};

// In a process of its own: a process without file handles would starve this one's back end.
const bool handle_starved_poller =
    testing::register_child_work("poll out of file handles", [](const json& args) {
      auto exhausting =
          std::make_shared<HandleExhaustingHost>(std::vector<testing::FakePrinter>{{"Kitchen Printer"}});
      platform::set_printer_host(exhausting);
      rlimit few{};
      ::getrlimit(RLIMIT_NOFILE, &few);
      few.rlim_cur = open_files() + 32;  // the poll's pull needs a few
      ::setrlimit(RLIMIT_NOFILE, &few);

      log_buffer_testing::clear();
      exhausting->armed = true;
      auto first = poll_backend(args.at("url"));
      const std::size_t taken = exhausting->taken.size();
      exhausting->give_back();
      json warnings = json::array();
      for (const auto& line : testing::logged_messages())
        if (line.starts_with("⚠️")) warnings.push_back(line);
      const std::size_t copies_first = exhausting->copies().size();

      auto second = poll_backend(args.at("url"));
      return json{{"first", answer_or_error(first)},
                  {"handles_taken", taken},
                  {"warnings", warnings},
                  {"copies_first", copies_first},
                  {"second", answer_or_error(second)},
                  {"copies", exhausting->copies().size()},
                  {"files", testing::job_record_files(args.at("folder").get<std::string>())}};
    });

// A lock that fails for want of file handles holds only that job back, for that poll: the folder
// stays shared, and the job prints once handles are free again.
TEST_F(JobRecordsAtTheLimit, LockWithoutFileHandlesHoldsTheJobBackAndKeepsTheFolder) {
  backend.set_jobs(json::array({text_job(61, "Table 6")}));
  const fs::path folder = records_folder();
  AgentChild agent("poll out of file handles", {{"url", backend.url()}, {"folder", folder.string()}});
  ASSERT_TRUE(agent.started());
  const json found = agent.findings();
  ASSERT_TRUE(found.is_object()) << "the agent died";
  ASSERT_TRUE(found["first"].is_object()) << found["first"];
  ASSERT_GT(found["handles_taken"], 0) << "no handle was left to take";

  const json& held_back = found["first"]["processed_jobs"][0];
  EXPECT_EQ(held_back["job_id"], 61) << held_back;
  EXPECT_EQ(held_back["status"], "skipped") << held_back;
  const std::string reason = held_back.value("reason", "");
  EXPECT_TRUE(reason.starts_with("Job 61 held back: ")) << reason;
  EXPECT_TRUE(reason.ends_with("; it is settled when handed out again")) << reason;
  EXPECT_NE(reason.find(std::strerror(EMFILE)), std::string::npos) << reason;
  EXPECT_EQ(found["copies_first"], 0);
  for (const auto& line : found["warnings"])
    EXPECT_FALSE(line.get<std::string>().starts_with(kKeptAlone)) << line;

  ASSERT_TRUE(found["second"].is_object()) << found["second"];
  EXPECT_EQ(found["second"]["successful_jobs"], 1) << found["second"];
  EXPECT_EQ(found["copies"], 1);
  EXPECT_EQ(found["files"], 1) << "the job's record is not in the shared folder";
  // Nothing went out for the held-back poll; the print's done report went out once.
  const auto reports = backend.requests("PATCH", "/api/print-jobs/61");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].json_body()["status"], "done");
}

// A runtime folder that must not be used (another process could take it over, or others read it):
// the records go to the temporary folder, the log says so once, and printing goes on.
TEST_F(JobRecordsAtTheLimit, RefusedRuntimeFolderIsToldOnceAndTheTemporaryOneIsUsed) {
  const std::string own = "quorlemint-printer-" + std::to_string(::geteuid());
  struct Case {
    std::string name;
    std::function<void(const fs::path& run)> spoil;
  };
  const std::vector<Case> cases = {
      {"a link to a folder",
       [](const fs::path& run) {
         fs::create_directory(run / "elsewhere");
         ::chmod((run / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(run / "elsewhere", run / "quorlemint-printer");
       }},
      {"a folder open to others to write",
       [](const fs::path& run) {
         fs::create_directory(run / "quorlemint-printer");
         ::chmod((run / "quorlemint-printer").c_str(), 0775);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedFolderVariable run("XDG_RUNTIME_DIR", "qp-run");
    testing::ScopedFolderVariable tmp("TMPDIR", "qp-tmp");
    c.spoil(run.path());
    const fs::path kept_in = tmp.path() / own / "jobs";
    JobLedger::instance().clear();
    host->reset_records();
    backend.clear_requests();
    backend.set_jobs(json::array({text_job(71, "Table 7")}));
    backend.set_reports(FakeReply::with(500));

    Channels channels;
    auto first = poll();
    auto second = poll();
    channels.stop();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*first)["successful_jobs"], 1);
    const auto prints = printed_at_by_job(backend);
    ASSERT_TRUE(prints.contains(71));
    EXPECT_EQ((*second)["processed_jobs"][0], already_printed(71, "Kitchen Printer", prints.at(71).front()));
    EXPECT_EQ(host->copies().size(), 1u);
    EXPECT_EQ(testing::job_record_files(kept_in), 1u);

    const std::string opening = "⚠️ Job records kept in " + kept_in.string() + " (";
    const std::string closing =
        "): an agent of this user that keeps them in the runtime folder may print its jobs again";
    std::vector<std::string> told;
    for (const auto& line : channels.logs()) {
      if (line.starts_with("⚠️ Job records kept in ")) told.push_back(line);
      EXPECT_FALSE(line.starts_with(kKeptAlone)) << line;
    }
    EXPECT_EQ(told.size(), 1u);
    if (told.empty()) continue;
    EXPECT_TRUE(told[0].starts_with(opening)) << told[0];
    EXPECT_TRUE(told[0].ends_with(closing)) << told[0];
    const std::string cause = told[0].substr(std::min(opening.size(), told[0].size()));
    EXPECT_NE(cause.find((run.path() / "quorlemint-printer").string()), std::string::npos) << told[0];
    const auto refused = JobRecordsFolder::open(run.path() / "quorlemint-printer" / "jobs");
    ASSERT_FALSE(refused);
    EXPECT_NE(cause.find(refused.error()), std::string::npos) << told[0] << "\n" << refused.error();
  }
}

// In a process of its own: a file size limit here would break this runner's output capture.
const bool size_limited_poller =
    testing::register_child_work("poll under a file size limit", [](const json& args) {
      testing::ScopedFakeHost host({{"Kitchen Printer"}});
      const std::string url = args.at("url");
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead of ending the process
      rlimit usual{};
      ::getrlimit(RLIMIT_FSIZE, &usual);
      // Room for the ticket's print file (its text and 13 bytes of commands), not for a record line:
      // the fingerprint alone is 64 characters.
      rlimit tight = usual;
      tight.rlim_cur = 48;
      ::setrlimit(RLIMIT_FSIZE, &tight);
      log_buffer_testing::clear();
      auto first = poll_backend(url);
      ::setrlimit(RLIMIT_FSIZE, &usual);
      const std::size_t copies_first = host->copies().size();
      auto again = poll_backend(url);
      const std::size_t copies_again = host->copies().size();
      auto next = poll_backend(url);
      return json{{"first", answer_or_error(first)},   {"copies_first", copies_first},
                  {"again", answer_or_error(again)},   {"copies_again", copies_again},
                  {"next", answer_or_error(next)},     {"copies", host->copies().size()},
                  {"logs", testing::logged_messages()}};
    });

// A print whose record cannot be written (a full disk, say) is remembered by this process alone:
// its report goes out, it is not printed again when handed out again, and the folder stays shared,
// so the next job's record is there once writes work again.
TEST_F(JobRecordsAtTheLimit, RecordThatCannotBeWrittenIsKeptByThisAgentAndTheFolderStaysShared) {
  backend.set_reports(FakeReply::with(500));
  auto pulls = std::make_shared<std::atomic<int>>(0);
  // Job 1, job 1 again, then job 2.
  backend.route("GET", "/api/print-jobs/pull-multiple", [pulls](const RecordedRequest&) {
    const int pull = (*pulls)++;
    return FakeReply::with(200, json::array({text_job(pull < 2 ? 1 : 2, "T")}).dump());
  });
  const fs::path folder = records_folder();
  AgentChild agent("poll under a file size limit", {{"url", backend.url()}});
  ASSERT_TRUE(agent.started());
  const json found = agent.findings();
  ASSERT_TRUE(found.is_object()) << "the agent died";
  ASSERT_TRUE(found["first"].is_object()) << found["first"];
  EXPECT_EQ(found["first"]["successful_jobs"], 1) << found["first"];
  EXPECT_EQ(found["copies_first"], 1) << "the ticket did not print under the file size limit";

  const auto prints = printed_at_by_job(backend);
  ASSERT_TRUE(prints.contains(1)) << "job 1's done report did not go out";
  const std::string printed_at = prints.at(1).front();
  const JobKey job_1{backend_base_url(backend.url()), "shop-key", "1"};
  const std::string opening = "⚠️ Record of job 1 kept by this agent alone (" +
                              (folder / JobRecordsFolder::file_name(job_1)).string() + ": ";
  std::vector<std::string> told;
  for (const auto& entry : found["logs"]) {
    const std::string line = entry.get<std::string>();
    EXPECT_FALSE(line.starts_with(kKeptAlone)) << line;
    if (line.starts_with("⚠️ Record of job ")) told.push_back(line);
  }
  ASSERT_EQ(told.size(), 1u) << found["logs"];
  // A write cut short at the limit, or refused outright.
  const std::set<std::string> causes = {opening + std::strerror(ENOSPC) + ")",
                                        opening + std::strerror(EFBIG) + ")"};
  EXPECT_TRUE(causes.contains(told[0])) << told[0];

  ASSERT_TRUE(found["again"].is_object()) << found["again"];
  EXPECT_EQ(found["again"]["processed_jobs"][0], already_printed(1, "Kitchen Printer", printed_at));
  EXPECT_EQ(found["copies_again"], 1) << "job 1 printed a second time";
  EXPECT_EQ(prints.at(1), (std::vector<std::string>{printed_at, printed_at}));

  ASSERT_TRUE(found["next"].is_object()) << found["next"];
  EXPECT_EQ(found["next"]["successful_jobs"], 1) << found["next"];
  EXPECT_EQ(found["copies"], 2);
  ASSERT_TRUE(prints.contains(2));
  const JobKey job_2{backend_base_url(backend.url()), "shop-key", "2"};
  const std::string record = testing::read_file(folder / JobRecordsFolder::file_name(job_2));
  const auto read = parse_job_record(record);
  ASSERT_TRUE(read && read->unacknowledged) << "job 2's record is not in the shared folder: " << record;
  EXPECT_EQ(read->unacknowledged->printed_at, prints.at(2).front());
}

// A folder taken away while the agent runs (removed, or removed and made again by someone else):
// the agent says so once; a job it does not know waits, and at the next poll the folder is chosen
// again, made again where missing, and the print that waited for its report is in it again.
TEST_F(JobRecordsAtTheLimit, FolderTakenAwayWhileRunningIsChosenAgainAtTheNextPoll) {
  struct Case {
    std::string name;
    bool made_again;
    bool moved_away;  // and kept there, so that no call of this agent's fails
  };
  const std::vector<Case> cases = {{"removed", false, false},
                                   {"removed and made again", true, false},
                                   {"moved away and made again", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channels channels;
    ASSERT_NO_FATAL_FAILURE(print_awaiting_report(text_job(81, "Table 8")));
    ASSERT_EQ(testing::job_record_files(records_folder()), 1u);
    const fs::path moved = runtime.path() / "moved";
    if (c.moved_away) {
      fs::remove_all(moved);
      fs::rename(records_folder(), moved);
    }
    take_records_folder_away(c.made_again);
    backend.set_jobs(json::array({text_job(82, "Table 9")}));
    auto waited = poll();
    auto printed = poll();
    auto again = poll();
    channels.stop();
    ASSERT_TRUE(waited && printed && again);
    EXPECT_EQ((*waited)["processed_jobs"][0], waits_for_records(82)) << waited->dump();
    EXPECT_EQ((*printed)["successful_jobs"], 1) << printed->dump();
    const auto prints = printed_at_by_job(backend);
    ASSERT_TRUE(prints.contains(82));
    EXPECT_EQ((*again)["processed_jobs"][0], already_printed(82, "Kitchen Printer", prints.at(82).front()));
    EXPECT_EQ(host->copies().size(), 2u);
    // Job 81's print, waiting for its report, is in the folder again beside job 82's.
    EXPECT_EQ(testing::job_record_files(records_folder()), 2u);
    EXPECT_EQ(mode_of(records_folder()), fs::perms::owner_all);
    const auto told = lines_starting(channels, kKeptAlone);
    ASSERT_EQ(told.size(), 1u) << channels.out();
    EXPECT_NE(told[0].find(records_folder().string() + ": "), std::string::npos) << told[0];
    EXPECT_EQ(lines_starting(channels, kSharedAgain),
              std::vector<std::string>{kSharedAgain + records_folder().string()});
  }
}

// A folder that cannot be chosen again (replaced by a link, and the temporary folder's too): the
// agent prints alone, says so once however many polls try again, and shares again once it can.
TEST_F(JobRecordsAtTheLimit, FolderThatStaysUnusableIsTriedAgainAtLaterPollsAndToldOnce) {
  testing::ScopedFolderVariable tmp("TMPDIR", "qp-tmp");
  const fs::path elsewhere = runtime.path() / "elsewhere";
  const fs::path temporary = tmp.path() / ("quorlemint-printer-" + std::to_string(::geteuid()));
  Channels channels;
  ASSERT_NO_FATAL_FAILURE(print_awaiting_report(text_job(81, "Table 8")));
  take_records_folder_away(false);
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  fs::create_directory_symlink(elsewhere, records_folder());
  fs::create_directory_symlink(elsewhere, temporary);
  std::vector<json> answers;
  for (int id : {82, 83, 84, 85}) {
    backend.set_jobs(json::array({text_job(81, "Table 8"), text_job(id, "Table " + std::to_string(id))}));
    auto answer = poll();
    ASSERT_TRUE(answer) << answer.error();
    answers.push_back(*answer);
  }
  fs::remove(records_folder());
  fs::remove(temporary);
  backend.set_jobs(json::array({text_job(81, "Table 8"), text_job(86, "Table 86")}));
  auto shared = poll();
  channels.stop();
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(result_for(answers[0], 82), waits_for_records(82)) << answers[0].dump();
  for (std::size_t i = 1; i < answers.size(); ++i)
    EXPECT_EQ(answers[i]["successful_jobs"], 1) << answers[i].dump();
  EXPECT_EQ((*shared)["successful_jobs"], 1) << shared->dump();
  EXPECT_EQ(host->copies().size(), 5u) << "job 81 printed again, or a job did not print";
  const auto prints = printed_at_by_job(backend);
  ASSERT_TRUE(prints.contains(81));
  EXPECT_EQ(prints.at(81), std::vector<std::string>(6, prints.at(81).front()));
  EXPECT_EQ(lines_starting(channels, kKeptAlone).size(), 1u) << channels.out();
  EXPECT_EQ(lines_starting(channels, "⚠️ Job records still kept by this agent alone (").size(), 1u)
      << channels.out();
  EXPECT_EQ(lines_starting(channels, kSharedAgain).size(), 1u) << channels.out();
  // Every print that waits for its report is in the folder again: 81, and 83 to 86.
  EXPECT_EQ(testing::job_record_files(records_folder()), 5u);
}

// While the folder is chosen again and this agent's records go back into it, a poll of this agent
// records a print, or the folder goes again: the print is in the folder all the same, and the print
// that waited for its report is not printed again.
TEST_F(JobRecordsAtTheLimit, RecordsKeptWhileTheFolderIsChosenAgainAreNotLost) {
  struct Case {
    std::string name;
    bool removed_again;  // else a print is recorded
  };
  for (const Case& c :
       std::vector<Case>{{"a print recorded meanwhile", false}, {"the folder removed again", true}}) {
    SCOPED_TRACE(c.name);
    Channels channels;
    ASSERT_NO_FATAL_FAILURE(print_awaiting_report(text_job(81, "Table 81")));
    take_records_folder_away(false);
    backend.set_jobs(json::array({text_job(81, "Table 81")}));
    ASSERT_TRUE(poll());  // gives the folder up
    // Another poll of this agent, which held job 90 before the give-up, prints it now.
    const JobKey job_90{backend_base_url(backend.url()), "shop-key", "90"};
    const int other_poll = 0;
    ASSERT_TRUE(JobLedger::instance().claim(job_90, &other_poll));
    bool seam_ran = false;
    JobLedger::set_put_back_seam([&] {
      if (std::exchange(seam_ran, true)) return;
      if (c.removed_again)
        take_records_folder_away(false);
      else
        JobLedger::instance().record_printed(job_90, "print of 90", {"Kitchen Printer", "at nine"});
    });
    auto chosen = poll();
    JobLedger::set_put_back_seam(nullptr);
    JobLedger::instance().release(job_90, &other_poll);
    auto after = poll();
    auto last = poll();
    channels.stop();
    EXPECT_TRUE(seam_ran);
    ASSERT_TRUE(chosen && after && last);
    const auto prints = printed_at_by_job(backend);
    for (const json* answer : {&*chosen, &*after, &*last})
      EXPECT_EQ(result_for(*answer, 81), already_printed(81, "Kitchen Printer", prints.at(81).front()));
    EXPECT_EQ(host->copies().size(), 1u) << "job 81 printed a second time";
    const auto record =
        parse_job_record(testing::read_file(records_folder() / JobRecordsFolder::file_name(job_90)));
    if (c.removed_again) {
      EXPECT_EQ(lines_starting(channels, kKeptAlone).size(), 2u) << channels.out();
    } else {
      ASSERT_TRUE(record && record->unacknowledged) << "job 90's print is not in the folder";
      EXPECT_EQ(record->unacknowledged->printed_at, "at nine");
      EXPECT_EQ(lines_starting(channels, kKeptAlone).size(), 1u) << channels.out();
    }
    EXPECT_EQ(lines_starting(channels, kSharedAgain).size(), c.removed_again ? 2u : 1u) << channels.out();
  }
}

// Files of the folder deleted while the folder stays (a user tidying up): the prints that wait for
// their report are this agent's own, so they get their report again and do not print, and their
// records are written back for the other agents.
TEST_F(JobRecordsAtTheLimit, DeletedRecordFilesLeaveThisAgentsOwnWaitingPrintsKnown) {
  struct Case {
    std::string name;
    std::function<bool(const fs::path&)> deleted;
  };
  const std::vector<Case> cases = {
      {"the records", [](const fs::path& file) { return file.extension() == ".job"; }},
      {"every file", [](const fs::path&) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobLedger::instance().clear();
    host->reset_records();
    backend.clear_requests();
    backend.set_reports(FakeReply::with(500));
    backend.set_jobs(json::array({text_job(81, "Table 81"), text_job(83, "Table 83")}));
    auto printed = poll();
    ASSERT_TRUE(printed) << printed.error();
    ASSERT_EQ((*printed)["successful_jobs"], 2) << printed->dump();
    for (const auto& entry : fs::directory_iterator(records_folder()))
      if (c.deleted(entry.path())) fs::remove(entry.path());
    ASSERT_EQ(testing::job_record_files(records_folder()), 0u);

    Channels channels;
    backend.set_jobs(
        json::array({text_job(81, "Table 81"), text_job(83, "Table 83"), text_job(84, "Table 84")}));
    auto again = poll();
    channels.stop();
    ASSERT_TRUE(again) << again.error();
    const auto prints = printed_at_by_job(backend);
    EXPECT_EQ(result_for(*again, 81), already_printed(81, "Kitchen Printer", prints.at(81).front()));
    EXPECT_EQ(result_for(*again, 83), already_printed(83, "Kitchen Printer", prints.at(83).front()));
    EXPECT_EQ((*again)["successful_jobs"], 1) << again->dump();
    EXPECT_EQ(host->copies().size(), 3u) << "a print waiting for its report printed again";
    EXPECT_EQ(testing::job_record_files(records_folder()), 3u);
    EXPECT_TRUE(lines_starting(channels, kKeptAlone).empty()) << channels.out();
  }
}

// A folder of this user's opened to others to read (chmod 755), before the agent starts or while it
// runs: made private again and told once; the sharing goes on.
TEST_F(JobRecordsAtTheLimit, FolderOpenedToOthersInPlaceIsMadePrivateAgainAndStaysShared) {
  for (bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "before the first choice" : "while running");
    JobLedger::instance().clear();
    host->reset_records();
    backend.clear_requests();
    backend.set_reports(FakeReply::with(500));
    for (const fs::path& level : {records_folder().parent_path(), records_folder()}) {
      fs::create_directories(level);
      fs::permissions(level, fs::perms::owner_all);
    }
    Channels channels;
    if (at_start)
      fs::permissions(records_folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    backend.set_jobs(json::array({text_job(91, "Table 91")}));
    auto printed = poll();
    if (!at_start) ::chmod(records_folder().c_str(), 0755);
    auto again = poll();
    auto third = poll();
    channels.stop();
    ASSERT_TRUE(printed && again && third);
    EXPECT_EQ((*printed)["successful_jobs"], 1) << printed->dump();
    EXPECT_EQ((*third)["processed_jobs"][0]["already_printed"], true) << third->dump();
    EXPECT_EQ(host->copies().size(), 1u);
    EXPECT_EQ(mode_of(records_folder()), fs::perms::owner_all);
    EXPECT_EQ(lines_starting(channels, "⚠️ Job records folder "),
              std::vector<std::string>{"⚠️ Job records folder " + records_folder().string() +
                                       ": open to other users (mode 755) made private again"});
    EXPECT_TRUE(lines_starting(channels, kKeptAlone).empty()) << channels.out();
    EXPECT_EQ(testing::job_record_files(records_folder()), 1u);
  }
}

// Clears the seams of the holds for the guard's lifetime's end; set and cleared while no poll runs.
struct ScopedHoldSeams {
  ~ScopedHoldSeams() {
    JobRecordsFolder::set_lock_seam(nullptr);
    JobLedger::set_held_seam(nullptr);
  }
};

// A job's hold, as a poll takes and leaves it.
void hold_once(const JobKey& job) {
  const int poll = 0;
  ASSERT_TRUE(JobLedger::instance().claim(job, &poll));
  (void)JobLedger::instance().hold(job, &poll);
  JobLedger::instance().release(job, &poll);
}

// The sharing ends while a print waits for its report; however the give-up meets that job's hold,
// the job handed out again gets its report again and does not print.
TEST_F(JobRecordsAtTheLimit, FolderGivenUpLeavesTheWaitingPrintsItHeldKnown) {
  struct Case {
    std::string name;
    std::vector<int> handed_out;  // after the folder is taken away
    bool made_again;              // by someone else, empty
    bool in_the_hold;  // taken away, and given up by another job, while job 81's hold reads its file
    // Printed by another agent, whose record appears only as this agent's hold takes the file.
    bool printed_elsewhere;
  };
  const std::vector<Case> cases = {
      {"given up by an earlier job's hold", {82, 81}, false, false, false},
      {"given up by its own hold", {81}, false, false, false},
      {"made again, given up by its own hold", {81}, true, false, false},
      {"given up between its hold's lock and its commit", {81}, false, true, false},
      {"printed elsewhere, given up between the hold's lock and its commit", {81}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channels channels;
    ASSERT_NO_FATAL_FAILURE(print_awaiting_report(text_job(81, "Table 81")));
    const JobKey job_81{backend_base_url(backend.url()), "shop-key", "81"};
    const fs::path record = records_folder() / JobRecordsFolder::file_name(job_81);
    const fs::path aside = runtime.path() / "aside";
    if (c.printed_elsewhere) {
      fs::rename(record, aside);
      JobLedger::instance().clear();  // this agent knows nothing of the print
    }
    ScopedHoldSeams seams;
    JobRecordsFolder::set_lock_seam([&](const std::string& name) {
      if (name == record.filename() && fs::exists(aside)) fs::rename(aside, record);
    });
    bool seam_ran = false;
    JobLedger::set_held_seam([&](const JobKey& job) {
      if (!c.in_the_hold || job != job_81 || seam_ran) return;
      seam_ran = true;
      take_records_folder_away(c.made_again);
      hold_once({job.base_url, job.key, "99"});
    });
    if (!c.in_the_hold) take_records_folder_away(c.made_again);
    json jobs = json::array();
    for (int id : c.handed_out) jobs.push_back(text_job(id, "Table " + std::to_string(id)));
    backend.set_jobs(jobs);
    auto again = poll();
    channels.stop();
    EXPECT_EQ(seam_ran, c.in_the_hold);
    ASSERT_TRUE(again) << again.error();
    const auto prints = printed_at_by_job(backend);
    ASSERT_TRUE(prints.contains(81));
    const std::string printed_at = prints.at(81).front();
    EXPECT_EQ((*again)["processed_jobs"][c.handed_out.size() - 1],
              already_printed(81, "Kitchen Printer", printed_at));
    EXPECT_EQ(prints.at(81), (std::vector<std::string>{printed_at, printed_at}));
    if (c.handed_out.size() > 1) {
      EXPECT_EQ(result_for(*again, 82), waits_for_records(82));
    }
    EXPECT_EQ(host->copies().size(), 1u) << "job 81 printed a second time";
    std::vector<std::string> told;
    for (const auto& line : channels.logs())
      if (line.starts_with(kKeptAlone)) told.push_back(line);
    ASSERT_EQ(told.size(), 1u) << channels.out();
    EXPECT_NE(told[0].find(records_folder().string() + ": "), std::string::npos) << told[0];
    EXPECT_TRUE(told[0].ends_with(
        "): its prints still waiting for their report are reported again, not printed; the folder is "
        "chosen again in a few seconds, and jobs this agent does not know wait until then"))
        << told[0];
  }
}

// This agent's acknowledgements guard the pulls answered before them also once the folder is given
// up: a poll whose pull the back end answered while the job was pending does not print it again.
TEST_F(JobRecordsAtTheLimit, FolderGivenUpLeavesThisAgentsAcknowledgementsGuardingPullsUnderWay) {
  options.pull_timeout = 20s;  // the held answer waits for a whole poll
  testing::FakeJobQueue pending(backend, json::array({text_job(8, "Table 8")}));
  pending.hold_next_pull();
  auto late = platform::spawn_task([&] { return poll(); });
  ASSERT_TRUE(pending.wait_pull_held());
  auto prompt = poll();
  ASSERT_TRUE(prompt) << prompt.error();
  ASSERT_TRUE(pending.all_done());
  take_records_folder_away(false);
  pending.release_held_pull();
  auto late_answer = late.get();
  ASSERT_TRUE(late_answer) << late_answer.error();
  EXPECT_EQ(host->copies().size(), 1u) << "job 8 printed a second time";
  EXPECT_EQ(
      (*late_answer)["processed_jobs"][0],
      json(
          {{"job_id", 8}, {"reason", "Job 8 was already printed and reported done"}, {"status", "skipped"}}));
}

// Clearing the ledger while a poll holds a job fails plainly and leaves the job's file held; given
// time, it waits for the claim to go.
TEST_F(JobRecordsAtTheLimit, ClearingWhileAJobIsHeldFailsAndLeavesItsFileHeld) {
  const JobKey job{backend_base_url(backend.url()), "shop-key", "7"};
  const int poll = 0;
  ASSERT_TRUE(JobLedger::instance().claim(job, &poll));
  struct Released {  // so that no later test meets the claim
    const JobKey& job;
    const int* poll;
    ~Released() { JobLedger::instance().release(job, poll); }
  } released{job, &poll};
  ASSERT_EQ(JobLedger::instance().hold(job, &poll), true);
  EXPECT_THROW(JobLedger::instance().clear(0ms), std::logic_error);
  auto other = JobRecordsFolder::open(records_folder());
  ASSERT_TRUE(other) << other.error();
  auto locked = (*other)->lock(job);
  ASSERT_TRUE(locked) << locked.error().described();
  EXPECT_FALSE(*locked) << "the held file was let go under its holder";

  auto cleared = std::async(std::launch::async, [] { JobLedger::instance().clear(); });
  EXPECT_EQ(cleared.wait_for(100ms), std::future_status::timeout) << "cleared while the job was claimed";
  JobLedger::instance().release(job, &poll);
  cleared.get();
}

}  // namespace
}  // namespace qp
