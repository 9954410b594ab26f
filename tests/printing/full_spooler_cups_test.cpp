// A spooler that turns a job away only for want of room against every other refusal: real CUPS
// schedulers with low job limits, whose "printers" take no job, so the jobs stay active.
#include <gtest/gtest.h>

#include <optional>

#include "jobs/command_result.hpp"
#include "jobs/test_print_commands.hpp"
#include "platform/printer_host.hpp"
#include "platform/process.hpp"
#include "printing/share_printing.hpp"
#include "support/cups_server.hpp"

namespace qp {
namespace {

using testing::CupsServer;

struct Case {
  std::string printer;
  std::optional<std::string> spooler_full;  // the spooler's words when the job is to wait
  std::string failure;                      // else the text of the failed print; empty: printed
};

// Each case prints one job to the scheduler in turn, so earlier cases fill its limits.
void print_in_turn(CupsServer& scheduler, const std::vector<Case>& cases) {
  ASSERT_TRUE(scheduler.available()) << scheduler.failure();
  auto previous = platform::printer_host();
  platform::set_printer_host(platform::make_cups_printer_host({scheduler.socket()}));
  const std::string refused = "The CUPS scheduler at " + scheduler.socket() + " refused the print job: ";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + ": " + c.printer);
    auto printed = print_raw_to_printer(c.printer, {0x1B, 0x40, static_cast<std::uint8_t>(i)});
    if (!c.spooler_full && c.failure.empty()) {
      EXPECT_TRUE(printed) << printed.error();
      continue;
    }
    ASSERT_FALSE(printed);
    if (c.spooler_full)
      EXPECT_EQ(printed.error().wait, (PrintWait{false, refused + *c.spooler_full}));
    else
      EXPECT_EQ(printed.error().wait, std::nullopt);
    EXPECT_EQ(printed.error(),
              "Print failed: " + (c.failure.empty() ? refused + *c.spooler_full : c.failure) + "\r\n");
  }
  platform::set_printer_host(previous);
}

TEST(FullSpooler, TheSchedulersJobLimitsAreAWaitAndItsOtherRefusalsAFailure) {
  {
    CupsServer scheduler("MaxJobs 5\nMaxJobsPerPrinter 2\n");
    for (const char* name : {"A", "B", "Quota", "Closed"}) scheduler.add_queue(name).hold_jobs();
    // A page quota refuses with the job limits' words, and may not clear for its whole period.
    platform::run_process("lpadmin", {"-h", scheduler.socket(), "-p", "Quota", "-o", "job-page-limit=100"});
    scheduler.reject_jobs("Closed");
    print_in_turn(scheduler, {
                                 {"A", {}, ""},
                                 {"A", {}, ""},
                                 {"A", "Quota limit reached.", ""},  // MaxJobsPerPrinter
                                 {"Quota", {}, ""},
                                 {"Quota", {}, ""},
                                 {"Quota",
                                  {},
                                  "The CUPS scheduler at " + scheduler.socket() +
                                      " refused the print job: Quota limit reached."},
                                 {"Closed", {}, "Access is denied."},
                                 {"Missing", {}, "The network name cannot be found."},
                                 {"B", {}, ""},
                                 {"B", "Too many active jobs.", ""},  // MaxJobs
                                 {"A", "Too many active jobs.", ""},
                             });
    // The page's test prints show a full spooler as the failure it is for them, with its text.
    auto previous = platform::printer_host();
    platform::set_printer_host(platform::make_cups_printer_host({scheduler.socket()}));
    const std::string refused =
        "The CUPS scheduler at " + scheduler.socket() + " refused the print job: Too many active jobs.";
    EXPECT_EQ(test_print("B"),
              command_failure("Print failed. Stderr: " + refused + ", Stdout: 0 file(s) copied."));
    EXPECT_EQ(test_batched_print("B", nlohmann::json::array({1})),
              command_failure("Print failed: " + refused + "\r\n"));
    platform::set_printer_host(previous);
  }
  CupsServer scheduler("MaxJobsPerUser 2\n");
  for (const char* name : {"A", "B"}) scheduler.add_queue(name).hold_jobs();
  print_in_turn(scheduler, {
                               {"A", {}, ""},
                               {"B", {}, ""},
                               {"B", "Quota limit reached.", ""},  // MaxJobsPerUser
                               {"A", "Quota limit reached.", ""},
                           });
}

// The refusals a scheduler other than this CUPS may give, and those CUPS gives on other grounds.
TEST(FullSpooler, OnlyARefusalForWantOfRoomIsAWait) {
  struct Refusal {
    int status;
    std::string message;
    bool wait;
  };
  const std::vector<Refusal> refusals = {
      {0x050B, "Too many jobs", true},              // server-error-too-many-jobs
      {0x0507, "Busy", true},                       // server-error-busy
      {0x0404, "Too many active jobs.", true},      // client-error-not-possible: MaxJobs
      {0x0404, "Quota limit reached.", true},       // and the per-printer and per-user limits
      {0x0404, "Trop de tâches en cours.", false},  // asked in English, never answered so
      {0x0404, "The printer or class is not shared.", false},
      {0x0406, "The printer or class does not exist.", false},  // client-error-not-found
      {0x0506, "Destination is not accepting jobs.", false},    // server-error-not-accepting-jobs
      {0x0500, "Too many active jobs.", false},                 // server-error-internal-error
      {0x0505, "Try again", false},                             // server-error-temporary-error
      {0x0000, "successful-ok", false},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(platform::cups_refusal_is_spooler_full(r.status, r.message), r.wait)
        << std::hex << r.status << " " << r.message;
}

}  // namespace
}  // namespace qp
