/*
 * Tests poll_print_jobs against a scripted HTTP back end and a printer host that records what it
 * receives. The tests cover how pull answers become results or rejections, how each job is
 * checked, printed on its mapped printer and reported, and which messages go to standard output or
 * the log. Most tests concern the job ledger, which keeps a job from printing twice across
 * overlapping polls, repeated hand-outs, different back ends and keys, and other agent processes
 * of the same user sharing a records folder. PollTest gives each test a scoped runtime folder, a
 * back end, a host with three printers (one of whose copies fail), a config home and 2 s timeouts.
 * Child processes registered with register_child_work play other agent processes holding ledger
 * entries.
 */
#include "jobs/job_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "jobs/backend_client.hpp"
#include "jobs/job_ledger.hpp"
#include "jobs/job_record.hpp"
#include "jobs/job_records_folder.hpp"
#include "jobs_fixture.hpp"
#include "platform/task_runtime.hpp"
#include "printing/share_printing.hpp"
#include "support/agent_child.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_printer_host.hpp"
#include "support/read_file.hpp"

namespace qp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Channels;
using testing::FakeBackend;
using testing::FakeReply;
using testing::ScopedConfigHome;
using testing::ScopedFakeHost;

// Matches a UTC time such as 2000-01-01T00:00:00.5+00:00, with the fraction optional; answer
// timestamps and printed_at values take this form.
const std::regex kUtcTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)");

// Expected printer bytes for a text job, built with the same build_text_frame call used for
// comparison throughout.
std::string frame(std::string_view text) {
  Bytes bytes = build_text_frame(text);
  return std::string(bytes.begin(), bytes.end());
}

// Takes the answer by value, checks that its timestamp is present and well formed, and removes it
// so the rest can be compared exactly. A missing timestamp fails the test but the answer is still
// returned for comparison.
json without_timestamp(json answer) {
  EXPECT_TRUE(answer.contains("timestamp")) << answer.dump();
  if (answer.contains("timestamp")) {
    EXPECT_TRUE(std::regex_match(answer["timestamp"].get<std::string>(), kUtcTime)) << answer["timestamp"];
    answer.erase("timestamp");
  }
  return answer;
}

// Counts only printer_details queries, which are the availability checks; other query kinds the
// host saw are ignored.
std::size_t availability_queries(testing::FakePrinterHost& host) {
  std::size_t n = 0;
  for (const auto& q : host.queries()) n += q.kind == platform::PrinterQueryKind::printer_details;
  return n;
}

class PollTest : public ::testing::Test {
 protected:
  // The host knows Kitchen Printer and Bar Printer, plus Broken Printer, whose copies fail as the
  // check table shows. Every limit starts at 2 s so that a hung request fails a test quickly.
  PollTest() : host({{"Kitchen Printer"}, {"Bar Printer"}, {"Broken Printer", false}}) {
    options.pull_timeout = 2s;
    options.print_timeout = 2s;
    options.report_timeout = 2s;
    JobLedger::instance().clear();  // another test's back end may have had this port
  }
  // Writes the settings file pretty-printed; the masking and config tests read the same file.
  void write_config(const json& config) const { home.write(config.dump(2)); }
  std::expected<json, std::string> poll(const std::string& key = "shop-key") {
    // The base URL gets a trailing "//". The recorded paths show it reduced to a single
    // /api/print-jobs/... path, so every test also checks that normalisation.
    return poll_print_jobs(backend.url() + "//", key, options);
  }

  testing::ScopedRuntimeFolder runtime;  // before the ledger is cleared: the ledger's shared folder
  FakeBackend backend;
  // Dereferenced with -> to reach the underlying fake host for scripting copies and queries.
  ScopedFakeHost host;
  ScopedConfigHome home;
  PollOptions options;
};

// Each row gives the pull reply and either the expected answer without its timestamp or the prefix
// of the rejection. Statuses other than 200 are echoed with their body. An empty 200 body is
// echoed too, while an empty array, even with whitespace, a byte-order mark or UTF-16 per the
// charset, means no jobs. A 200 whose body is not an array, or cannot be read, rejects the poll.
TEST_F(PollTest, PullAnswerTable) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::optional<json> answer;  // without its timestamp
    std::string rejection_prefix;
  };
  std::vector<Case> cases = {
      {"204", FakeReply::with(204), json{{"message", "No jobs pending"}, {"status", 204}}, ""},
      {"500", FakeReply::with(500, "oops", "text/plain"), json{{"body", "oops"}, {"status", 500}}, ""},
      {"401 empty", FakeReply::with(401, ""), json{{"body", ""}, {"status", 401}}, ""},
      {"200 empty", FakeReply::with(200, ""), json{{"body", ""}, {"status", 200}}, ""},
      {"200 empty array", FakeReply::with(200, " [ ]\n"),
       json{{"message", "No jobs to process"}, {"status", 200}}, ""},
      {"byte-order mark", FakeReply::with(200, "\xEF\xBB\xBF[]"),
       json{{"message", "No jobs to process"}, {"status", 200}}, ""},
      {"UTF-16 by charset",
       FakeReply::with(200, std::string("[\0]\0", 4), "application/json; charset=utf-16le"),
       json{{"message", "No jobs to process"}, {"status", 200}}, ""},
      {"Latin-1 error page", FakeReply::with(503, "caf\xE9", "text/plain; charset=ISO-8859-1"),
       json{{"body", "caf\u00e9"}, {"status", 503}}, ""},
      {"spaces only", FakeReply::with(200, "   "), std::nullopt, "Failed to parse response: "},
      {"object", FakeReply::with(200, R"({"jobs": []})"), std::nullopt, "Failed to parse response: "},
      {"broken body", FakeReply::with(200, R"([{"id": 1, "payload": {"text": "lost"}}])").cut(12),
       std::nullopt, "request or response body error"},
      {"held body", FakeReply::with(200, "[]").body_held(), std::nullopt, "request or response body error"},
      // Any other status is answered as it came; a body that cannot be read is empty.
      {"500 body held", FakeReply::with(500, "oops").body_held(), json{{"body", ""}, {"status", 500}}, ""},
      {"502 body cut", FakeReply::with(502, std::string(300, 'x')).cut(3),
       json{{"body", ""}, {"status", 502}}, ""},
  };
  // Long enough for a loaded machine to answer; the held bodies wait this long each.
  options.pull_timeout = 1500ms;
  // The same Channels capture is used per row so output from one reply is checked alone.
  for (const auto& c : cases) {
    backend.set_pull(c.reply);
    Channels channels;
    auto answer = poll();
    channels.stop();
    if (c.answer) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(without_timestamp(*answer), *c.answer) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_TRUE(answer.error().starts_with(c.rejection_prefix)) << c.name << ": " << answer.error();
    }
    // No answer short of real jobs reads the settings.
    EXPECT_EQ(channels.out().find("📁"), std::string::npos) << c.name;
  }
  // None of these replies reaches printing or reporting.
  EXPECT_TRUE(host->copies().empty());
  EXPECT_TRUE(backend.reports().empty());
  // Every request was a pull to the one normalised path, carrying the key passed to poll in its
  // header.
  for (const auto& pull : backend.requests()) {
    EXPECT_EQ(pull.raw_path, "/api/print-jobs/pull-multiple");
    EXPECT_EQ(pull.header("x-quorlemint-key"), "shop-key");
  }
}

// A body of "{}" is not a job array, so the parse fails. The test checks which lines go to
// standard output and which to the log, and that the key never appears in either.
TEST_F(PollTest, PullMessagesGoToTheirChannels) {
  backend.set_pull(FakeReply::with(200, "{}"));
  Channels channels;
  auto answer = poll();
  channels.stop();
  ASSERT_FALSE(answer);
  const std::string url = backend.url() + "/api/print-jobs/pull-multiple";
  EXPECT_TRUE(channels.printed("Polling print jobs from: " + url));
  EXPECT_TRUE(channels.logged("Polling print jobs from: " + url));
  EXPECT_TRUE(channels.logged("Poll response status: 200, body length: 2"));
  EXPECT_TRUE(channels.printed("Raw response text: {}"));
  // The printed parse line carries the error text without the prefix that the rejection adds.
  EXPECT_TRUE(channels.printed("Error parsing JSON: " +
                               answer.error().substr(std::string("Failed to parse response: ").size())));
  EXPECT_EQ(channels.logs().size(), 2u);  // the two pull lines; the parse lines are standard output only
  EXPECT_EQ(channels.out().find("shop-key"), std::string::npos);
}

