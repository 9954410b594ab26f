#include "jobs/drawer_commands.hpp"

#include "jobs/command_result.hpp"
#include "platform/task_runtime.hpp"
#include "printing/escpos_commands.hpp"
#include "printing/log_buffer.hpp"

namespace qp {
namespace {

std::string pin_text(bool pin) { return pin ? "1" : "2"; }

struct DrawerCommandTexts {
  std::string done_log;
  std::string done_message;
  std::string failed_log;  // followed by the routine's error
  std::string task_failed;  // followed by the task's description, in the log and the answer
};

nlohmann::json finish(const DrawerCommandTexts& texts, std::future<std::expected<void, std::string>> task) {
  auto outcome = await_task(task);
  if (!outcome) {
    log_line("❌ " + texts.task_failed + outcome.error());
    return command_failure(texts.task_failed + outcome.error());
  }
  if (!*outcome) {
    log_line(texts.failed_log + outcome->error());
    return command_failure(outcome->error());
  }
  log_line(texts.done_log);
  return command_success(texts.done_message);
}

}  // namespace

std::future<std::expected<void, std::string>> blocking_open_drawer_task(std::string printer_name, bool pin) {
  return platform::run_blocking(
      [printer = std::move(printer_name), pin] { return pulse_cash_drawer(printer, pin); });
}

std::future<std::expected<void, std::string>> blocking_cut_paper_task(std::string printer_name, bool pin) {
  return platform::run_blocking(
      [printer = std::move(printer_name), pin] { return cut_paper_on_printer(printer, pin); });
}

nlohmann::json open_drawer(const std::string& printer_name, bool pin_value) {
  log_line("Opening cash drawer on printer: " + printer_name + " (pin: " + pin_text(pin_value) + ")");
  return finish({"✅ Cash drawer opened successfully on printer: " + printer_name,
                 "Cash drawer opened successfully on printer " + printer_name,
                 "❌ Failed to open cash drawer on printer: ", "Cash drawer task failed: "},
                blocking_open_drawer_task(printer_name, pin_value));
}

nlohmann::json cut_paper(const std::string& printer_name, bool pin_value) {
  log_line("Cutting paper on printer: " + printer_name + " (pin: " + pin_text(pin_value) + ")");
  return finish({"✅ Paper cut successfully on printer: " + printer_name,
                 "Paper cut successfully on printer " + printer_name, "❌ Failed to cut paper on printer: ",
                 "Paper cut task failed: "},
                blocking_cut_paper_task(printer_name, pin_value));
}

nlohmann::json clear_printer_jobs(const std::string& printer_name) {
  log_line("🧹 Clearing print jobs for printer: " + printer_name);
  (void)clear_stuck_jobs(printer_name);  // it only logs; nothing to fail
  return command_success("Successfully cleared print jobs for printer " + printer_name);
}

}  // namespace qp
