#pragma once
// The back end's printer list and the connection test, and the request rules every back-end
// exchange follows: trailing slashes off the base URL, the key header, a new client per request.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "printing/json_depth.hpp"

namespace qp {

inline constexpr std::string_view API_KEY_HEADER = "x-quorlemint-key";
// Far above any real answer; a body beyond it is refused before it is all in memory.
inline constexpr std::size_t MAX_BACKEND_BODY_BYTES = std::size_t{64} << 20;

// `domain_url` with every trailing '/' removed, nothing else.
std::string backend_base_url(std::string_view domain_url);

// A request carrying the API key header unchanged.
platform::HttpRequest backend_request(std::string method, std::string url, const std::string& key);

// One JSON value with only white space around it; a byte-order mark and nesting deeper than
// MAX_JSON_DEPTH are refused.
// The error is the reader's message, naming line and column.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

// The elements whose `printing_choice` is exactly the string "directPrint", in order.
std::vector<nlohmann::json> filter_direct_print_printers(const std::vector<nlohmann::json>& printers);

// Command bodies; an error is the bare rejection text.
std::expected<nlohmann::json, std::string> fetch_printers(const std::string& domain_url,
                                                          const std::string& key);
std::expected<nlohmann::json, std::string> test_connection(const std::string& domain_url,
                                                           const std::string& key,
                                                           const std::string& config_path);

}  // namespace qp
