/*
 * Sends one HTTP or HTTPS request through libcurl and returns the final response of the redirect
 * chain. http_send checks the URL and headers before anything is sent, then runs a blocking
 * transfer; on_header finds the final response among interim answers and followed redirects, and
 * on_body enforces the byte limit or hands chunks to the caller's sink. Both callbacks share one
 * Exchange per call. A certificate file set through the testing namespace is copied under a mutex
 * at the start of each request. Errors are worded by cause: body limit, sink, redirects, failure
 * after the headers, or sending.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace qp::platform {
namespace {

// Guards trusted_certificates; http_send copies the value under the lock, so a later change cannot
// alter a request already being set up.
std::mutex trusted_mutex;
std::string trusted_certificates;  // empty: the system's

// curl_global_init must run before any handle is made; call_once makes that hold when requests
// start on several threads at once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// OR-ing 0x20 folds ASCII upper case onto lower: 'A' (0x41) becomes 'a' (0x61), while '@' (0x40)
// becomes '`' (0x60), outside a to z.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// Per-request state reached from both callbacks through HEADERDATA and WRITEDATA; block_status and
// block_has_location describe the header block now being read.
struct Exchange {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  HttpResponse response;
  bool headers_done = false;  // the final response's header block is complete
  long block_status = 0;
  bool block_has_location = false;
  bool over_limit = false;
  bool aborted_by_sink = false;
  bool stopped_after_headers = false;
  std::size_t received = 0;
};

// libcurl calls this once per header line of every response in the chain, status and blank lines
// included; returning fewer bytes than given aborts the transfer with a write error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // A blank line ends one response's headers; a redirect or 100 Continue starts another.
  if (line == "\r\n" || line == "\n") {
    // Interim (1xx) answers and redirects that will be followed are not the final response, nor is
    // a proxy's answer to the tunnel request: libcurl keeps that one as the CONNECT code, not as
    // the response code.
    const bool redirect = ex->block_status >= 300 && ex->block_status < 400 && ex->block_has_location;
    long response_code = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &response_code);
    // 100 then 200: at the first blank line block_status is 100, so not done; at the second it is
    // 200 and done. A 302 with Location is skipped as followed; a 302 without one is final.
    ex->headers_done = ex->block_status >= 200 && !redirect && response_code == ex->block_status;
    if (ex->headers_done) {
      ex->response.status = ex->block_status;
      char* effective = nullptr;
      curl_easy_getinfo(ex->handle, CURLINFO_EFFECTIVE_URL, &effective);
      ex->response.final_url = effective ? effective : ex->request->url;
      // Whoever needs only the status gets it now: a body that is slow, held or cut plays no part.
      bool go_on = ex->request->read_body;
      try {
        if (go_on && ex->request->on_headers) go_on = ex->request->on_headers(ex->response);
      } catch (...) {  // nothing may unwind through the library
        ex->aborted_by_sink = true;
        return 0;
      }
      if (!go_on) {
        ex->stopped_after_headers = true;
        return 0;
      }
    }
  } else if (line.starts_with("HTTP/")) {
    // A status line starts a new block, so headers of earlier interim or redirect responses are
    // dropped and only the final block's headers remain.
    ex->headers_done = false;
    ex->block_has_location = false;
    ex->response.headers.clear();
    auto space = line.find(' ');
    // "HTTP/1.1 204 No Content" gives the three characters after the first space, "204", so 204; a
    // line with no space gives 0.
    ex->block_status =
        space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && !ex->headers_done) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    if (name == "location") ex->block_has_location = true;
    ex->response.headers.emplace_back(std::move(name), std::string(value));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (!ex->request->read_body) {
    ex->stopped_after_headers = true;
    return 0;
  }
  // Written as a subtraction so received + n cannot overflow; received never exceeds the limit.
  // With max 10, received 8 and n 3, 3 > 2 marks over_limit; reaching exactly 10 is allowed.
  if (n > ex->request->max_body_bytes - ex->received) {
    ex->over_limit = true;
    return 0;
  }
  ex->received += n;
  // With a sink the body goes there and response.body stays empty; a false answer aborts the
  // transfer.
  if (ex->request->on_body_chunk) {
    if (!ex->request->on_body_chunk(std::string_view(data, n))) {
      ex->aborted_by_sink = true;
      return 0;
    }
  } else {
    ex->response.body.append(data, n);
  }
  return n;
}

std::string for_url(const std::string& url) { return " for url (" + url + ")"; }

}  // namespace

// Tab is the only control byte allowed; bytes 0x80 and up and an empty value pass.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::expected<HttpResponse, std::string> http_send(const HttpRequest& request) {
  global_init();

  // Builder checks come first, as nothing is sent when they fail.
  // Spaces and non-ASCII bytes are percent-encoded, as a browser's URL parser does; control bytes fail.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return std::unexpected(std::string("builder error: could not create the HTTP client"));
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), CURLU_URLENCODE);
      rc != CURLUE_OK)
    return std::unexpected(std::string("builder error: ") + curl_url_strerror(rc));
  char* scheme = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string scheme_text = scheme ? scheme : "";
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https")
    return std::unexpected("builder error" + for_url(request.url) + ": URL scheme is not allowed");
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
    curl_free(host);
    return std::unexpected("builder error" + for_url(request.url) + ": empty host");
  }
  curl_free(host);

  struct curl_slist* header_list = nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_guard(nullptr, curl_slist_free_all);
  bool header_list_failed = false;
  // headers_guard always owns the list head, so the early returns below free it. libcurl appends
  // in place and answers the same head, so the guard is released before reset; otherwise reset
  // would free the list it is handed.
  auto add_header = [&](const std::string& line) {
    // On failure curl_slist_append leaves the old list alone and answers null.
    if (curl_slist* grown = curl_slist_append(header_list, line.c_str())) {
      header_list = grown;
      headers_guard.release();
      headers_guard.reset(header_list);
    } else {
      header_list_failed = true;
    }
  };
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name))
      return std::unexpected(std::string("builder error: invalid HTTP header name"));
    if (!is_valid_header_value(value))
      return std::unexpected(std::string("builder error: failed to parse header value"));
    // libcurl sends "name;" as a header with an empty value, whereas "name:" would remove that
    // header.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (request.json_body) add_header("content-type: application/json");
  // An empty Expect header stops libcurl from adding Expect: 100-continue to requests with a body.
  add_header("Expect:");
  if (header_list_failed) return std::unexpected(std::string("builder error: out of memory"));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("builder error: could not create the HTTP client"));
  CURL* h = curl.get();
  Exchange ex;
  ex.request = &request;
  ex.handle = h;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  // The transfer reads the parsed URL handle, which must live until curl_easy_perform returns; it
  // is declared earlier in this scope, so it does.
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  // Keeps libcurl from using signals for timeouts, which threads sharing the process cannot
  // tolerate.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect to any other scheme fails with CURLE_UNSUPPORTED_PROTOCOL, reported below as a
  // redirect error.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  // A proxy's answer to the tunnel request is not the server's: it never reaches the header hook.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // An empty string offers every encoding libcurl can decode; the body limit counts decoded bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  std::string trusted;
  {
    std::lock_guard lock(trusted_mutex);
    trusted = trusted_certificates;
  }
  if (!trusted.empty()) {
    // The file replaces the system store entirely; clearing CAPATH stops the system folder from
    // being searched as well.
    curl_easy_setopt(h, CURLOPT_CAINFO, trusted.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // The timeout covers the whole transfer, connection and body included, in milliseconds.
  if (request.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.json_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    // libcurl reads the body in place during the transfer; request outlives curl_easy_perform, so
    // the bytes stay valid.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->data());
  }

  CURLcode rc = curl_easy_perform(h);
  // When the transfer was stopped at the headers, on_header already filled status and final_url
  // from the final block.
  if (!ex.stopped_after_headers) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    ex.response.final_url = effective ? effective : request.url;
  }

  // Stopping after the headers surfaces as CURLE_WRITE_ERROR, which is success here.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.stopped_after_headers)) return std::move(ex.response);

  std::string cause = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  const std::string url_text = for_url(ex.response.final_url);
  // Both flags also end in a write error, so they are tested before the generic causes.
  if (ex.over_limit)
    return std::unexpected("request or response body error" + url_text + ": response body exceeds " +
                           std::to_string(request.max_body_bytes) + " bytes");
  if (ex.aborted_by_sink)
    return std::unexpected("request or response body error" + url_text + ": body write failed");
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  // Either more than 10 redirects, or a redirect to a scheme outside http and https.
  if (rc == CURLE_TOO_MANY_REDIRECTS || (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0))
    return std::unexpected("error following redirect" + url_text + ": " + cause);
  // A failure after the final headers arrived is a body error; anything earlier is a sending
  // error.
  if (ex.headers_done && ex.response.status != 0)
    return std::unexpected("request or response body error" + url_text + ": " + cause);
  return std::unexpected("error sending request" + url_text + ": " + cause);
}

namespace http_client_testing {
// An empty path returns to the system store; requests already set up keep the copy they took.
void set_trusted_certificates(std::string pem_file) {
  std::lock_guard lock(trusted_mutex);
  trusted_certificates = std::move(pem_file);
}
}  // namespace http_client_testing

// Case-insensitive and answers the first match among the final response's headers.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  for (const auto& [key, value] : headers)
    if (same(key, name)) return value;
  return std::nullopt;
}

// Unknown codes give an empty view, which status_with_reason replaces with a placeholder.
std::string_view reason_phrase(long status) {
  // clang-format off
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
  // clang-format on
}

// 404 gives "404 Not Found"; 299 gives "299 <unknown status code>".
std::string status_with_reason(long status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

}  // namespace qp::platform