// A pull whose answer is held runs out at the 200 ms limit and must reject well within 2 s, naming
// the normalised URL. Port 1 refuses the connection, and an empty base URL cannot even form a
// request.
TEST_F(PollTest, PullThatCannotCompleteRejects) {
  options.pull_timeout = 200ms;
  backend.set_pull(FakeReply::with(200, "[]").held());
  auto started = std::chrono::steady_clock::now();
  auto answer = poll();
  ASSERT_FALSE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(answer.error().starts_with("error sending request for url (" + backend.url() +
                                         "/api/print-jobs/pull-multiple)"))
      << answer.error();

  auto refused = poll_print_jobs("http://127.0.0.1:1", "k", options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("error sending request")) << refused.error();
  auto unbuildable = poll_print_jobs("", "k", options);
  ASSERT_FALSE(unbuildable);
  EXPECT_TRUE(unbuildable.error().starts_with("builder error")) << unbuildable.error();
}

// Thirteen entries exercise every way a job can be skipped or fail before printing. Results list
// check-phase outcomes in pull order first, then prints grouped by printer: Kitchen 6 and 9, Bar's
// id-less job and job 8, then Broken 11. That gives 4 done, 2 failed (5 unavailable, 11 copy
// error) and 7 skipped.
TEST_F(PollTest, CheckPhaseTableInOnePull) {
  write_config({{"domainUrl", "x"},
                {"key", "k"},
                {"printerMappings",
                 {{"Kitchen", "Kitchen Printer"},
                  {"Bar", {{"printerName", "Bar Printer"}}},
                  {"Gone", "Missing Printer"},
                  {"Broken", "Broken Printer"},
                  {"Blank", ""}}}});
  // Text is kept with its spaces ("  Order 6  "), while an empty text, a blank image_path or a
  // payload that is not an object counts as no payload. A printer name that is not a string, a
  // missing mapping and a blank mapping are all skipped.
  const json jobs = json::parse(R"([
    42,
    {"id": 2, "image_path": " \t ", "payload": {"text": "hidden"}, "printer": {"name": "Kitchen"}},
    {"id": 3, "payload": {"text": "no printer"}},
    {"id": 4, "payload": {"text": "x"}, "printer": {"name": "Unmapped"}},
    {"id": 5, "payload": {"text": "x"}, "printer": {"name": "Gone"}},
    {"id": 6, "payload": {"text": "  Order 6  "}, "printer": {"name": "Kitchen"}},
    {"payload": {"text": "no id"}, "printer": {"name": "Bar"}},
    {"id": "a/../../x?b#c", "image_path": null, "payload": {"text": "Order 8"}, "printer": {"name": "Bar"}},
    {"id": 9, "payload": {"text": "Order 9"}, "printer": {"name": "Kitchen"}, "extra": true},
    {"id": 10, "payload": {"text": ""}, "printer": {"name": "Kitchen"}},
    {"id": 11, "payload": {"text": "fails"}, "printer": {"name": "Broken"}},
    {"id": 12, "payload": {"text": "x"}, "printer": {"name": "Blank"}},
    {"id": 13, "payload": "not an object", "printer": {"name": 5}}
  ])");
  backend.set_jobs(jobs);

  Channels channels;
  auto answer = poll();
  channels.stop();
  ASSERT_TRUE(answer) << answer.error();

  ASSERT_EQ((*answer)["processed_jobs"].size(), 13u);
  // The copy failure's text comes from the host, and only its SHARING_ERROR prefix is fixed, so
  // the expected answer reuses the actual text.
  const std::string failed_copy = (*answer)["processed_jobs"][12]["error"].get<std::string>();
  EXPECT_TRUE(failed_copy.starts_with("SHARING_ERROR:")) << failed_copy;
  auto skip = [](json id, std::string reason) {
    return json{{"job_id", id}, {"reason", reason}, {"status", "skipped"}};
  };
  auto done = [](json id, std::string payload, std::string printer) {
    return json{{"job_id", id},
                {"payload", payload},
                {"payload_length", payload.size()},
                {"printer_name", printer},
                {"status", "done"}};
  };
  const json expected = {{"failed_jobs", 2},
                         {"message", "Processed 13 jobs: 4 successful, 2 failed, 7 skipped"},
                         {"processed_jobs",
                          {skip(nullptr, "No payload in job"),
                           skip(2, "No payload in job"),
                           skip(3, "No printer name in job"),
                           skip(4, "Empty mapping for API printer: Unmapped"),
                           {{"error", "Printer 'Missing Printer' is not available"},
                            {"job_id", 5},
                            {"printer_name", "Missing Printer"},
                            {"status", "failed"}},
                           skip(10, "No payload in job"),
                           skip(12, "Empty mapping for API printer: Blank"),
                           skip(13, "No payload in job"),
                           done(6, "  Order 6  ", "Kitchen Printer"),
                           done(9, "Order 9", "Kitchen Printer"),
                           done(nullptr, "no id", "Bar Printer"),
                           done("a/../../x?b#c", "Order 8", "Bar Printer"),
                           {{"error", failed_copy},
                            {"job_id", 11},
                            {"payload", "fails"},
                            {"printer_name", "Broken Printer"},
                            {"status", "failed"}}}},
                         {"skipped_jobs", 7},
                         {"status", 200},
                         {"successful_jobs", 4},
                         {"total_jobs", 13}};
  EXPECT_EQ(without_timestamp(*answer), expected);

  // Exactly the printed and failed jobs that have an id are reported, in print order.
  auto reports = backend.reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].raw_path, "/api/print-jobs/6");
  EXPECT_EQ(reports[1].raw_path, "/api/print-jobs/9");
  // A string id is written as its JSON text, quotes included, and percent-encoded into one path
  // segment, so slashes, question marks and hashes cannot change the path.
  EXPECT_EQ(reports[2].raw_path, "/api/print-jobs/%22a%2F..%2F..%2Fx%3Fb%23c%22");
  EXPECT_EQ(reports[3].raw_path, "/api/print-jobs/11");
  for (int i : {0, 1, 2}) {
    json body = reports[i].json_body();
    EXPECT_TRUE(std::regex_match(body["printed_at"].get<std::string>(), kUtcTime));
    body.erase("printed_at");
    EXPECT_EQ(body, json({{"printer", i < 2 ? "Kitchen Printer" : "Bar Printer"}, {"status", "done"}}));
    EXPECT_TRUE(reports[i].body.starts_with(R"({"printed_at":")")) << reports[i].body;  // compact, sorted
  }
  // The failed report's body is exactly the compact JSON of error and status, with no printed_at.
  EXPECT_EQ(reports[3].body, json({{"error", failed_copy}, {"status", "failed"}}).dump());
  for (const auto& r : reports) {
    EXPECT_EQ(r.header("x-quorlemint-key"), "shop-key");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }

  auto printed = host->printed();
  EXPECT_EQ(printed["Kitchen Printer"], (std::vector<std::string>{frame("  Order 6  "), frame("Order 9")}));
  EXPECT_EQ(printed["Bar Printer"], (std::vector<std::string>{frame("no id"), frame("Order 8")}));
  // Six jobs reached the availability check (5, 6, 9, the id-less job, 8 and 11), and each caused
  // its own query.
  EXPECT_EQ(availability_queries(*host), 6u);  // one per job that reached the check, no caching

  // Channels: each message where it belongs.
  EXPECT_TRUE(channels.printed("❌ Empty mapping for API printer: Unmapped"));
  EXPECT_TRUE(channels.logged("Empty mapping for API printer: Unmapped"));
  EXPECT_TRUE(channels.printed("❌ No payload found in job"));
  EXPECT_TRUE(channels.logged("❌ No payload found in job"));
  // The validation banner is printed with markers but logged as plain text.
  EXPECT_TRUE(channels.printed("=== Validating job 1 of 13 ==="));
  EXPECT_TRUE(channels.logged("Validating job 1 of 13"));
  EXPECT_TRUE(channels.logged("Processing 13 print jobs"));
  EXPECT_FALSE(channels.logged("Parsed 13 jobs"));
  EXPECT_TRUE(channels.logged("🖨️ Processing batch of 2 jobs for printer: Kitchen Printer"));
  // With openDrawerAfterPrint absent, the decision logs config_value None and the drawer stays
  // shut.
  EXPECT_TRUE(channels.logged("💰 Drawer decision - should_open: false, pin: 2, config_value: None"));
  EXPECT_TRUE(channels.logged("💰 Cash drawer opening disabled in configuration"));
  EXPECT_TRUE(channels.logged("Updating job status to 'done' at: " + backend.url() + "/api/print-jobs/6"));
  EXPECT_TRUE(channels.logged("✅ Job status updated to 'done'"));
  EXPECT_TRUE(channels.logged("Updating job status to 'failed' at: " + backend.url() + "/api/print-jobs/11"));
  EXPECT_TRUE(channels.logged("❌ Print failed: " + failed_copy));
}

