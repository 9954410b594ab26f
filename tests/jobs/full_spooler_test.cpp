// A backlog larger than the spooler holds: a real CUPS scheduler that takes at most five active
// jobs, a "printer" that takes none until the test lets it, and a back end that hands a job out
// again until a terminal report lands. Every ticket waits for room and prints once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "jobs/job_ledger.hpp"
#include "jobs/job_record.hpp"
#include "jobs/job_service.hpp"
#include "jobs_fixture.hpp"
#include "platform/printer_host.hpp"
#include "printing/share_printing.hpp"
#include "support/agent_child.hpp"
#include "support/cups_server.hpp"
#include "support/fake_backend.hpp"
#include "support/read_file.hpp"

namespace qp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kTickets = 40;
constexpr std::string_view kWaitLine = "for a later hand-out: the print queue of";

std::string ticket(int id) { return "Order " + std::to_string(id) + "\n1x Soup\n"; }

// One agent's polling, one poll after another until `stop_file` exists, through the scheduler at
// `socket`: what the polls answered, and the most wait lines one poll logged.
json poll_until_stopped(const json& args) {
  platform::set_printer_host(platform::make_cups_printer_host({args["socket"].get<std::string>()}));
  PollOptions options;
  options.report_timeout = 10s;
  const fs::path stop_file = args["stop_file"].get<std::string>();
  const std::string waits =
      "Waiting: the print queue of '" + args["printer"].get<std::string>() +
      "' is full (The CUPS scheduler at " + args["socket"].get<std::string>() +
      " refused the print job: Too many active jobs.); the job prints when handed out again";
  std::size_t polls = 0, waiting = 0, failed = 0, most_wait_lines = 0;
  json rejections = json::array();
  const auto give_up = std::chrono::steady_clock::now() + 120s;  // only keeps a fault from looping for ever
  while (!fs::exists(stop_file) && std::chrono::steady_clock::now() < give_up) {
    ++polls;
    log_buffer_testing::clear();
    auto answer = poll_print_jobs(args["url"], "shop-key", options);
    if (!answer) {
      rejections.push_back(answer.error());
    } else if (auto results = answer->find("processed_jobs"); results != answer->end()) {
      for (const auto& result : *results) {
        waiting += result.value("reason", "") == waits;
        failed += result.value("status", "") == "failed";
      }
    }
    std::size_t lines = 0;
    for (const auto& line : get_latest_logs())
      lines += line.get<std::string>().find(kWaitLine) != std::string::npos;
    most_wait_lines = std::max(most_wait_lines, lines);
    std::this_thread::sleep_for(20ms);
  }
  return {{"polls", polls},
          {"waiting", waiting},
          {"failed", failed},
          {"most_wait_lines", most_wait_lines},
          {"rejections", rejections}};
}

const bool registered = testing::register_child_work("poll a full spooler until stopped", poll_until_stopped);

