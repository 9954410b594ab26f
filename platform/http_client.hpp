#pragma once
// One HTTP(S) exchange per call, each on a fresh client: nothing is shared between requests.
// Proxies come from the environment as libcurl reads it (https_proxy, no_proxy, ...); what a
// proxy answers to the tunnel request is never taken for the server's answer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qp::platform {

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> json_body;              // sent with content-type: application/json
  std::optional<std::chrono::milliseconds> timeout;  // whole exchange; none waits as long as the link lasts
  std::size_t max_body_bytes = std::numeric_limits<std::size_t>::max();
  bool read_body = true;  // false: the exchange ends once the status and headers have arrived
  // When set, body bytes go here instead of into the response; returning false aborts.
  std::function<bool(std::string_view)> on_body_chunk;
  // Called once the final response's status and headers have arrived, before any body byte is read;
  // returning false ends the exchange there, as `read_body = false` does.
  std::function<bool(const HttpResponse&)> on_headers;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string final_url;
  // The final response's headers, names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header (name compared without case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// The error is the client's description of the failure: a kind text ("builder error",
// "error sending request", "error following redirect", "request or response body error"),
// then " for url (<url>)" when a URL was parsed, then ": <cause>".
std::expected<HttpResponse, std::string> http_send(const HttpRequest& request);

// The standard reason phrase of a status code, or empty when it has none.
std::string_view reason_phrase(long status);

// "200 OK"; a code without a phrase reads "<code> <unknown status code>".
std::string status_with_reason(long status);

// Whether a header value can be sent: no byte below 0x20 but tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);

namespace http_client_testing {
// A PEM file whose certificates replace the system's trusted ones for later exchanges; empty
// restores the system's.
void set_trusted_certificates(std::string pem_file);
}  // namespace http_client_testing

}  // namespace qp::platform
