#pragma once
// What the computer knows about its printers, asked through the printer host.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qp {

// Each fails only when the query program cannot be started.
std::expected<std::vector<std::string>, std::string> list_printers();
std::expected<bool, std::string> check_printer_availability(const std::string& printer_name);
std::expected<nlohmann::json, std::string> check_printer_sharing(const std::string& printer_name);
std::expected<nlohmann::json, std::string> get_printer_troubleshooting_info(const std::string& printer_name);

// The scripts, with the name escaped so that it cannot change them.
std::string list_printers_script();
std::string availability_script(const std::string& printer_name);
std::string sharing_script(const std::string& printer_name);

}  // namespace qp
