#pragma once
// The drawer, cut and clear commands: thin shells around the ESC/POS routines, answering a
// CommandResult once their arguments are read.
#include <expected>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

namespace qp {

// Blocking-pool tasks owning the printer name and the pin flag (true selects pin "1").
std::future<std::expected<void, std::string>> blocking_open_drawer_task(std::string printer_name, bool pin);
std::future<std::expected<void, std::string>> blocking_cut_paper_task(std::string printer_name, bool pin);

nlohmann::json open_drawer(const std::string& printer_name, bool pin_value);
nlohmann::json cut_paper(const std::string& printer_name, bool pin_value);
nlohmann::json clear_printer_jobs(const std::string& printer_name);

}  // namespace qp