// Availability is checked for every job before anything prints. When the third query fails to run,
// the whole poll rejects with that error, and nothing is copied or reported.
TEST_F(PollTest, AvailabilityErrorRejectsBeforeAnythingIsPrinted) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  json jobs = json::array();
  for (int id = 1; id <= 5; ++id)
    jobs.push_back({{"id", id}, {"payload", {{"text", "T"}}}, {"printer", {{"name", "K"}}}});
  backend.set_jobs(jobs);
  std::atomic<int> asked = 0;
  host->on_query([&](const platform::PrinterQuery&) -> std::expected<platform::ProcessOutput, std::string> {
    // Only the third query fails; the others answer with a listing that includes Kitchen Printer.
    if (++asked == 3) return std::unexpected(std::string("Failed to execute PowerShell: gone"));
    return platform::ProcessOutput{0, "Name\r\nKitchen Printer\r\n", ""};
  });
  auto answer = poll();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to execute PowerShell: gone");
  EXPECT_TRUE(host->copies().empty());
  EXPECT_TRUE(backend.reports().empty());

  // The claims of the rejected poll are gone: the same jobs print on the next poll.
  host->on_query(nullptr);
  // With the query script removed, all five jobs print, so the failed poll left none of them
  // claimed.
  auto next = poll();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["successful_jobs"], 5);
}

// Two copies of job 1 that no mapping can route are pulled, so both are skipped for the reason
// each settings file leads to. The settings line must show the drawer flags, the key must never
// appear, and a file must be reported loaded only once per poll.
TEST_F(PollTest, SettingsAreReadOncePerPollWithTheKeyMasked) {
  const json job = {{"id", 1}, {"payload", {{"text", "T"}}}, {"printer", {{"name", "K"}}}};
  backend.set_jobs(json::array({job, job}));
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string reason;
    std::string drawer_flags;  // as the settings line shows them, when there is a file
  };
  std::vector<Case> cases = {
      {"no file", std::nullopt, "No printer mappings configured", ""},
      {"unparsable", "{ \"key\": \"topsecret\", not json", "No printer mappings configured",
       "open_after_print: Some(false), pin: Some(false)"},
      {"null mappings", R"({"domainUrl": "x", "key": "topsecret", "printerMappings": null})",
       "No printer mappings configured", "open_after_print: None, pin: None"},
      {"empty mappings", R"({"domainUrl": "x", "key": "topsecret", "printerMappings": {}})",
       "Empty mapping for API printer: K", "open_after_print: None, pin: None"},
      {"array form", R"(["x", "topsecret", null, {}, true, null])", "Empty mapping for API printer: K",
       "open_after_print: Some(true), pin: None"},
      {"escaped name", R"({"domainUrl": "x", "k\u0065y": "topsecret", "printerMappings": {}})",
       "Empty mapping for API printer: K", "open_after_print: None, pin: None"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home.config_path());
    if (c.file) home.write(*c.file);
    Channels channels;
    auto answer = poll();
    channels.stop();
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ((*answer)["skipped_jobs"], 2) << c.name;
    EXPECT_EQ((*answer)["processed_jobs"][1]["reason"], c.reason) << c.name;
    EXPECT_TRUE(channels.printed("❌ " + c.reason)) << c.name;
    EXPECT_TRUE(channels.logged(c.reason)) << c.name;
    if (c.file) {
      EXPECT_TRUE(channels.printed("📁 Config loaded from: " + home.config_path())) << c.name;
      EXPECT_TRUE(channels.printed("💰 Drawer config - " + c.drawer_flags)) << c.name << "\n"
                                                                           << channels.out();
      // The first and last occurrence of the loaded line coincide, so the settings were read once
      // for both jobs.
      EXPECT_EQ(channels.out().find("📁 Config loaded from"), channels.out().rfind("📁 Config loaded from"));
    } else {
      EXPECT_TRUE(channels.printed("📁 No config file found at: " + home.config_path())) << c.name;
    }
    EXPECT_EQ(channels.out().find("topsecret"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(backend.reports().empty());
}

// Both jobs print, each followed by a drawer pulse. The second pulse fails, yet job 2 stays done
// and is reported done.
TEST_F(PollTest, DrawerOpensAfterEachPrintAndItsFailureKeepsTheJobDone) {
  write_config({{"domainUrl", "x"},
                {"key", "k"},
                {"printerMappings", {{"K", "Kitchen Printer"}}},
                {"openDrawerAfterPrint", true},
                {"drawerPin", true}});
  backend.set_jobs(json::array({{{"id", 1}, {"payload", {{"text", "A"}}}, {"printer", {{"name", "K"}}}},
                                {{"id", 2}, {"payload", {{"text", "B"}}}, {"printer", {{"name", "K"}}}}}));
  // The pulse these settings are expected to produce.
  const std::string kick("\x1B\x70\x01\x19\xFA", 5);
  std::atomic<int> kicks = 0;
  // The print's record is on disk before the pulse: an agent that ends during it prints no second ticket.
  std::vector<bool> recorded_at_pulse;
  host->on_copy([&](const platform::ShareCopy&,
                    const std::string& bytes) -> std::expected<platform::ProcessOutput, std::string> {
    if (bytes == kick) {
      // Pulse n follows job n's print, so kicks + 1 is the id of the job just printed. Its record,
      // read from the shared jobs folder, must already exist and be marked unacknowledged.
      const JobKey job{backend_base_url(backend.url()), "shop-key", std::to_string(kicks + 1)};
      const auto record = parse_job_record(testing::read_file(runtime.path() / "quorlemint-printer" / "jobs" /
                                                              JobRecordsFolder::file_name(job)));
      recorded_at_pulse.push_back(record && record->unacknowledged);
    }
    // Only the second pulse fails, with an out-of-paper message from the copy.
    if (bytes == kick && ++kicks == 2)
      return platform::ProcessOutput{1, "", "The printer is out of paper.\r\n"};
    return platform::ProcessOutput{0, "        1 file(s) copied.\r\n", ""};
  });
  Channels channels;
  auto answer = poll();
  channels.stop();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["successful_jobs"], 2);
  std::vector<std::string> sent;
  for (const auto& copy : host->copies()) sent.push_back(copy.bytes);
  // Copies go ticket, pulse, ticket, pulse, so each pulse follows its own print.
  EXPECT_EQ(sent, (std::vector<std::string>{frame("A"), kick, frame("B"), kick}));
  EXPECT_EQ(recorded_at_pulse, (std::vector<bool>{true, true}));
  EXPECT_TRUE(channels.logged("💰 Drawer decision - should_open: true, pin: 1, config_value: Some(true)"));
  EXPECT_TRUE(channels.logged("💰 Opening cash drawer after successful print (pin: 1)"));
  EXPECT_TRUE(channels.logged("✅ Cash drawer opened successfully"));
  EXPECT_TRUE(
      channels.logged("⚠️ Failed to open cash drawer: Print failed: The printer is out of paper.\r\n"));
  ASSERT_EQ(backend.reports().size(), 2u);
  EXPECT_EQ(backend.reports()[1].json_body()["status"], "done");
}

// Report answers of 404, 299, a held 200 and a held 500 leave the counts as printing decided them:
// 3 done and 1 failed. A report that is never answered ends at report_timeout.
TEST_F(PollTest, ReportOutcomesNeverChangeTheResult) {
  write_config({{"domainUrl", "x"},
                {"key", "k"},
                {"printerMappings", {{"K", "Kitchen Printer"}, {"B", "Broken Printer"}}}});
  backend.set_jobs(json::array({{{"id", 404}, {"payload", {{"text", "A"}}}, {"printer", {{"name", "K"}}}},
                                {{"id", 999}, {"payload", {{"text", "B"}}}, {"printer", {{"name", "K"}}}},
                                {{"id", 1}, {"payload", {{"text", "C"}}}, {"printer", {{"name", "K"}}}},
                                {{"id", 500}, {"payload", {{"text", "D"}}}, {"printer", {{"name", "B"}}}}}));
  options.report_timeout = 1000ms;  // room for a loaded machine; two reports wait it out
  backend.route("PATCH", "/api/print-jobs/404", FakeReply::with(404));
  backend.route("PATCH", "/api/print-jobs/999", FakeReply::with(299));
  backend.route("PATCH", "/api/print-jobs/1", FakeReply::with(200).held());
  backend.route("PATCH", "/api/print-jobs/500", FakeReply::with(500).held());
  Channels channels;
  auto started = std::chrono::steady_clock::now();
  auto answer = poll();
  channels.stop();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            6s);  // a report that never comes back ends at its limit
  EXPECT_EQ((*answer)["successful_jobs"], 3);
  EXPECT_EQ((*answer)["failed_jobs"], 1);
  // 404 is logged as a failed update with its reason phrase, while 299 falls in the 2xx range and
  // counts as updated.
  EXPECT_TRUE(channels.logged("⚠️ Failed to update job status: 404 Not Found"));
  EXPECT_TRUE(channels.logged("✅ Job status updated to 'done'"));
  bool timed_out_line = false;
  for (const auto& line : channels.logs())
    timed_out_line |= line.starts_with("⚠️ Error updating job status: error sending request for url (" +
                                       backend.url() + "/api/print-jobs/1)");
  EXPECT_TRUE(timed_out_line);
  // The failed report's outcome writes nothing after its announcement.
  const auto& logs = channels.logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "Updating job status to 'failed' at: " + backend.url() + "/api/print-jobs/500");
}

