#pragma once
// The four picture commands: each runs its print routine as a blocking-pool task and answers a
// CommandResult; they never reject once their arguments are read.
#include <expected>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

namespace qp {

using ImagePrintOutcome = std::expected<void, std::string>;

// Each task owns its two texts and runs its routine exactly once.
std::future<ImagePrintOutcome> blocking_print_image_base64_task(std::string printer_name,
                                                                std::string base64_image);
std::future<ImagePrintOutcome> blocking_print_image_80mm_task(std::string printer_name,
                                                              std::string base64_image);
std::future<ImagePrintOutcome> blocking_print_image_url_task(std::string printer_name, std::string image_url);

nlohmann::json print_image_to_thermal_printer(const std::string& printer_name,
                                              const std::string& base64_image);
nlohmann::json print_image_to_thermal(const std::string& printer_name, const std::string& png_base64);
nlohmann::json print_image_to_80mm_fast_printer(const std::string& printer_name,
                                                const std::string& base64_image);
nlohmann::json print_image_from_url(const std::string& printer_name, const std::string& image_url);

}  // namespace qp
