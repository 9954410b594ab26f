// One poll end to end: the fake back end's jobs through a real CUPS scheduler to two raw printers.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <span>
#include <thread>

#include "jobs/job_ledger.hpp"
#include "jobs/job_service.hpp"
#include "jobs_fixture.hpp"
#include "platform/printer_host.hpp"
#include "platform/process.hpp"
#include "platform/task_runtime.hpp"
#include "printing/image_decode.hpp"
#include "printing/image_printing.hpp"
#include "printing/share_printing.hpp"
#include "support/cups_server.hpp"
#include "support/fake_backend.hpp"

namespace qp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CupsServer;
using testing::FakeReply;

// Copies the byte vector into a std::string, because the raw queues hand back what they received
// as strings and the expected frames must compare with them directly.
std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Builds the exact bytes expected on the printer for an image job by decoding the picture as RGB,
// turning it into a bitmap and rendering it with bitmap_to_escpos. The comparison below therefore
// checks that the bytes arrive unchanged through the scheduler, not how an image is rendered. A
// decode failure is reported through EXPECT_TRUE with the decoder's error text.
std::string image_stream_of(const std::string& picture) {
  auto image = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()),
                            PixelLayout::rgb);
  EXPECT_TRUE(image) << image.error();
  return as_string(bitmap_to_escpos(image_to_bitmap(*image)));
}

// Skips when no CUPS scheduler can be reached, so the test needs no scheduler on machines without
// one; otherwise every job must print on the queue its mapping names and be reported done under
// its own id.
TEST(JobServiceThroughCups, EveryJobReachesItsPrinterByteForByteAndIsReportedDone) {
  auto& server = CupsServer::instance();
  if (!server.available()) GTEST_SKIP() << "no CUPS scheduler: " << server.failure();
  // Installs the CUPS-backed printer host before the poll, since poll_print_jobs reaches printers
  // through whichever host is set here.
  platform::set_printer_host(platform::make_cups_printer_host());
  testing::ScopedRuntimeFolder runtime;
  // The ledger is shared by the whole process, so it is cleared after the runtime folder is
  // scoped; otherwise records left by earlier tests could make these ids look already printed.
  JobLedger::instance().clear();
  // Two raw queues receive the jobs. The settings map Kitchen by a plain string and Bar by an
  // object with printerName, so both mapping forms are used in one poll.
  auto& kitchen = server.add_queue("Poll_Kitchen");
  auto& bar = server.add_queue("Poll_Bar");

  testing::ScopedConfigHome home;
  home.write(
      json({{"domainUrl", "x"},
            {"key", "k"},
            {"printerMappings", {{"Kitchen", "Poll_Kitchen"}, {"Bar", {{"printerName", "Poll_Bar"}}}}}})
          .dump());
  testing::FakeBackend backend;
  // The logo is a 24 by 5 picture of two diagonals and the stripes are 8 by 2 alternating columns.
  // Both are served by the back end as BMP, so image_path jobs are downloaded over HTTP before
  // they print.
  const std::string logo = testing::make_bmp(24, 5, [](int x, int y) { return x == y || x == 23 - y; });
  const std::string stripes = testing::make_bmp(8, 2, [](int x, int) { return x % 2 == 0; });
  backend.serve_file("/img/logo.bmp", logo, "image/bmp");
  backend.serve_file("/img/stripes.bmp", stripes, "image/bmp");
  // The jobs alternate printers and kinds. Kitchen gets 101 (text with a two-byte UTF-8
  // character), 104 (image) and 105 (text). Bar gets 102 (image) and 103 (text). Each queue is
  // expected to receive its jobs in pull order.
  const json jobs = json::array({
      {{"id", 101},
       {"payload", {{"text", "Table 4\n2x Soup \xC3\x84\n"}}},
       {"printer", {{"name", "Kitchen"}}}},
      {{"id", 102}, {"image_path", backend.url() + "/img/logo.bmp"}, {"printer", {{"name", "Bar"}}}},
      {{"id", 103}, {"payload", {{"text", "Bar tab 9: 3x Lemonade"}}}, {"printer", {{"name", "Bar"}}}},
      {{"id", 104}, {"image_path", backend.url() + "/img/stripes.bmp"}, {"printer", {{"name", "Kitchen"}}}},
      {{"id", 105}, {"payload", {{"text", "Table 7\n1x Pie\n"}}}, {"printer", {{"name", "Kitchen"}}}},
  });
  backend.set_jobs(jobs);

  // Polls with key "k", the same key the settings hold; the answer must count all five jobs as
  // successful.
  auto answer = poll_print_jobs(backend.url(), "k");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["successful_jobs"], 5) << answer->dump(2);

  // The expected queue contents are built from the same text and image steps in pull order, one
  // list per queue.
  const std::vector<std::string> kitchen_jobs = {as_string(build_text_frame("Table 4\n2x Soup \xC3\x84\n")),
                                                 image_stream_of(stripes),
                                                 as_string(build_text_frame("Table 7\n1x Pie\n"))};
  const std::vector<std::string> bar_jobs = {image_stream_of(logo),
                                             as_string(build_text_frame("Bar tab 9: 3x Lemonade"))};
  // CUPS hands jobs to the printers asynchronously, so each queue is first waited on until it
  // holds the expected number of jobs; only then are the contents compared.
  ASSERT_TRUE(kitchen.wait_for_jobs(kitchen_jobs.size()));
  ASSERT_TRUE(bar.wait_for_jobs(bar_jobs.size()));
  EXPECT_EQ(kitchen.jobs(), kitchen_jobs);
  EXPECT_EQ(bar.jobs(), bar_jobs);

  // One report is expected per job, and its path carries the id; the body must say done and name
  // the CUPS queue the job went to.
  auto reports = backend.reports();
  ASSERT_EQ(reports.size(), 5u);
  // Keyed by path, because the order in which reports for different printers arrive is not
  // asserted.
  std::map<std::string, std::string> printer_by_path;
  for (const auto& report : reports) {
    const json body = report.json_body();
    EXPECT_EQ(body["status"], "done") << report.body;
    printer_by_path[report.raw_path] = body["printer"];
  }
  EXPECT_EQ(printer_by_path, (std::map<std::string, std::string>{{"/api/print-jobs/101", "Poll_Kitchen"},
                                                                 {"/api/print-jobs/102", "Poll_Bar"},
                                                                 {"/api/print-jobs/103", "Poll_Bar"},
                                                                 {"/api/print-jobs/104", "Poll_Kitchen"},
                                                                 {"/api/print-jobs/105", "Poll_Kitchen"}}));
}