// A report is judged from its status line alone: 200 and 201 count as done even when the body is
// held or cut, and no warning is logged. The failed job's report with a held body ends the log at
// its announcement.
TEST_F(PollTest, ReportsAnswerFromTheStatusWhateverTheBodyDoes) {
  write_config({{"domainUrl", "x"},
                {"key", "k"},
                {"printerMappings", {{"K", "Kitchen Printer"}, {"B", "Broken Printer"}}}});
  backend.set_jobs(json::array({{{"id", 1}, {"payload", {{"text", "A"}}}, {"printer", {{"name", "K"}}}},
                                {{"id", 2}, {"payload", {{"text", "B"}}}, {"printer", {{"name", "K"}}}},
                                {{"id", 3}, {"payload", {{"text", "C"}}}, {"printer", {{"name", "B"}}}}}));
  options.report_timeout = 1000ms;  // a report that waited for its body would end here, as an error
  backend.route("PATCH", "/api/print-jobs/1", FakeReply::with(200, R"({"ok": true})").body_held());
  backend.route("PATCH", "/api/print-jobs/2", FakeReply::with(201, std::string(400, 'x')).cut(4));
  backend.route("PATCH", "/api/print-jobs/3", FakeReply::with(200, "{}").body_held());
  Channels channels;
  auto answer = poll();
  channels.stop();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(std::count(channels.logs().begin(), channels.logs().end(), "✅ Job status updated to 'done'"), 2);
  for (const auto& line : channels.logs()) EXPECT_FALSE(line.starts_with("⚠️")) << line;
  EXPECT_EQ(backend.reports().size(), 3u);
  EXPECT_EQ(channels.logs().back(),
            "Updating job status to 'failed' at: " + backend.url() + "/api/print-jobs/3");
}

// The 50 ms print limit does not cut short a text copy that takes 300 ms; the job is still done.
TEST_F(PollTest, LongTextPrintIsNotCutShort) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  backend.set_jobs(json::array({{{"id", 1}, {"payload", {{"text", "slow"}}}, {"printer", {{"name", "K"}}}}}));
  options.print_timeout = 50ms;
  host->on_copy([](const platform::ShareCopy&,
                   const std::string&) -> std::expected<platform::ProcessOutput, std::string> {
    std::this_thread::sleep_for(300ms);
    return platform::ProcessOutput{0, "        1 file(s) copied.\r\n", ""};
  });
  auto answer = poll();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["processed_jobs"][0]["status"], "done");
}

// The image download is held until the poll has answered, so the 300 ms print limit runs out
// first. The job is reported failed with the timeout error, and once the download completes late,
// its bytes must never be copied.
TEST_F(PollTest, TimedOutImageIsReportedFailedAndNeverPrinted) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  const std::string image = testing::make_bmp(16, 4, [](int x, int) { return x < 8; });
  // The image comes only once the poll has answered, however slowly this machine runs.
  std::promise<void> poll_answered;
  backend.route("GET", "/images/slow.bmp",
                [answered = poll_answered.get_future().share(), image](const testing::RecordedRequest&) {
                  // Waits for the poll's answer for up to 60 s, then serves the image anyway.
                  answered.wait_for(60s);
                  return FakeReply::with(200, image, "image/bmp");
                });
  const std::string url = backend.url() + "/images/slow.bmp";
  backend.set_jobs(json::array({{{"id", 7}, {"image_path", url}, {"printer", {{"name", "K"}}}}}));
  options.pull_timeout = options.report_timeout = 60s;  // neither is to run out
  options.print_timeout = 300ms;

  Channels channels;
  auto answer = poll();
  poll_answered.set_value();
  channels.stop();
  ASSERT_TRUE(answer) << answer.error();
  const json& result = (*answer)["processed_jobs"][0];
  EXPECT_EQ(result["status"], "failed");
  const std::string error = result["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("Print operation timed out after ")) << error;
  EXPECT_TRUE(channels.printed("⏰ " + error));
  EXPECT_TRUE(channels.logged(error));
  ASSERT_EQ(backend.reports().size(), 1u);
  EXPECT_EQ(backend.reports()[0].json_body(), json({{"error", error}, {"status", "failed"}}));

  // The download finishes now; its bytes must not be sent.
  const std::string not_printed =
      "⏰ Image from URL not printed: its job already passed the time limit: " + url;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Checks the latest logs for the line saying the late image was not printed, retrying every 10
  // ms for up to 60 s, since the download finishes on its own schedule.
  auto told = [&] {
    const json logs = get_latest_logs();
    return std::any_of(logs.begin(), logs.end(),
                       [&](const json& line) { return line.get<std::string>().ends_with(not_printed); });
  };
  while (!told() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(told());
  EXPECT_TRUE(host->copies().empty());
}

// Holds the first copy until released, so a second poll runs while the first one is printing.
class FirstCopyGate {
 public:
  // The first caller marks the gate started, wakes anyone in wait_started and blocks until
  // release, or for 5 s at most. Every later caller returns at once, and every copy succeeds.
  std::expected<platform::ProcessOutput, std::string> copy() {
    std::unique_lock lock(mutex_);
    if (!started_) {
      started_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 5s, [&] { return released_; });
    }
    return platform::ProcessOutput{0, "        1 file(s) copied.\r\n", ""};
  }
  // True once the first copy has begun; false if none began within 5 s.
  bool wait_started() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return started_; });
  }
  // Sets the flag under the lock and notifies after it, so a copy waiting on the condition sees
  // released_ when it wakes.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false, released_ = false;
};

// The first poll blocks in its first copy while a second poll pulls the same four jobs. Ids 1 and
// 2 are claimed by the first poll and skipped; the two id-less jobs cannot be matched, so they
// print again.
TEST_F(PollTest, OverlappingPollsNeverPrintOneJobTwice) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  // The back end hands both polls the same unreported jobs.
  backend.set_jobs(
      json::array({{{"id", 1}, {"payload", {{"text", "A"}}}, {"printer", {{"name", "K"}}}},
                   {{"id", 2}, {"payload", {{"text", "B"}}}, {"printer", {{"name", "K"}}}},
                   {{"payload", {{"text", "no id"}}}, {"printer", {{"name", "K"}}}},
                   {{"id", nullptr}, {"payload", {{"text", "null id"}}}, {"printer", {{"name", "K"}}}}}));
  FirstCopyGate gate;
  // Every copy goes through the gate, so only the very first one blocks.
  host->on_copy([&](const platform::ShareCopy&, const std::string&) { return gate.copy(); });

  auto first = platform::spawn_task([this] { return poll(); });
  ASSERT_TRUE(gate.wait_started());
  auto second = poll();
  gate.release();
  auto first_answer = first.get();

  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(first_answer) << first_answer.error();
  EXPECT_EQ((*first_answer)["successful_jobs"], 4);
  EXPECT_EQ((*second)["successful_jobs"], 2);  // only the jobs without an id could not be told apart
  EXPECT_EQ((*second)["skipped_jobs"], 2);
  EXPECT_EQ((*second)["processed_jobs"][0],
            json({{"job_id", 1},
                  {"reason", "Job 1 is already being printed by another poll"},
                  {"status", "skipped"}}));
  std::vector<std::string> paths;
  for (const auto& r : backend.reports()) paths.push_back(r.raw_path);
  std::sort(paths.begin(), paths.end());
  // The job with no id member sends no report. The id:null job is reported under /null once by
  // each poll, which makes four reports: 1, 2 and /null twice.
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/print-jobs/1", "/api/print-jobs/2", "/api/print-jobs/null",
                                             "/api/print-jobs/null"}));

  // Once the first poll is over, the ids are free again.
  auto third = poll();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)["successful_jobs"], 4);
}

// The same id 17 on another back end with another key is a different job, so it prints while the
// first poll is still blocked printing its own 17.
TEST_F(PollTest, OneIdOnTwoBackEndsIsTwoJobs) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  FakeBackend other;
  const json job17 = json::array({{{"id", 17}, {"payload", {{"text", "A"}}}, {"printer", {{"name", "K"}}}}});
  backend.set_jobs(job17);
  other.set_jobs(job17);
  FirstCopyGate gate;
  host->on_copy([&](const platform::ShareCopy&, const std::string&) { return gate.copy(); });
  auto first = platform::spawn_task([this] { return poll(); });
  ASSERT_TRUE(gate.wait_started());
  auto second = poll_print_jobs(other.url(), "other-key", options);
  gate.release();
  auto first_answer = first.get();
  ASSERT_TRUE(first_answer) << first_answer.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*first_answer)["successful_jobs"], 1);
  EXPECT_EQ((*second)["successful_jobs"], 1);
  EXPECT_EQ(other.reports().size(), 1u);
}