class FullSpoolerBacklog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scheduler_ = std::make_unique<testing::CupsServer>("MaxJobs 5\n"); }
  static void TearDownTestSuite() { scheduler_.reset(); }

  void SetUp() override {
    if (!scheduler_->available()) GTEST_SKIP() << "no CUPS scheduler: " << scheduler_->failure();
    JobLedger::instance().clear();
  }
  void TearDown() override { platform::set_printer_host(previous_host_); }

  // The backlog handed out to `agents` agents at once (the first in this process, the others
  // started by exec) while the printer takes no job, then the printer let go.
  void print_backlog(int agents) {
    auto& printer = scheduler_->add_queue("Full_" + std::to_string(agents));
    printer.hold_jobs();
    home_.write(
        json({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"Kitchen", printer.name()}}}}).dump());
    json jobs = json::array();
    for (int id = 1; id <= kTickets; ++id)
      jobs.push_back({{"id", id}, {"payload", {{"text", ticket(id)}}}, {"printer", {{"name", "Kitchen"}}}});
    testing::FakeJobQueue queue(backend_, jobs);
    const json args = {{"url", backend_.url()},
                       {"socket", scheduler_->socket()},
                       {"printer", printer.name()},
                       {"stop_file", (runtime_.path() / ("stop" + std::to_string(agents))).string()}};

    std::vector<std::unique_ptr<testing::AgentChild>> others;
    for (int i = 1; i < agents; ++i) {
      others.push_back(std::make_unique<testing::AgentChild>("poll a full spooler until stopped", args));
      ASSERT_TRUE(others.back()->started());
    }
    std::vector<json> found;
    {
      testing::Channels quiet;
      auto here = std::async(std::launch::async, [&] { return poll_until_stopped(args); });
      // The scheduler fills, and polls meet it full, before the printer takes the first job.
      auto wait_for = [](const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return done();
      };
      const bool filled =
          wait_for([&] { return queue.done_reports().size() + queue.failed_reports().size() >= 5; }, 60s);
      const std::size_t pulls = queue.pulls();
      wait_for([&] { return queue.pulls() >= pulls + 3 * agents; }, 30s);
      printer.take_jobs();
      wait_for([&] { return queue.all_done(); }, 120s);
      std::ofstream(args["stop_file"].get<std::string>()) << "stop";
      found.push_back(here.get());
      for (auto& other : others) found.push_back(other->findings());
      quiet.stop();
      ASSERT_TRUE(filled) << "the spooler never filled";
    }
    ASSERT_TRUE(queue.all_done());

    std::size_t waiting = 0;
    for (const json& agent : found) {
      ASSERT_TRUE(agent.is_object()) << "an agent died";
      EXPECT_EQ(agent["failed"], 0) << agent;
      EXPECT_LE(agent["most_wait_lines"], 1) << agent;
      EXPECT_EQ(agent["rejections"], json::array()) << agent;
      waiting += agent["waiting"].get<std::size_t>();
    }
    EXPECT_GT(waiting, 0u) << "no job waited for room";
    EXPECT_EQ(queue.failed_reports().size(), 0u);

    // Each ticket reached the printer once, and was reported done once.
    ASSERT_TRUE(printer.wait_for_jobs(kTickets, 60s));
    const std::vector<std::string> received = printer.jobs();
    for (int id = 1; id <= kTickets; ++id) {
      const Bytes frame = build_text_frame(ticket(id));
      EXPECT_EQ(std::count(received.begin(), received.end(), std::string(frame.begin(), frame.end())), 1)
          << id;
    }
    EXPECT_EQ(received.size(), static_cast<std::size_t>(kTickets));
    const auto done = queue.done_reports();
    EXPECT_EQ(done.size(), static_cast<std::size_t>(kTickets));
    for (const auto& [id, reports] : done) EXPECT_EQ(reports.size(), 1u) << id;
    // A wait wrote no record: the folder holds each print's record, and nothing else.
    std::size_t records = 0;
    for (const auto& file : fs::directory_iterator(runtime_.path() / "quorlemint-printer" / "jobs"))
      if (file.path().extension() == ".job") {
        ++records;
        EXPECT_TRUE(parse_job_record(testing::read_file(file.path()))) << file.path();
      }
    EXPECT_EQ(records, static_cast<std::size_t>(kTickets));
  }

  static inline std::unique_ptr<testing::CupsServer> scheduler_;
  std::shared_ptr<platform::PrinterHost> previous_host_ = platform::printer_host();
  testing::ScopedRuntimeFolder runtime_;  // before the ledger is cleared: the ledger's shared folder
  testing::ScopedConfigHome home_;
  testing::FakeBackend backend_;
};

TEST_F(FullSpoolerBacklog, ThroughOneAgentEveryTicketWaitsForRoomAndPrintsOnce) { print_backlog(1); }

TEST_F(FullSpoolerBacklog, ThroughTwoAgentsEveryTicketWaitsForRoomAndPrintsOnce) { print_backlog(2); }

}  // namespace
}  // namespace qp