// True once the scheduler holds no job for the queue that it has not handed to the printer.
bool wait_until_delivered(const std::string& queue, std::chrono::seconds limit = 60s) {
  // Runs lpstat -o for the queue until it exits with 0 and prints nothing, meaning the scheduler
  // holds no job for it that is still undelivered. A run that fails or still lists jobs is retried
  // every 100 ms until the limit, 60 s by default, after which the result is false.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto pending = platform::run_process("lpstat", {"-o", queue});
    if (pending && pending->exit_code == 0 && pending->standard_output.empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The back end hands a job out again on every pull until its done report is acknowledged, as a
// real job queue does, and the polls overlap as the page's do.
TEST(JobServiceThroughCups, JobsWhoseDoneReportsGoUnansweredPrintOnceAndEndReportedDone) {
  // Each case scripts how the back end answers done reports before it finally returns 200, while
  // polls keep starting every 100 ms. Every ticket and drawer pulse must still reach the printer
  // exactly once.
  auto& server = CupsServer::instance();
  if (!server.available()) GTEST_SKIP() << "no CUPS scheduler: " << server.failure();
  platform::set_printer_host(platform::make_cups_printer_host());
  // done_replies are the answers given, in order, to each job's done reports before the 200.
  // report_timeout is how long the agent waits for an answer. every_report_counted says whether
  // the number of reports per job is exact.
  struct Case {
    std::string name;
    std::vector<FakeReply> done_replies;  // then 200
    std::chrono::milliseconds report_timeout;
    bool every_report_counted;  // no answer came too late, so each report is one step of the script
  };
  // The late answers arrive well after the agent gave up on them.
  const std::vector<Case> cases = {
      {"500 twice, then 200", {FakeReply::with(500), FakeReply::with(500)}, 10s, true},
      {"not answered twice, then 200",
       {FakeReply::with(503).delayed(3s), FakeReply::with(503).delayed(3s)},
       400ms,
       false},
      {"recorded but answered too late", {FakeReply::with(200).delayed(3s)}, 400ms, false},
  };
  // Each case gets its own queue, named with its index, and its own runtime folder, settings and
  // back end, so records and received bytes from one case cannot reach another.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    testing::ScopedRuntimeFolder runtime;
    JobLedger::instance().clear();
    auto& queue = server.add_queue("Unacknowledged_" + std::to_string(i));
    testing::ScopedConfigHome home;
    // With openDrawerAfterPrint set, each printed ticket is followed by a drawer pulse on the same
    // queue, which the counts below check.
    home.write(json({{"domainUrl", "x"},
                     {"key", "k"},
                     {"printerMappings", {{"Kitchen", queue.name()}}},
                     {"openDrawerAfterPrint", true}})
                   .dump());
    testing::FakeBackend backend;
    json jobs = json::array();
    std::vector<std::string> tickets;
    // Six jobs, ids 1 to 6, each with the text "Order n" and one soup. Each job's expected frame
    // goes into tickets at index id - 1.
    for (int id = 1; id <= 6; ++id) {
      const std::string text = "Order " + std::to_string(id) + "\n1x Soup\n";
      jobs.push_back({{"id", id}, {"payload", {{"text", text}}}, {"printer", {{"name", "Kitchen"}}}});
      tickets.push_back(as_string(build_text_frame(text)));
    }
    // The job queue hands out every job not yet acknowledged on each pull and answers each job's
    // done reports from c.done_replies until the script runs out.
    testing::FakeJobQueue pending(backend, jobs, c.done_replies);
    PollOptions options;
    options.report_timeout = c.report_timeout;

    // Starts a new poll every 100 ms until the queue has every job acknowledged or 120 s pass, so
    // polls run side by side and several of them pull the same pending jobs.
    std::vector<std::future<std::expected<json, std::string>>> polls;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!pending.all_done() && std::chrono::steady_clock::now() < deadline) {
      polls.push_back(platform::spawn_task([&] { return poll_print_jobs(backend.url(), "k", options); }));
      std::this_thread::sleep_for(100ms);
    }
    // Every poll must succeed, including those that only met jobs already printed or being printed
    // by another poll.
    for (auto& poll : polls) {
      auto answer = poll.get();
      EXPECT_TRUE(answer) << answer.error();
    }
    ASSERT_TRUE(pending.all_done());
    // Waits until the scheduler has handed everything to the raw queue, so the counts below see
    // every delivery.
    ASSERT_TRUE(wait_until_delivered(queue.name()));

    // Each ticket and its drawer pulse reached the printer once.
    const std::vector<std::string> received = queue.jobs();
    for (std::size_t t = 0; t < tickets.size(); ++t)
      EXPECT_EQ(std::count(received.begin(), received.end(), tickets[t]), 1) << "order " << t + 1;
    // These are the drawer pulse bytes sent with these settings. Six tickets and six pulses make
    // twelve jobs in all, so no poll printed a ticket or pulse twice.
    const std::string kick("\x1B\x70\x00\x19\xFA", 5);
    EXPECT_EQ(std::count(received.begin(), received.end(), kick), 6);
    EXPECT_EQ(received.size(), 12u) << polls.size() << " polls";

    // Every report of a job tells of its one print.
    EXPECT_EQ(pending.done_reports().size(), tickets.size());
    for (const auto& [id, reports] : pending.done_reports()) {
      ASSERT_FALSE(reports.empty()) << id;
      EXPECT_EQ(reports.front()["printer"], queue.name()) << id;
      // Every report of a job must equal the first one, with the same printer and printed_at, so a
      // report sent again still describes the single print.
      for (const auto& report : reports) EXPECT_EQ(report, reports.front()) << id;
      // Only when every answer arrived in time is the count exact. For example, 500 twice and then
      // 200 gives 2 + 1 = 3 reports per job. A late answer can arrive after another poll has
      // already sent the report again.
      if (c.every_report_counted) {
        EXPECT_EQ(reports.size(), c.done_replies.size() + 1) << id;
      }
    }
  }
}

