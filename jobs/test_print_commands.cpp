/*
 * Runs the two printer checks that need no back end: a test page with a UTC stamp sent through the
 * printer's share, and one raw stream built from a section per job. Each logs its outcome and
 * wraps it in a command result.
 */
#include "jobs/test_print_commands.hpp"

#include <ctime>
#include <vector>

#include "jobs/command_result.hpp"
#include "printing/escpos_commands.hpp"
#include "printing/log_buffer.hpp"
#include "printing/printer_queries.hpp"
#include "printing/share_printing.hpp"

namespace qp {

std::string test_page_text(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[64];
  // The 19-character stamp always fits the 64-byte buffer, so n is its length.
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  return "=== TEST PRINT ===\nPOS80 Thermal Printer\n" + std::string(stamp, n) + "\n==================";
}

nlohmann::json test_print(const std::string& printer_name) {
  log_line("Running test print on printer: " + printer_name);
  const std::string page = test_page_text(std::chrono::system_clock::now());
  if (auto printed = print_text_via_share(printer_name, page); !printed) {
    log_line("❌ Test print failed: " + printed.error());
    return command_failure(printed.error());
  }
  log_line("✅ Test print completed successfully");
  return command_success("Test print completed successfully");
}

std::expected<nlohmann::json, std::string> test_batched_print(const std::string& printer_name,
                                                              const nlohmann::json& jobs) {
  log_line("🧪 Testing batched print on printer: " + printer_name);
  auto available = check_printer_availability(printer_name);
  if (!available) return std::unexpected(available.error());
  // A failed availability query passes its own text through; a printer reported absent gets its
  // own message.
  if (!*available) return std::unexpected("Printer '" + printer_name + "' is not available");

  std::vector<TestJob> sections;
  // Anything but an array gives no sections, yet the empty batch stream is still printed and
  // jobs_processed is 0.
  if (jobs.is_array()) {
    sections.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i)
      sections.push_back(TestJob{"Test job " + std::to_string(i + 1) + " content", jobs[i], "text"});
  }
  if (auto printed = print_raw_to_printer(printer_name, build_batch_test_stream(sections)); !printed) {
    log_line("❌ Batched print test failed: " + printed.error());
    // A print failure is a failed CommandResult, not a rejection, unlike the availability checks
    // above.
    return command_failure(printed.error());
  }
  log_line("✅ Batched print test completed successfully!");
  nlohmann::json answer = command_success("Batched print test completed on printer " + printer_name);
  answer["jobs_processed"] = sections.size();
  return answer;
}

}  // namespace qp
