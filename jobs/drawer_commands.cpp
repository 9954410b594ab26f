/*
 * Runs the cash-drawer pulse and the paper cut as blocking-pool tasks that own their arguments,
 * then waits for each through answer_print_task, which logs the outcome and answers success or
 * failure. Clearing stuck jobs runs inline and answers success with no task.
 */
#include "jobs/drawer_commands.hpp"

#include "jobs/command_result.hpp"
#include "platform/task_runtime.hpp"
#include "printing/escpos_commands.hpp"
#include "printing/log_buffer.hpp"

namespace qp {
namespace {

// Pin flag as shown in the log: true reads "1", false "2".
std::string pin_text(bool pin) { return pin ? "1" : "2"; }

}  // namespace

std::future<std::expected<void, std::string>> blocking_open_drawer_task(std::string printer_name, bool pin) {
  // The name is moved into the lambda, so the task owns its own copy and does not rely on the
  // caller's string while it runs.
  return platform::run_blocking(
      [printer = std::move(printer_name), pin] { return pulse_cash_drawer(printer, pin); });
}

std::future<std::expected<void, std::string>> blocking_cut_paper_task(std::string printer_name, bool pin) {
  return platform::run_blocking(
      [printer = std::move(printer_name), pin] { return cut_paper_on_printer(printer, pin); });
}

nlohmann::json open_drawer(const std::string& printer_name, bool pin_value) {
  log_line("Opening cash drawer on printer: " + printer_name + " (pin: " + pin_text(pin_value) + ")");
  // The first two texts are followed by the task's description and the third by the routine's
  // error; both success texts carry the printer name themselves.
  return answer_print_task({"❌ Cash drawer task failed: ", "Cash drawer task failed: ",
                            "❌ Failed to open cash drawer on printer: ",
                            "✅ Cash drawer opened successfully on printer: " + printer_name,
                            "Cash drawer opened successfully on printer " + printer_name},
                           blocking_open_drawer_task(printer_name, pin_value));
}

nlohmann::json cut_paper(const std::string& printer_name, bool pin_value) {
  log_line("Cutting paper on printer: " + printer_name + " (pin: " + pin_text(pin_value) + ")");
  return answer_print_task(
      {"❌ Paper cut task failed: ", "Paper cut task failed: ", "❌ Failed to cut paper on printer: ",
       "✅ Paper cut successfully on printer: " + printer_name,
       "Paper cut successfully on printer " + printer_name},
      blocking_cut_paper_task(printer_name, pin_value));
}

nlohmann::json clear_printer_jobs(const std::string& printer_name) {
  log_line("🧹 Clearing print jobs for printer: " + printer_name);
  (void)clear_stuck_jobs(printer_name);  // it only logs; nothing to fail
  // Answers success whatever the clearing found, since its result is discarded.
  return command_success("Successfully cleared print jobs for printer " + printer_name);
}

}  // namespace qp