// With a null id the id member is left out, so the job has none at all.
json text_job(const json& id, const std::string& text) {
  json job = {{"payload", {{"text", text}}}, {"printer", {{"name", "K"}}}};
  if (!id.is_null()) job["id"] = id;
  return job;
}

// Bodies of PATCH requests to the path whose status is done, in arrival order; bodies with other
// statuses, such as failed, are dropped.
std::vector<json> done_reports(const FakeBackend& backend, const std::string& path) {
  std::vector<json> bodies;
  for (const auto& report : backend.requests("PATCH", path))
    if (report.json_body().value("status", "") == "done") bodies.push_back(report.json_body());
  return bodies;
}

// A done report sent again, as the answer shows it: a skip, told apart from a print.
json already_printed(const json& id, const std::string& printer, const std::string& printed_at) {
  return {{"already_printed", true},
          {"job_id", id},
          {"printer_name", printer},
          {"reason", "Job " + id.dump() + " already printed on " + printer + " at " + printed_at +
                         "; done report sent again"},
          {"status", "skipped"}};
}

// When the job's one print happened, as its first done report told the back end.
std::string first_printed_at(const FakeBackend& backend, const json& id) {
  const auto reports = done_reports(backend, "/api/print-jobs/" + id.dump());
  // Returns an empty string when the job has no done report.
  return reports.empty() ? std::string() : reports.front()["printed_at"].get<std::string>();
}

// The back end hands one job out a second time, after the first poll's print and done report went
// one way or another.
TEST_F(PollTest, SecondHandoutPrintsOnlyWhatNeverPrintedOrWasAcknowledged) {
  write_config({{"domainUrl", "x"},
                {"key", "k"},
                {"printerMappings", {{"K", "Kitchen Printer"}}},
                {"openDrawerAfterPrint", true}});
  const std::string kick("\x1B\x70\x00\x19\xFA", 5);
  // Sets report_timeout to 500 ms so the 3 s delayed answer counts as unanswered.
  options.report_timeout = 500ms;
  struct Case {
    std::string name;
    json id;  // null: the job has none
    FakeReply first_report;
    bool first_print_fails;
    bool prints_again;
  };
  // A 307 redirect to an unreachable port, a 500, a 404 and a late answer all leave the report
  // unacknowledged. 204 is acknowledged like 200.
  const std::vector<Case> cases = {
      {"print failed", 1, FakeReply::with(200), true, true},
      {"done report acknowledged: a reprint", 2, FakeReply::with(204), false, true},
      {"done report answered 500", 3, FakeReply::with(500), false, false},
      {"done report answered 404", 4, FakeReply::with(404), false, false},
      {"done report refused", 5, FakeReply::with(307).header("Location", "http://127.0.0.1:1/"), false,
       false},
      {"done report not answered in time", 6, FakeReply::with(200).delayed(3s), false, false},
      {"no id to tell it by", nullptr, FakeReply::with(500), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "Ticket " + c.name;
    const std::string path = "/api/print-jobs/" + c.id.dump();
    backend.set_jobs(json::array({text_job(c.id, text)}));
    backend.route("PATCH", path, c.first_report);
    backend.clear_requests();
    host->reset_records();
    // Only the very first copy fails when first_print_fails is set; later copies succeed.
    std::atomic<bool> failed_once = false;
    host->on_copy([&](const platform::ShareCopy&,
                      const std::string&) -> std::expected<platform::ProcessOutput, std::string> {
      if (c.first_print_fails && !failed_once.exchange(true))
        return platform::ProcessOutput{1, "", "The printer is out of paper.\r\n"};
      return platform::ProcessOutput{0, "        1 file(s) copied.\r\n", ""};
    });
    auto first = poll();
    ASSERT_TRUE(first) << first.error();
    const auto first_reports = done_reports(backend, path);

    // The second poll's report is answered 200, and requests and copies are cleared so that only
    // the second poll's are seen.
    backend.route("PATCH", path, FakeReply::with(200));
    backend.clear_requests();
    host->reset_records();
    Channels channels;
    auto second = poll();
    channels.stop();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["successful_jobs"], c.prints_again ? 1 : 0);
    EXPECT_EQ((*second)["skipped_jobs"], c.prints_again ? 0 : 1);
    const json& result = (*second)["processed_jobs"][0];
    if (c.prints_again) {
      // A reprint copies the ticket and then the drawer pulse, and its result carries no
      // already_printed flag.
      EXPECT_EQ(host->printed()["Kitchen Printer"], (std::vector<std::string>{frame(text), kick}));
      EXPECT_FALSE(result.contains("already_printed")) << result;
      continue;
    }
    // Not printed, no drawer: the report of the print that happened goes out again.
    EXPECT_TRUE(host->copies().empty());
    ASSERT_EQ(first_reports.size(), 1u);
    // The resend's result gives the first print's printer and printed_at.
    EXPECT_EQ(result, already_printed(c.id, "Kitchen Printer", first_reports[0]["printed_at"]));
    // Requests were cleared, so this compares the second poll's resent report with the first one
    // word for word.
    EXPECT_EQ(done_reports(backend, path), first_reports);
    const std::string printed_at = first_reports[0]["printed_at"];
    const std::string line = "🔁 Job " + c.id.dump() + " already printed on Kitchen Printer at " + printed_at +
                             "; sending its done report again";
    EXPECT_TRUE(channels.printed(line)) << channels.out();
    EXPECT_TRUE(channels.logged(line));
    EXPECT_TRUE(channels.logged("✅ Job status updated to 'done'"));
    EXPECT_EQ(channels.out().find("💰 Drawer decision"), std::string::npos);
  }
}

// Job 21's first report fails with 500. The next two polls resend it, answered 503 and then 200,
// without copying again. After the 200, the job is forgotten, and a further hand-out prints anew
// with a new printed_at.
TEST_F(PollTest, RepeatedReportGoesOutUntilAcknowledgedThenTheJobIsNew) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  backend.set_jobs(json::array({text_job(21, "Table 2")}));
  backend.set_reports(FakeReply::with(500));
  ASSERT_TRUE(poll());
  const auto printed_once = host->copies().size();

  for (int status : {503, 200}) {
    backend.set_reports(FakeReply::with(status));
    Channels channels;
    auto again = poll();
    channels.stop();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["processed_jobs"][0],
              already_printed(21, "Kitchen Printer", first_printed_at(backend, 21)));
    EXPECT_EQ(host->copies().size(), printed_once) << status;
    EXPECT_TRUE(channels.logged("Updating job status to 'done' at: " + backend.url() + "/api/print-jobs/21"));
    EXPECT_TRUE(channels.logged(status == 200
                                    ? "✅ Job status updated to 'done'"
                                    : "⚠️ Failed to update job status: 503 Service Unavailable"))
        << status;
  }
  const auto reports = done_reports(backend, "/api/print-jobs/21");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1], reports[0]);
  EXPECT_EQ(reports[2], reports[0]);

  // Acknowledged, the id is forgotten: handed out again by a later pull, the job is a reprint.
  auto reprint = poll();
  ASSERT_TRUE(reprint) << reprint.error();
  // 7 is the length of "Table 2", so this result is a real print.
  EXPECT_EQ((*reprint)["processed_jobs"][0]["payload_length"], 7);
  EXPECT_FALSE((*reprint)["processed_jobs"][0].contains("already_printed"));
  EXPECT_EQ(host->copies().size(), printed_once + 1);
  EXPECT_NE(done_reports(backend, "/api/print-jobs/21").back()["printed_at"], reports[0]["printed_at"]);
}

// With every report unanswered there is no acknowledged record to make room: past the limit the
// shared folder loses its oldest prints, a tenth of the limit at once, and this agent, which printed
// them, keeps the newest REMEMBERED_JOBS_LIMIT of its own: only the oldest is forgotten.
TEST_F(PollTest, OldestUnacknowledgedJobsAreForgottenPastTheLimit) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  json jobs = json::array();
  for (std::size_t id = 1; id <= REMEMBERED_JOBS_LIMIT + 1; ++id) jobs.push_back(text_job(id, "T"));
  backend.set_jobs(jobs);
  backend.set_reports(FakeReply::with(500));
  Channels quiet;  // a thousand jobs' lines
  ASSERT_TRUE(poll());
  quiet.stop();

  // The folder drops limit/10 + 1 of its oldest records at once. With a limit of 1000 that is 101,
  // leaving 1001 - 101 = 900 records, 90 % of the limit.
  const std::size_t slice = REMEMBERED_JOBS_LIMIT / 10 + 1;  // down to 90 % of the limit
  // Id 1 is the one this agent also forgot. Ids slice and slice + 1 were pruned from the folder
  // but are still held by this agent, and the newest id was never pruned.
  const std::vector<std::size_t> again = {1, slice, slice + 1, REMEMBERED_JOBS_LIMIT + 1};
  json handed_out = json::array();
  for (std::size_t id : again) handed_out.push_back(text_job(id, "T"));
  backend.set_jobs(handed_out);
  backend.set_reports(FakeReply::with(200));
  host->reset_records();
  auto answer = poll();
  ASSERT_TRUE(answer) << answer.error();
  const json& results = (*answer)["processed_jobs"];
  ASSERT_EQ(results.size(), again.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    SCOPED_TRACE(again[i]);
    EXPECT_EQ(results[i]["job_id"], again[i]);
    if (again[i] == 1)
      EXPECT_FALSE(results[i].contains("already_printed"));  // forgotten, so printed again
    else
      EXPECT_EQ(results[i],
                already_printed(again[i], "Kitchen Printer", first_printed_at(backend, again[i])));
  }
  // The single copy is id 1's reprint.
  EXPECT_EQ(host->copies().size(), 1u);
  // The records shared with the agent's other processes are bounded, and what this agent remembered
  // of a pruned print is written back.
  const auto folder = runtime.path() / "quorlemint-printer" / "jobs";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(testing::job_record_files(folder),
            static_cast<std::size_t>(REMEMBERED_JOBS_LIMIT + 1 - slice + 2));  // and the two reprints
}

