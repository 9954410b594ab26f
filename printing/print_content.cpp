/*
 * Routes a print request by kind: text goes straight to the share route, and an image URL goes to
 * a background task that downloads and prints it. The caller waits up to a limit and then cancels
 * through a PrintGate it shares with the task, which checks the gate before sending. Every outcome
 * becomes a ContentPrint carrying the wait and timed-out flags.
 */
#include "printing/print_content.hpp"

#include <memory>

#include "platform/task_runtime.hpp"
#include "printing/image_printing.hpp"
#include "printing/log_buffer.hpp"
#include "printing/print_gate.hpp"
#include "printing/share_printing.hpp"

namespace qp {
namespace {

std::string task_failure(const std::exception_ptr& e) {
  return "Image printing task failed: " + platform::exception_text(e);
}

ContentPrint printed(PrintResult result) {
  ContentPrint outcome;
  if (!result) {
    outcome.wait = result.error().wait;
    outcome.result = std::unexpected(std::move(result.error()));
  }
  return outcome;
}

ContentPrint print_image_content(const std::string& printer_name, const std::string& url,
                                 std::chrono::milliseconds limit) {
  log_line("🖨️ Printing image from URL: " + url);
  auto gate = std::make_shared<PrintGate>();
  std::future<PrintResult> task;
  try {
    // The lambda copies the printer name and URL and holds the gate, since after a timeout this
    // function returns while the task may still run.
    task = platform::run_blocking([printer = printer_name, url = url, gate] {
      return download_and_print_image(printer, url, gate.get());
    });
  } catch (...) {
    return printed(std::unexpected(task_failure(std::current_exception())));
  }
  ContentPrint outcome;
  // Once the task has started sending, the print will happen: wait for it and report what it did.
  if (task.wait_for(limit) != std::future_status::ready && gate->try_cancel()) {
    outcome.timed_out = true;
    outcome.result = std::unexpected(
        "Print operation timed out after " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds");
    return outcome;
  }
  // Reached when the task finished in time or try_cancel refused. task.get() then blocks until the
  // task ends, past the limit if need be, and rethrows whatever the task threw.
  try {
    outcome = printed(task.get());
  } catch (...) {
    outcome.result = std::unexpected(task_failure(std::current_exception()));
  }
  return outcome;
}

}  // namespace

ContentPrint print_content(const std::string& printer_name, const std::string& payload,
                           const std::string& kind, std::chrono::milliseconds limit) {
  if (kind == "text") {
    log_line("🖨️ Printing regular text content");
    return printed(print_text_via_share(printer_name, payload));
  }
  if (kind == "image") return print_image_content(printer_name, payload, limit);
  // Any other kind, the empty string included, fails without printing.
  return printed(std::unexpected(std::string("No valid content found to print")));
}

}  // namespace qp