// The back end hands out a job again after its done report failed. Only the same back end, key,
// id and content make it the job that already printed; any other job prints and is reported with
// its own print. Every report fails, as a back end does for an id it does not know.
TEST(JobServiceThroughCups, JobHandedOutAgainIsTheSamePrintOnlyForTheSameKeyIdAndContent) {
  // Every report is answered 503, and reports to /null are answered 404, so no print is ever
  // acknowledged. Each case's pulls are then run in order, and the queue contents and report log
  // must match the case.
  auto& server = CupsServer::instance();
  if (!server.available()) GTEST_SKIP() << "no CUPS scheduler: " << server.failure();
  platform::set_printer_host(platform::make_cups_printer_host());
  // Builds one pulled job from an id, a text and the back-end printer name, which defaults to
  // Kitchen.
  auto job = [](const json& id, const std::string& text, const std::string& printer = "Kitchen") {
    return json{{"id", id}, {"payload", {{"text", text}}}, {"printer", {{"name", printer}}}};
  };
  struct Pull {
    json jobs;
    std::string key = "shop-1";
  };
  struct Printed {
    std::string queue;  // "kitchen" or "bar"
    std::string text;
  };
  struct Case {
    std::string name;
    std::vector<Pull> pulls;
    std::vector<Printed> printed;  // in print order
    std::string report_path;
    std::size_t resent;  // done reports that repeat an earlier one
  };
  // Null ids can never be told apart, so each such job prints. An id reused with other content,
  // another back-end printer or another key prints again. Only the same job under the same key
  // comes back as one resent report (resent is 1).
  const std::vector<Case> cases = {
      {"two null ids in one pull",
       {{json::array({job(nullptr, "Ticket A: 1x Soup"), job(nullptr, "Ticket B: 2x Tea")})}},
       {{"kitchen", "Ticket A: 1x Soup"}, {"kitchen", "Ticket B: 2x Tea"}},
       "/api/print-jobs/null",
       0},
      {"two null ids in two pulls",
       {{json::array({job(nullptr, "Ticket A: 1x Soup")})},
        {json::array({job(nullptr, "Ticket B: 2x Tea")})}},
       {{"kitchen", "Ticket A: 1x Soup"}, {"kitchen", "Ticket B: 2x Tea"}},
       "/api/print-jobs/null",
       0},
      {"the same null id twice in one pull",
       {{json::array({job(nullptr, "Ticket A: 1x Soup"), job(nullptr, "Ticket A: 1x Soup")})}},
       {{"kitchen", "Ticket A: 1x Soup"}, {"kitchen", "Ticket A: 1x Soup"}},
       "/api/print-jobs/null",
       0},
      {"a reused id with a new payload",
       {{json::array({job(7, "Table 1: soup")})}, {json::array({job(7, "Table 9: 2x burger")})}},
       {{"kitchen", "Table 1: soup"}, {"kitchen", "Table 9: 2x burger"}},
       "/api/print-jobs/7",
       0},
      {"a reused id for another back-end printer",
       {{json::array({job(7, "Table 1: soup")})}, {json::array({job(7, "Table 1: soup", "Bar")})}},
       {{"kitchen", "Table 1: soup"}, {"bar", "Table 1: soup"}},
       "/api/print-jobs/7",
       0},
      {"the same job for another shop's key",
       {{json::array({job(7, "Table 1: soup")})}, {json::array({job(7, "Table 1: soup")}), "shop-2"}},
       {{"kitchen", "Table 1: soup"}, {"kitchen", "Table 1: soup"}},
       "/api/print-jobs/7",
       0},
      {"the same job again",
       {{json::array({job(7, "Table 1: soup")})}, {json::array({job(7, "Table 1: soup")})}},
       {{"kitchen", "Table 1: soup"}},
       "/api/print-jobs/7",
       1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    testing::ScopedRuntimeFolder runtime;
    JobLedger::instance().clear();
    // Fresh queues per case, named by case index, keyed by the labels that Printed uses.
    std::map<std::string, testing::RawQueue*> queues = {
        {"kitchen", &server.add_queue("Again_Kitchen_" + std::to_string(i))},
        {"bar", &server.add_queue("Again_Bar_" + std::to_string(i))}};
    testing::ScopedConfigHome home;
    home.write(
        json({{"domainUrl", "x"},
              {"key", "shop-1"},
              {"printerMappings", {{"Kitchen", queues["kitchen"]->name()}, {"Bar", queues["bar"]->name()}}}})
            .dump());
    testing::FakeBackend backend;
    // The 404 route for /null is a narrower answer than the general 503; either way the report is
    // not acknowledged.
    backend.set_reports(FakeReply::with(503));
    backend.route("PATCH", "/api/print-jobs/null", FakeReply::with(404));

    std::vector<json> answers;
    // Each pull replaces the back end's job list and polls with its own key, and the answers are
    // kept for the totals below.
    for (const Pull& pull : c.pulls) {
      backend.set_jobs(pull.jobs);
      auto answer = poll_print_jobs(backend.url(), pull.key);
      ASSERT_TRUE(answer) << answer.error();
      answers.push_back(*answer);
    }
    // Both queues are waited on before their contents are read.
    for (const auto& [label, queue] : queues) ASSERT_TRUE(wait_until_delivered(queue->name())) << label;

    std::map<std::string, std::vector<std::string>> expected, received;
    for (const Printed& p : c.printed) expected[p.queue].push_back(as_string(build_text_frame(p.text)));
    // Only queues that received something enter received, matching expected, which holds only the
    // queues a case prints on.
    for (const auto& [label, queue] : queues)
      if (!queue->jobs().empty()) received[label] = queue->jobs();
    EXPECT_EQ(received, expected);

    // The back end's log: each print reported once with its own printer and time, and a repeated
    // report is word for word the first one.
    std::vector<json> reports;
    // Reports to the case's path in the order they arrived: first one per print, then the resends.
    for (const auto& report : backend.requests("PATCH", c.report_path)) reports.push_back(report.json_body());
    ASSERT_EQ(reports.size(), c.printed.size() + c.resent);
    for (std::size_t r = 0; r < c.printed.size(); ++r) {
      EXPECT_EQ(reports[r]["status"], "done");
      EXPECT_EQ(reports[r]["printer"], queues[c.printed[r].queue]->name()) << r;
      if (r > 0) {
        // Consecutive prints must carry different printed_at values, so each report carries its
        // own print's time rather than an earlier one.
        EXPECT_NE(reports[r]["printed_at"], reports[r - 1]["printed_at"]) << r;
      }
    }
    // Resent reports must equal the first report in every member.
    for (std::size_t r = c.printed.size(); r < reports.size(); ++r) EXPECT_EQ(reports[r], reports[0]) << r;

    // What the page is told: a print counts as one, a report sent again does not.
    std::int64_t successful = 0, skipped = 0;
    for (const json& answer : answers) {
      successful += answer["successful_jobs"].get<std::int64_t>();
      skipped += answer["skipped_jobs"].get<std::int64_t>();
    }
    EXPECT_EQ(successful, static_cast<std::int64_t>(c.printed.size()));
    EXPECT_EQ(skipped, static_cast<std::int64_t>(c.resent));
    // When a report was resent, the last pull's first result describes it as already printed, with
    // the printer and the printed_at of the first report.
    if (c.resent) {
      EXPECT_EQ(
          answers.back()["processed_jobs"][0],
          json({{"already_printed", true},
                {"job_id", 7},
                {"printer_name", queues["kitchen"]->name()},
                {"reason", "Job 7 already printed on " + queues["kitchen"]->name() + " at " +
                               reports[0]["printed_at"].get<std::string>() + "; done report sent again"},
                {"status", "skipped"}}));
    }
  }
}

}  // namespace
}  // namespace qp