// Waiting records have a bound of their own: a folder past its limit with acknowledged records, or
// with another agent's files in flight, beside a thousand of them never makes one go.
TEST_F(PollTest, WaitingRecordsWithinTheirBoundStayWhateverElseTheFolderHolds) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  const auto folder = runtime.path() / "quorlemint-printer" / "jobs";
  auto jobs = [](std::size_t first, std::size_t count) {
    json out = json::array();
    for (std::size_t id = first; id < first + count; ++id) out.push_back(text_job(id, "T"));
    return out;
  };
  for (const bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight ? "200 files in flight beside them" : "1,200 acknowledged beside them");
    // The ledger and host records are reset per variant, but the runtime folder stays, so the
    // second variant starts with what the first left there.
    JobLedger::instance().clear();
    host->reset_records();
    backend.set_jobs(jobs(1, REMEMBERED_JOBS_LIMIT));
    backend.set_reports(FakeReply::with(500));
    Channels quiet;
    ASSERT_TRUE(poll());
    backend.set_reports(FakeReply::with(200));
    // Another agent of this user in the middle of 200 prints: their records written, their reports
    // not answered yet.
    auto other = JobRecordsFolder::open(folder);
    ASSERT_TRUE(other) << other.error();
    std::vector<platform::LockedFile> held;
    if (in_flight) {
      for (int i = 0; i < 200; ++i) {
        const JobKey job{"http://elsewhere", "other-key", std::to_string(i)};
        // Each of the 200 records is locked and written under another back end and key, and the
        // lock is kept in held. This keeps those records in flight until held is cleared at the
        // end of the variant.
        auto locked = (*other)->lock(job);
        ASSERT_TRUE(locked && *locked);
        ASSERT_TRUE((*other)->write(**locked, {std::string(64, 'f'), PrintedJob{"Bar", "now"}, 0, {}}));
        held.push_back(std::move(**locked));
      }
    }
    // New ids past the waiting jobs: 1 in the variant with files in flight, or 1,200 acknowledged
    // prints otherwise.
    backend.set_jobs(jobs(2001, in_flight ? 1 : 1200));
    ASSERT_TRUE(poll());

    backend.set_jobs(jobs(1, REMEMBERED_JOBS_LIMIT));
    host->reset_records();
    auto again = poll();
    quiet.stop();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["successful_jobs"], 0);
    EXPECT_TRUE(host->copies().empty()) << host->copies().size() << " waiting jobs printed again";
    held.clear();
  }
}

// Job 17 on this back end stays unacknowledged. Job 17 on the other back end still prints and is
// reported there, and later this back end's 17 is only resent.
TEST_F(PollTest, EachBackEndKeepsItsOwnUnacknowledgedJobs) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  FakeBackend other;
  backend.set_jobs(json::array({text_job(17, "Here")}));
  other.set_jobs(json::array({text_job(17, "There")}));
  backend.set_reports(FakeReply::with(500));
  ASSERT_TRUE(poll());

  // Job 17 of the other back end is another job: it prints, and its report goes to its back end.
  auto there = poll_print_jobs(other.url(), "other-key", options);
  ASSERT_TRUE(there) << there.error();
  EXPECT_FALSE((*there)["processed_jobs"][0].contains("already_printed"));
  EXPECT_EQ(host->printed()["Kitchen Printer"], (std::vector<std::string>{frame("Here"), frame("There")}));
  EXPECT_EQ(other.reports().size(), 1u);

  backend.set_reports(FakeReply::with(200));
  auto here = poll();
  ASSERT_TRUE(here) << here.error();
  EXPECT_EQ((*here)["processed_jobs"][0],
            already_printed(17, "Kitchen Printer", first_printed_at(backend, 17)));
  EXPECT_EQ(host->copies().size(), 2u);
  // Two reports reach this back end: the failed first one and the acknowledged resend.
  EXPECT_EQ(backend.reports().size(), 2u);
}

// While a resend of job 40's report waits for its answer, an overlapping poll must skip job 40 as
// held by another poll rather than print or resend it.
TEST_F(PollTest, RepeatedReportHoldsTheJobAgainstOverlappingPolls) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  backend.set_jobs(json::array({text_job(40, "Table 4")}));
  backend.set_reports(FakeReply::with(500));
  ASSERT_TRUE(poll());

  std::promise<void> answer_report;
  std::shared_future<void> answered = answer_report.get_future().share();
  std::atomic<bool> arrived = false;
  // Marks arrival, then keeps the resent report unanswered until the overlapping poll has
  // finished, for 10 s at most.
  backend.route("PATCH", "/api/print-jobs/40", [&arrived, answered](const testing::RecordedRequest&) {
    arrived = true;
    answered.wait_for(10s);
    return FakeReply::with(200);
  });
  // Sets report_timeout above the held answer's wait so the resend is not abandoned while the
  // overlapping poll runs.
  options.report_timeout = 10s;
  auto repeating = platform::spawn_task([this] { return poll(); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!arrived && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(arrived);
  auto overlapping = poll();
  answer_report.set_value();
  auto repeated = repeating.get();

  ASSERT_TRUE(overlapping) << overlapping.error();
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ((*overlapping)["processed_jobs"][0],
            json({{"job_id", 40},
                  {"reason", "Job 40 is already being printed by another poll"},
                  {"status", "skipped"}}));
  EXPECT_EQ((*repeated)["processed_jobs"][0],
            already_printed(40, "Kitchen Printer", first_printed_at(backend, 40)));
  EXPECT_EQ(host->copies().size(), 1u);
  // Two done reports in all: the failed first one and the one resend; the overlapping poll sent
  // none.
  EXPECT_EQ(done_reports(backend, "/api/print-jobs/40").size(), 2u);
}

// One job listed twice in one pull is one job handed out twice, not a reprint; another job under
// the same id is a job of its own.
TEST_F(PollTest, SameJobTwiceInOnePullPrintsOnce) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  struct Case {
    std::string name;
    int report_status;
    std::string second_text;
  };
  const std::vector<Case> cases = {
      {"report acknowledged", 200, "Table 5"},
      {"report failed", 500, "Table 5"},
      {"other content under the same id", 500, "Table 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobLedger::instance().clear();
    host->reset_records();
    backend.clear_requests();
    backend.set_jobs(json::array({text_job(50, "Table 5"), text_job(50, c.second_text)}));
    backend.set_reports(FakeReply::with(c.report_status));
    auto answer = poll();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ((*answer)["processed_jobs"].size(), 2u);
    const json& first = (*answer)["processed_jobs"][0];
    const json& second = (*answer)["processed_jobs"][1];
    EXPECT_EQ(first["status"], "done");
    EXPECT_FALSE(first.contains("already_printed"));
    if (c.second_text != "Table 5") {
      EXPECT_EQ(host->printed()["Kitchen Printer"],
                (std::vector<std::string>{frame("Table 5"), frame("Table 6")}));
      EXPECT_EQ(second["payload"], "Table 6");
      const auto reports = done_reports(backend, "/api/print-jobs/50");
      ASSERT_EQ(reports.size(), 2u);
      EXPECT_NE(reports[1]["printed_at"], reports[0]["printed_at"]);
      continue;
    }
    EXPECT_EQ(host->copies().size(), 1u);
    if (c.report_status == 200)
      EXPECT_EQ(second, json({{"job_id", 50},
                              {"reason", "Job 50 was already printed and reported done"},
                              {"status", "skipped"}}));
    else
      EXPECT_EQ(second, already_printed(50, "Kitchen Printer", first_printed_at(backend, 50)));
  }
}

// A poll whose pull was answered while a job was still unreported must not print it once another
// poll's report of it has been acknowledged: the back end handed it out only because it was pending.
TEST_F(PollTest, JobAcknowledgedAfterAnOverlappingPullIsNotPrintedAgain) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  // Sets the pull limit to 20 s so the held pull answer outlasts the whole prompt poll.
  options.pull_timeout = 20s;  // the held answer waits for a whole poll
  struct Case {
    std::string name;
    bool first_report_unanswered;  // the acknowledgement then comes with the report sent again
  };
  for (const Case& c :
       std::vector<Case>{{"first report acknowledged", false}, {"repeated report acknowledged", true}}) {
    SCOPED_TRACE(c.name);
    JobLedger::instance().clear();
    FakeBackend shop;
    testing::FakeJobQueue pending(
        shop, json::array({text_job(8, "Table 8")}),
        c.first_report_unanswered ? std::vector{FakeReply::with(500)} : std::vector<FakeReply>{});
    host->reset_records();
    // In the resend case, a first poll prints job 8 and its report fails with 500.
    if (c.first_report_unanswered) {
      ASSERT_TRUE(poll_print_jobs(shop.url(), "k", options));
    }

    // The late poll's pull is answered while the job is pending, and the answer held on its way;
    // meanwhile another poll gets its report acknowledged.
    pending.hold_next_pull();
    auto late = platform::spawn_task([&] { return poll_print_jobs(shop.url(), "k", options); });
    ASSERT_TRUE(pending.wait_pull_held());
    auto prompt = poll_print_jobs(shop.url(), "k", options);
    ASSERT_TRUE(prompt) << prompt.error();
    ASSERT_TRUE(pending.all_done());
    pending.release_held_pull();
    auto late_answer = late.get();
    ASSERT_TRUE(late_answer) << late_answer.error();

    EXPECT_EQ(host->copies().size(), 1u);
    EXPECT_EQ((*late_answer)["processed_jobs"][0],
              json({{"job_id", 8},
                    {"reason", "Job 8 was already printed and reported done"},
                    {"status", "skipped"}}));
    // One report when the first was acknowledged; two when it failed and was resent.
    EXPECT_EQ(pending.done_reports()["8"].size(), c.first_report_unanswered ? 2u : 1u);
  }
}

