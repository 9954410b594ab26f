#pragma once
// Pairs back-end printers with local ones, and reads one printer mapping.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qp {

// One PrinterMatch object per back-end printer, in order.
std::vector<nlohmann::json> match_printers(const std::vector<nlohmann::json>& api_printers,
                                           const std::vector<std::string>& local_printers);

// The local printer a mapping member names, or empty.
std::string extract_printer_name(const nlohmann::json& mapping);

}  // namespace qp
