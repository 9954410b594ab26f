/*
 * Runs the picture-printing commands. Each logs its start and hands the printer name and image
 * text to a blocking-pool task that owns copies of them. It then waits for the task through
 * answer_print_task, which logs the outcome and answers success or failure. The base64 and URL
 * routines' results are wrapped in ImagePrintOutcome, while the 80mm routine's result is returned
 * as it is. Two commands share the same base64 task and differ only in their texts.
 */
#include "jobs/image_commands.hpp"

#include "jobs/command_result.hpp"
#include "platform/task_runtime.hpp"
#include "printing/image_80mm.hpp"
#include "printing/image_printing.hpp"
#include "printing/log_buffer.hpp"

namespace qp {
namespace {

// Answer prefix shared by all four commands when the task itself ends abnormally; only the log
// lines name the kind of image.
constexpr const char* kTaskFailed = "Image processing task failed: ";

}  // namespace

std::future<ImagePrintOutcome> blocking_print_image_base64_task(std::string printer_name,
                                                                std::string base64_image) {
  return platform::run_blocking([printer = std::move(printer_name), image = std::move(base64_image)] {
    // Wrapped in ImagePrintOutcome, so this future has the same type as the one answer_print_task
    // takes.
    return ImagePrintOutcome(print_image_base64(printer, image));
  });
}

std::future<ImagePrintOutcome> blocking_print_image_80mm_task(std::string printer_name,
                                                              std::string base64_image) {
  return platform::run_blocking([printer = std::move(printer_name), image = std::move(base64_image)] {
    return print_image_80mm(printer, image);
  });
}

std::future<ImagePrintOutcome> blocking_print_image_url_task(std::string printer_name,
                                                             std::string image_url) {
  return platform::run_blocking([printer = std::move(printer_name), url = std::move(image_url)] {
    return ImagePrintOutcome(download_and_print_image(printer, url));
  });
}

nlohmann::json print_image_to_thermal_printer(const std::string& printer_name,
                                              const std::string& base64_image) {
  log_line("Printing base64 image to thermal printer: " + printer_name);
  return answer_print_task({"❌ Base64 image processing task failed: ", kTaskFailed,
                            "❌ Failed to print base64 image to thermal printer: ",
                            "✅ Base64 image printed successfully to thermal printer: " + printer_name,
                            "Image printed successfully to " + printer_name},
                           blocking_print_image_base64_task(printer_name, base64_image));
}

// Uses the same base64 task as print_image_to_thermal_printer; only the texts differ, and its
// success log and answer leave out the printer name.
nlohmann::json print_image_to_thermal(const std::string& printer_name, const std::string& png_base64) {
  log_line("Printing image to thermal printer: " + printer_name);
  return answer_print_task({"❌ Image processing task failed: ", kTaskFailed, "❌ Image print failed: ",
                            "✅ Image printed successfully", "Image printed successfully"},
                           blocking_print_image_base64_task(printer_name, png_base64));
}

nlohmann::json print_image_to_80mm_fast_printer(const std::string& printer_name,
                                                const std::string& base64_image) {
  log_line("Printing base64 image to 80mm fast printer: " + printer_name);
  return answer_print_task({"❌ Base64 image processing task failed: ", kTaskFailed,
                            "❌ Failed to print base64 image to 80mm fast printer: ",
                            "✅ Base64 image printed successfully to 80mm fast printer: " + printer_name,
                            "Image printed successfully to 80mm fast printer " + printer_name},
                           blocking_print_image_80mm_task(printer_name, base64_image));
}

nlohmann::json print_image_from_url(const std::string& printer_name, const std::string& image_url) {
  log_line("Printing image from URL to thermal printer: " + printer_name);
  // The URL is handed on unchanged; the download runs inside the task, so a failed download comes
  // back through the task's outcome, not from this function.
  return answer_print_task({"❌ Image from URL processing task failed: ", kTaskFailed,
                            "❌ Failed to print image from URL to thermal printer: ",
                            "✅ Image from URL printed successfully to thermal printer: " + printer_name,
                            "Image from URL printed successfully to " + printer_name},
                           blocking_print_image_url_task(printer_name, image_url));
}

}  // namespace qp