// Packs a job key into the arguments the child work reads back.
json job_args(const JobKey& job) { return {{"url", job.base_url}, {"key", job.key}, {"id", job.id}}; }

// Another agent process of this user: it claims and holds the job, and with "print" records that
// print, its report acknowledged or not, and releases it or not; then it waits to be killed,
// holding whatever it still holds.
const bool ledger_work =
    testing::register_child_work("leave a job in the ledger", [](const json& args) -> json {
      const JobKey job{args.at("url").get<std::string>(), args.at("key").get<std::string>(),
                       args.at("id").get<std::string>()};
      // Its address is passed to claim, hold and release, so all three name the same caller within
      // the child.
      static int poll;
      JobLedger& ledger = JobLedger::instance();
      // Claim and hold must both succeed, or the child throws. A hold result of false means
      // another process already holds the job, and an error carries its cause.
      if (!ledger.claim(job, &poll)) throw std::runtime_error("job " + job.id + " not claimed");
      const auto held = ledger.hold(job, &poll);
      if (!held || !*held)
        throw std::runtime_error("job " + job.id +
                                 " not held: " + (held ? "another process holds it" : held.error().cause));
      if (args.contains("print")) {
        const json& print = args["print"];
        const std::string fingerprint = print.at("fingerprint");
        ledger.record_printed(
            job, fingerprint,
            {print.at("printer").get<std::string>(), print.at("printed_at").get<std::string>()});
        // Acknowledgement and release are separate steps; each case chooses which to take after
        // recording the print.
        if (print.at("acknowledged").get<bool>()) ledger.report_acknowledged(job, fingerprint);
        if (print.at("released").get<bool>()) ledger.release(job, &poll);
      }
      // Tells the parent it is ready, then pauses forever, so whatever it holds stays held until
      // the process is killed.
      testing::tell_ready();
      for (;;) ::pause();
    });

// A second agent of this user is printing job 31 and hangs there: this agent's polls go on, skip
// only that job and leave it unreported; the moment the other one dies, the job is free.
TEST_F(PollTest, JobThatAnotherProcessPrintsIsSkippedUntilThatProcessEnds) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  const JobKey held{backend.url(), "shop-key", "31"};
  testing::AgentChild other("leave a job in the ledger", job_args(held));
  ASSERT_TRUE(other.wait_ready()) << other.findings();
  // Stopped, not ended: its hold must still count while it cannot run.
  other.signal(SIGSTOP);

  backend.set_jobs(json::array({text_job(31, "Table 3"), text_job(32, "Table 4")}));
  auto answer = poll();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["processed_jobs"][0],
            json({{"job_id", 31},
                  {"reason", "Job 31 is already being printed by another poll"},
                  {"status", "skipped"}}));
  EXPECT_EQ(host->printed()["Kitchen Printer"], std::vector<std::string>{frame("Table 4")});
  EXPECT_TRUE(done_reports(backend, "/api/print-jobs/31").empty());

  other.end();
  backend.set_jobs(json::array({text_job(31, "Table 3")}));
  auto after = poll();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["successful_jobs"], 1) << after->dump();
  EXPECT_EQ(host->printed()["Kitchen Printer"],
            (std::vector<std::string>{frame("Table 4"), frame("Table 3")}));
  EXPECT_EQ(done_reports(backend, "/api/print-jobs/31").size(), 1u);
}

// What another agent process of this user recorded of job 41 settles it here as it would there.
TEST_F(PollTest, WhatAnotherProcessRecordedOfAJobSettlesItHere) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  options.pull_timeout = 10s;
  const JobKey job{backend.url(), "shop-key", "41"};
  const std::string other_print_time = "2025-03-14T09:58:00.5+00:00";
  enum class Left { print_unreported, acknowledged_before_pull, acknowledged_during_pull, other_content };
  struct Case {
    std::string name;
    Left left;
    bool prints;
    json result;  // when not printed
  };
  const std::vector<Case> cases = {
      {"its print, the process killed before the report went out", Left::print_unreported, false,
       already_printed(41, "Bar Printer", other_print_time)},
      {"acknowledged before this poll's pull: a reprint", Left::acknowledged_before_pull, true, nullptr},
      {"acknowledged while this poll's pull was under way",
       Left::acknowledged_during_pull,
       false,
       {{"job_id", 41}, {"reason", "Job 41 was already printed and reported done"}, {"status", "skipped"}}},
      {"a print of other content under the id", Left::other_content, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobLedger::instance().clear();
    host->reset_records();
    backend.clear_requests();
    backend.set_jobs(json::array({text_job(41, "Table 1: soup")}));
    // The fingerprint covers the job key, the kind, the content and the back-end printer name K,
    // so only other_content yields a different one.
    const std::string fingerprint =
        job_fingerprint(job, "text", c.left == Left::other_content ? "Table 9: 2x burger" : "Table 1: soup",
                        std::string("K"));
    json args = job_args(job);
    args["print"] = {{"fingerprint", fingerprint},
                     {"printer", "Bar Printer"},
                     {"printed_at", other_print_time},
                     {"acknowledged",
                      c.left == Left::acknowledged_before_pull || c.left == Left::acknowledged_during_pull},
                     {"released", c.left != Left::print_unreported}};
    std::optional<testing::AgentChild> other;
    auto leave_record = [&] {
      other.emplace("leave a job in the ledger", args);
      return other->wait_ready();
    };

    bool ready = false;
    std::expected<json, std::string> answer;
    if (c.left == Left::acknowledged_during_pull) {
      std::promise<void> release_pull;
      std::shared_future<void> released = release_pull.get_future().share();
      std::atomic<bool> arrived = false;
      const json jobs = json::array({text_job(41, "Table 1: soup")});
      // The pull is held until the child has recorded and acknowledged the print, so the
      // acknowledgement falls after this poll's pull arrived but before it was answered.
      backend.route("GET", "/api/print-jobs/pull-multiple", [&arrived, released, jobs](const auto&) {
        arrived = true;
        released.wait_for(10s);
        return FakeReply::with(200, jobs.dump());
      });
      auto polling = platform::spawn_task([this] { return poll(); });
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!arrived && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      ready = leave_record();
      release_pull.set_value();
      answer = polling.get();
      backend.set_jobs(jobs);
    } else {
      ready = leave_record();
      // Ending the child drops its hold while its unacknowledged record remains, so this poll sees
      // a finished print with no report acknowledged.
      if (c.left == Left::print_unreported) other->end();
      answer = poll();
    }
    ASSERT_TRUE(ready) << other->findings();
    ASSERT_TRUE(answer) << answer.error();
    const json& result = (*answer)["processed_jobs"][0];
    if (c.prints) {
      EXPECT_EQ(host->printed()["Kitchen Printer"], std::vector<std::string>{frame("Table 1: soup")});
      EXPECT_EQ(result["status"], "done") << result;
      continue;
    }
    EXPECT_TRUE(host->copies().empty());
    EXPECT_EQ(result, c.result);
    const auto reports = done_reports(backend, "/api/print-jobs/41");
    if (c.left == Left::print_unreported) {
      ASSERT_EQ(reports.size(), 1u);
      // The resent report carries the other process's printer and print time, not this agent's.
      EXPECT_EQ(reports[0],
                json({{"printed_at", other_print_time}, {"printer", "Bar Printer"}, {"status", "done"}}));
    } else {
      EXPECT_TRUE(reports.empty());
    }
  }
}

