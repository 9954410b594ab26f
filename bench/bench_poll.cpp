// One poll of 200 twenty-line text receipts for two printers against the loopback back end: the
// agent's own cost (fake printer host) split by phase, the same with the job records folder at its
// limit (acknowledged records alone, and nearly all waiting for their report), the poll that chooses
// a removed folder again, and the same poll through real CUPS. Each keeps its job records in a folder of its
// own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>

#include "jobs/job_ledger.hpp"
#include "jobs/job_service.hpp"
#include "jobs/jobs_fixture.hpp"
#include "platform/printer_host.hpp"
#include "support/cups_server.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_printer_host.hpp"

namespace qp {
namespace {

using nlohmann::json;

constexpr int kJobs = 200;
constexpr double kPaperSecondsPerReceipt = 80.0 / 250.0;  // a 20-line receipt is about 80 mm at 250 mm/s

std::string receipt(int n) {
  std::ostringstream out;
  out << "ORDER #" << n << "\n";
  for (int line = 1; line < 20; ++line)
    out << line << "x Item number " << line << "          " << line * 3 << ".50\n";
  return out.str();
}

enum class Shape { full, no_reports, checks_only, pull_only };

json jobs_for(Shape shape, int first_id = 1) {
  json jobs = json::array();
  for (int i = 0; i < kJobs; ++i) {
    json job = {{"printer", {{"name", i % 2 ? "Bar" : "Kitchen"}}}};
    if (shape != Shape::no_reports) job["id"] = first_id + i;
    if (shape != Shape::pull_only) job["payload"] = {{"text", receipt(i)}};
    if (shape == Shape::checks_only) job["printer"]["name"] = "Gone";
    jobs.push_back(job);
  }
  return jobs;
}

// Keeps the poll's standard-output lines out of the way while it is timed.
struct QuietStdout {
  QuietStdout() : saved(std::cout.rdbuf(sink.rdbuf())) {}
  ~QuietStdout() { std::cout.rdbuf(saved); }
  std::ostringstream sink;
  std::streambuf* saved;
};

// Job records in a runtime folder of the benchmark's own, never the user's.
struct PrivateJobRecords {
  PrivateJobRecords() { JobLedger::instance().clear(); }
  ~PrivateJobRecords() { JobLedger::instance().clear(); }
  std::size_t files() const {
    return testing::job_record_files(runtime.path() / "quorlemint-printer" / "jobs");
  }
  testing::ScopedRuntimeFolder runtime;
};

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void set_counters(benchmark::State& state, std::chrono::duration<double> polling) {
  const double jobs = static_cast<double>(kJobs) * static_cast<double>(state.iterations());
  const double seconds_per_job = polling.count() / jobs;
  state.counters["us_per_job"] = seconds_per_job * 1e6;
  state.counters["agent_to_paper"] = seconds_per_job / kPaperSecondsPerReceipt;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

void run_polls(benchmark::State& state, testing::FakeBackend& backend,
               const std::function<void()>& after_poll) {
  std::chrono::duration<double> polling{0};
  for (auto _ : state) {
    std::expected<json, std::string> answer;
    const auto started = std::chrono::steady_clock::now();
    {
      QuietStdout quiet;
      answer = poll_print_jobs(backend.url(), "bench-key");
    }
    polling += std::chrono::steady_clock::now() - started;
    state.PauseTiming();
    if (!answer) state.SkipWithError(answer.error().c_str());
    backend.clear_requests();
    if (after_poll) after_poll();
    state.ResumeTiming();
    if (!answer) break;
  }
  set_counters(state, polling);
}

const json kMappings = {{"Kitchen", "Kitchen_Bench"}, {"Bar", "Bar_Bench"}, {"Gone", "Gone_Bench"}};

void BM_PollFakeHost(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  testing::ScopedFakeHost host({{"Kitchen_Bench"}, {"Bar_Bench"}});
  testing::ScopedConfigHome home;
  home.write(json({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", kMappings}}).dump());
  PrivateJobRecords records;
  testing::FakeBackend backend;
  backend.set_jobs(jobs_for(shape));
  run_polls(state, backend, [&] { host->reset_records(); });
}
BENCHMARK(BM_PollFakeHost)
    ->ArgName("shape")
    ->Arg(static_cast<int>(Shape::full))
    ->Arg(static_cast<int>(Shape::no_reports))
    ->Arg(static_cast<int>(Shape::checks_only))
    ->Arg(static_cast<int>(Shape::pull_only))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Polls `count` new jobs (from `next_id` on) in pulls of at most kJobs, untimed, every done report
// answered `report_status`: records of one kind, as a shop's earlier hours left them.
bool fill_records(benchmark::State& state, testing::FakeBackend& backend, int& next_id, std::size_t count,
                  int report_status) {
  backend.set_reports(testing::FakeReply::with(report_status));
  for (std::size_t filled = 0; filled < count;) {
    const int jobs = static_cast<int>(std::min<std::size_t>(kJobs, count - filled));
    json pulled = jobs_for(Shape::full, next_id);
    pulled.erase(pulled.begin() + jobs, pulled.end());
    backend.set_jobs(pulled);
    next_id += jobs;
    filled += static_cast<std::size_t>(jobs);
    QuietStdout quiet;
    if (auto answer = poll_print_jobs(backend.url(), "bench-key"); !answer) {
      state.SkipWithError(answer.error().c_str());
      return false;
    }
  }
  backend.set_reports(testing::FakeReply::with(200));
  return true;
}

// The full shape with new ids in every poll, each adding its records to a folder that holds
// `waiting` records whose reports were refused (never handed out again) and acknowledged ones up
// to the limit, from the first timed poll on: what a shop pays once it has printed its first
// thousand tickets, and once one printer's reports were refused through a busy day.
void poll_into_full_folder(benchmark::State& state, std::size_t waiting) {
  testing::ScopedFakeHost host({{"Kitchen_Bench"}, {"Bar_Bench"}});
  testing::ScopedConfigHome home;
  home.write(json({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", kMappings}}).dump());
  PrivateJobRecords records;
  testing::FakeBackend backend;
  int next_id = 1;
  if (!fill_records(state, backend, next_id, waiting, 500) ||
      !fill_records(state, backend, next_id, REMEMBERED_JOBS_LIMIT - waiting, 200))
    return;
  auto next_jobs = [&] {
    backend.set_jobs(jobs_for(Shape::full, next_id));
    next_id += kJobs;
  };
  host->reset_records();
  backend.clear_requests();
  next_jobs();
  run_polls(state, backend, [&] {
    host->reset_records();
    next_jobs();
  });
  state.counters["record_files"] = static_cast<double>(records.files());
}

void BM_PollRecordsFolderFull(benchmark::State& state) { poll_into_full_folder(state, 0); }
BENCHMARK(BM_PollRecordsFolderFull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PollRecordsFolderFullOfWaiting(benchmark::State& state) {
  poll_into_full_folder(state, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_PollRecordsFolderFullOfWaiting)
    ->ArgName("waiting")
    ->Arg(950)
    ->Arg(static_cast<int>(REMEMBERED_JOBS_LIMIT))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The records folder removed by someone while the agent holds a full one of each kind: the poll
// that chooses the folder again puts back a thousand waiting and a thousand acknowledged records
// before it prints its 200 jobs. Each round removes the folder and lets a poll give it up, untimed.
void BM_PollThatChoosesTheRecordsFolderAgain(benchmark::State& state) {
  testing::ScopedFakeHost host({{"Kitchen_Bench"}, {"Bar_Bench"}});
  testing::ScopedConfigHome home;
  home.write(json({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", kMappings}}).dump());
  PrivateJobRecords records;
  JobLedger::set_choose_again_after(std::chrono::milliseconds(0));
  testing::FakeBackend backend;
  int next_id = 1;
  if (!fill_records(state, backend, next_id, REMEMBERED_JOBS_LIMIT, 500) ||
      !fill_records(state, backend, next_id, REMEMBERED_JOBS_LIMIT, 200))
    return;
  const auto folder = records.runtime.path() / "quorlemint-printer" / "jobs";
  auto give_up = [&] {
    std::filesystem::remove_all(folder);
    backend.set_jobs(json::array());
    QuietStdout quiet;
    (void)poll_print_jobs(backend.url(), "bench-key");  // gives it up at its start
    backend.set_jobs(jobs_for(Shape::full, next_id));
    next_id += kJobs;
    host->reset_records();
  };
  give_up();
  backend.clear_requests();
  run_polls(state, backend, give_up);
  JobLedger::set_choose_again_after(JOB_RECORDS_CHOOSE_AGAIN_AFTER);
}
BENCHMARK(BM_PollThatChoosesTheRecordsFolderAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PollCups(benchmark::State& state) {
  auto& server = testing::CupsServer::instance();
  if (!server.available()) {
    state.SkipWithError(("no CUPS scheduler: " + server.failure()).c_str());
    for (auto _ : state) {
    }
    return;
  }
  auto previous = platform::printer_host();
  platform::set_printer_host(platform::make_cups_printer_host());
  auto& kitchen = server.add_queue("Kitchen_Bench");
  auto& bar = server.add_queue("Bar_Bench");
  PrivateJobRecords records;
  testing::ScopedConfigHome home;
  home.write(json({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", kMappings}}).dump());
  testing::FakeBackend backend;
  backend.set_jobs(jobs_for(Shape::full));
  std::size_t polls = 0;
  run_polls(state, backend, [&] {
    // Let the scheduler drain before the next poll, untimed: the paper is not the agent's cost.
    ++polls;
    kitchen.wait_for_jobs(polls * kJobs / 2, std::chrono::seconds(120));
    bar.wait_for_jobs(polls * kJobs / 2, std::chrono::seconds(120));
  });
  platform::set_printer_host(previous);
}
BENCHMARK(BM_PollCups)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qp

BENCHMARK_MAIN();
