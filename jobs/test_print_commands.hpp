#pragma once
// Proof that a local printer works, without the back end: a stamped test page, and one stream
// holding a test section per job.
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace qp {

// The four lines of the test page, the time in UTC as "%Y-%m-%d %H:%M:%S".
std::string test_page_text(std::chrono::system_clock::time_point now);

// Always a CommandResult.
nlohmann::json test_print(const std::string& printer_name);

// A CommandResult with `jobs_processed`, or the bare rejection when the printer cannot be confirmed.
std::expected<nlohmann::json, std::string> test_batched_print(const std::string& printer_name,
                                                              const nlohmann::json& jobs);

}  // namespace qp