// A records folder that cannot be used, or must not be (another user could read or forge it), is
// not used: the agent prints and keeps its records itself, and says so once.
TEST_F(PollTest, RecordsFolderThatCannotBeUsedLeavesTheRecordsInThisProcess) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  // The per-user folder name under TMPDIR, suffixed with the effective uid.
  const std::string own = "quorlemint-printer-" + std::to_string(::geteuid());
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const fs::path& run, const fs::path& tmp)> spoil;
  };
  const std::vector<Case> cases = {
      {"files in the way",
       [&](const fs::path& run, const fs::path& tmp) {
         std::ofstream(run / "quorlemint-printer") << "x";
         std::ofstream(tmp / own) << "x";
       }},
      {"links to folders",
       [&](const fs::path& run, const fs::path& tmp) {
         fs::create_directory(run / "elsewhere");
         fs::create_symlink(run / "elsewhere", run / "quorlemint-printer");
         fs::create_symlink(run / "elsewhere", tmp / own);
       }},
      {"a folder open to others to write, another user's folder",
       [&](const fs::path& run, const fs::path& tmp) {
         fs::create_directory(run / "quorlemint-printer");
         ::chmod((run / "quorlemint-printer").c_str(), 0775);
         fs::create_directory(tmp / own);
         ::chmod((tmp / own).c_str(), 0700);
         // Hands the folder to another uid. Without the privilege for that, it is made writable by
         // everyone instead, which must also be refused.
         if (::chown((tmp / own).c_str(), ::geteuid() + 1, ::getegid()) != 0)
           ::chmod((tmp / own).c_str(), 0777);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedFolderVariable run("XDG_RUNTIME_DIR", "qp-run");
    testing::ScopedFolderVariable tmp("TMPDIR", "qp-tmp");
    c.spoil(run.path(), tmp.path());
    JobLedger::instance().clear();
    host->reset_records();
    backend.set_jobs(json::array({text_job(51, "Table 5")}));
    backend.set_reports(FakeReply::with(500));

    Channels channels;
    auto first = poll();
    auto second = poll();
    channels.stop();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*first)["successful_jobs"], 1);
    EXPECT_EQ((*second)["processed_jobs"][0]["already_printed"], true) << second->dump();
    EXPECT_EQ(host->copies().size(), 1u);
    std::vector<std::string> told;
    for (const auto& line : channels.logs())
      if (line.starts_with("⚠️ Job records kept by this agent alone (")) told.push_back(line);
    ASSERT_EQ(told.size(), 1u) << channels.out();
    EXPECT_TRUE(told[0].ends_with("): another agent of this user on this machine may print its jobs again"))
        << told[0];
    // Nothing was written through the links or into the refused folders.
    EXPECT_FALSE(fs::exists(run.path() / "elsewhere" / "jobs"));
    EXPECT_FALSE(fs::exists(tmp.path() / own / "jobs"));
  }
}

// Malformed jobs inside a valid array are skipped or printed but never stop the poll. Each invalid
// UTF-8 byte becomes U+FFFD, a 1 MiB text prints whole, and a non-array element is skipped.
TEST_F(PollTest, BadBackEndDataGivesSkipsAndErrorsNeverACrash) {
  write_config({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}});
  const std::string huge(1 << 20, 'x');
  // Raw bytes: an invalid UTF-8 sequence inside a string, and odd member types.
  backend.set_pull(FakeReply::with(200, R"([
    {"id": 1, "payload": {"text": "caf)"
                                        "\xff\xfe"
                                        R"(!"}, "printer": {"name": "K"}},
    {"id": 2, "payload": {"text": ")" + huge +
                                            R"("}, "printer": {"name": "K"}},
    {"id": 3, "payload": {"text": "x"}, "printer": "K"},
    {"id": 4, "payload": {"text": "x"}, "printer": {"name": null}},
    {"id": [[{"deep": [1, 2]}]], "image_path": 5, "payload": {"text": ["x"]}, "printer": {"name": "K"}},
    [], null, true
  ])"));
  auto answer = poll();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["successful_jobs"], 2);
  // Six skips: the printer given as a string, a null printer name, the nested id with a non-object
  // text, and the three non-object entries. Skips come before prints, so the two prints are
  // results 6 and 7.
  EXPECT_EQ((*answer)["skipped_jobs"], 6);
  const json& printed = (*answer)["processed_jobs"][6];
  EXPECT_EQ(printed["payload"], "caf\uFFFD\uFFFD!");
  EXPECT_EQ((*answer)["processed_jobs"][7]["payload_length"], huge.size());
  EXPECT_EQ((*answer)["processed_jobs"][0]["reason"], "No printer name in job");
  EXPECT_EQ((*answer)["processed_jobs"][1]["reason"], "No printer name in job");
  EXPECT_EQ((*answer)["processed_jobs"][2], json({{"job_id", json::parse(R"([[{"deep": [1, 2]}]])")},
                                                  {"reason", "No payload in job"},
                                                  {"status", "skipped"}}));
  ASSERT_EQ(host->printed()["Kitchen Printer"].size(), 2u);
  EXPECT_EQ(host->printed()["Kitchen Printer"][0], frame("caf\uFFFD\uFFFD!"));

  // A body nested a million brackets deep is refused by the parser's recursion limit, and the poll
  // rejects.
  backend.set_pull(FakeReply::with(200, std::string(1 << 20, '[') + std::string(1 << 20, ']')));
  auto deep = poll();
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("Failed to parse response: parse error: recursion limit exceeded"))
      << deep.error();
}

// The id is written as its JSON text and percent-encoded as one segment. Numbers and null appear
// plain, while a string keeps its quotes as %22 and has slash, question mark, hash, space and
// non-ASCII bytes encoded.
TEST(JobStatusUrl, IdIsOnePathSegment) {
  struct Case {
    json id;
    std::string path;
  };
  for (const auto& c : std::vector<Case>{{17, "/17"},
                                         {-3, "/-3"},
                                         {1.5, "/1.5"},
                                         {"abc", "/%22abc%22"},
                                         {"a/../../x", "/%22a%2F..%2F..%2Fx%22"},
                                         {"a?b#c", "/%22a%3Fb%23c%22"},
                                         {"é 1", "/%22%C3%A9%201%22"},
                                         {nullptr, "/null"},
                                         {json::object({{"k", 1}}), "/%7B%22k%22%3A1%7D"}})
    EXPECT_EQ(job_status_url("http://h", c.id), "http://h/api/print-jobs" + c.path) << c.id;
}

// Replaces only the value of the top-level key, or the second element of the array form, with
// eight asterisks, and leaves every other byte alone, including a nested member named key.
// Unparsable text, a duplicated key, a byte-order mark, deep nesting or empty text gives an empty
// string.
TEST(MaskConfigKey, HidesTheRecordsKeyAndShowsNothingItCannotParse) {
  struct Case {
    std::string text, masked;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"domainUrl": "u", "key": "s3cr\"et"})", R"({"domainUrl": "u", "key": "********"})"},
           {"{\n  \"key\" :\n \"abc\",\n  \"x\": 1\n}", "{\n  \"key\" :\n \"********\",\n  \"x\": 1\n}"},
           {R"({"key": 12345})", R"({"key": ********})"},
           {R"({"k\u0065y": "s3cret", "printerMappings": {"key": "K"}})",
            R"({"k\u0065y": "********", "printerMappings": {"key": "K"}})"},
           {R"(["u", "s3cret", null, {"key": "K"}, null, null])",
            R"(["u", "********", null, {"key": "K"}, null, null])"},
           {R"(["u", {"nested": "s3cret"}])", R"(["u", ********])"},
           {R"(["u"])", R"(["u"])"},
           {R"({"domainUrl": "u"})", R"({"domainUrl": "u"})"},
           {R"({"key": "unterminated)", ""},
           {R"({"keyboard": "visible", "key"})", ""},
           {R"({"key": "a", "key": "s3cret"})", ""},
           {"\xEF\xBB\xBF{\"key\": \"s3cret\"}", ""},
           {std::string(200, '[') + "\"s3cret\"" + std::string(200, ']'), ""},
           {"", ""}})
    EXPECT_EQ(mask_config_key(c.text), c.masked) << c.text;
}

}  // namespace
}  // namespace qp
