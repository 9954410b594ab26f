#include "jobs/backend_client.hpp"

#include "printing/log_buffer.hpp"
#include "printing/printer_matching.hpp"
#include "printing/printer_queries.hpp"

namespace qp {
namespace {

constexpr auto kReplaceInvalid = nlohmann::json::error_handler_t::replace;

std::string without_exception_tag(std::string message) {
  // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." reads better without the tag.
  if (message.starts_with("[json.exception.")) {
    auto end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

}  // namespace

std::string backend_base_url(std::string_view domain_url) {
  while (domain_url.ends_with('/')) domain_url.remove_suffix(1);
  return std::string(domain_url);
}

platform::HttpRequest backend_request(std::string method, std::string url, const std::string& key) {
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back(std::string(API_KEY_HEADER), key);
  request.max_body_bytes = MAX_BACKEND_BODY_BYTES;
  return request;
}

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  // The reader would skip a byte-order mark silently; the back end's JSON must not carry one.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("parse error at line 1, column 1: unexpected byte-order mark"));
  // Copying and writing a value recurse once per level: bound the nesting so that hostile data
  // cannot exhaust the stack.
  struct TooDeep {};
  auto bounded = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) && depth >= MAX_JSON_DEPTH)
      throw TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(text, bounded);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(without_exception_tag(e.what()));
  } catch (const TooDeep&) {
    return std::unexpected("parse error: recursion limit exceeded: more than " +
                           std::to_string(MAX_JSON_DEPTH) + " nested arrays or objects");
  }
}

std::vector<nlohmann::json> filter_direct_print_printers(const std::vector<nlohmann::json>& printers) {
  std::vector<nlohmann::json> kept;
  for (const auto& printer : printers) {
    if (!printer.is_object()) continue;
    auto choice = printer.find("printing_choice");
    if (choice != printer.end() && choice->is_string() &&
        choice->get_ref<const std::string&>() == "directPrint")
      kept.push_back(printer);
  }
  return kept;
}

std::expected<nlohmann::json, std::string> fetch_printers(const std::string& domain_url,
                                                          const std::string& key) {
  print_line("fetch_printers command called!");
  const std::string url = backend_base_url(domain_url) + "/api/printer-details";
  print_line("Calling API: " + url);

  auto request = backend_request("GET", url, key);
  bool success_status = false;
  // The status decides before the body is read: outside 2xx the body is never read, and a 2xx
  // status line is written even when the body then breaks.
  request.on_headers = [&](const platform::HttpResponse& head) {
    success_status = head.status >= 200 && head.status <= 299;
    if (success_status) print_line("API response status: " + platform::status_with_reason(head.status));
    return success_status;
  };
  auto response = platform::http_send(request);
  if (!response) {
    // A body that broke off after a good status is a read failure, reported like a parse failure.
    if (success_status) print_line("Error parsing JSON: " + response.error());
    return std::unexpected(response.error());
  }
  if (!success_status) return nlohmann::json{{"success", false}};

  auto parsed = parse_json_text(response->body);
  if (!parsed) {
    const std::string error = "error decoding response body: " + parsed.error();
    print_line("Error parsing JSON: " + error);
    return std::unexpected(error);
  }
  print_line("API printers: " + parsed->dump(-1, ' ', false, kReplaceInvalid));

  std::vector<nlohmann::json> printers;
  if (parsed->is_array()) printers = filter_direct_print_printers(parsed->get<std::vector<nlohmann::json>>());

  std::vector<std::string> local_printers;
  if (auto listed = list_printers()) local_printers = std::move(*listed);

  auto matches = match_printers(printers, local_printers);
  return nlohmann::json{{"localPrinters", local_printers},
                        {"mappedPrinters", matches},
                        {"printers", printers},
                        {"success", true}};
}

std::expected<nlohmann::json, std::string> test_connection(const std::string& domain_url,
                                                           const std::string& key,
                                                           const std::string& /*config_path*/) {
  auto request = backend_request("GET", domain_url, key);
  request.read_body = false;
  auto response = platform::http_send(request);
  if (!response) return std::unexpected(response.error());
  return nlohmann::json{{"success", response->status >= 200 && response->status <= 299}};
}

}  // namespace qp
