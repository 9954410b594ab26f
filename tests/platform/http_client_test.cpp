/*
 * Tests http_send, which takes an HttpRequest and answers either an HttpResponse or an error text
 * whose opening words name the kind of failure, and the task helpers it runs under. The servers
 * are a FakeBackend with routed replies, a raw loopback socket for exact wire bytes and interim
 * answers, and a CONNECT proxy for tunnelled https. The cases check what goes out on the wire and
 * which inputs fail before any connection. They also check how read_body, on_headers and
 * max_body_bytes decide when an exchange stops. Finally, spawned tasks must neither block on drop
 * nor starve each other.
 */
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/task_runtime.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_backend.hpp"
#include "support/loopback_tls.hpp"

namespace qp {
namespace {

using namespace std::chrono_literals;
using platform::http_send;
using platform::HttpRequest;
using testing::ConnectProxy;
using testing::FakeBackend;
using testing::FakeReply;

// Leaves every other field at its default, so the method is whatever HttpRequest starts with
// unless a test sets it.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

TEST(HttpClient, SendsHeadersAsGivenAndJsonBodiesWithTheirType) {
  FakeBackend backend;
  backend.route("PATCH", "/echo", FakeReply::with(201));
  HttpRequest request = get(backend.url() + "/echo");
  request.method = "PATCH";
  // The two spaces inside the value must arrive unchanged, and setting json_body alone must add
  // the JSON content type.
  request.headers = {{"x-quorlemint-key", "secret  value"}};
  request.json_body = R"({"status":"done"})";
  auto response = http_send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 201);

  auto seen = backend.requests("PATCH", "/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-quorlemint-key"), "secret  value");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"status":"done"})");
}

struct RawExchange {
  std::string request;  // exactly as it went over the wire
  std::expected<platform::HttpResponse, std::string> response;
};

// One connection on a raw socket, given `answer` once the request's head has arrived.
RawExchange raw_exchange(HttpRequest request, std::string answer) {
  // The zeroed address has port 0, so bind lets the kernel choose a free port, and getsockname
  // reads back which one for the URL.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string received;
  // Only this thread writes received, and it is read after join, which orders the two.
  std::thread server([&] {
    int connection = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    // Reads only up to the blank line that ends the head; a request body may stay unread, which is
    // why the drain below is needed.
    while (received.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Read on until the client hangs up, so that no unread byte turns the close into a reset.
    ::shutdown(connection, SHUT_WR);
    while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(connection);
  });
  // Replaces any URL the caller set. The 5-second timeout keeps a client that never finishes from
  // hanging the test.
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
  request.timeout = 5s;
  auto response = http_send(request);
  server.join();
  ::close(listener);
  return {received, std::move(response)};
}

std::string raw_request_of(HttpRequest request) {
  // A minimal complete answer, so the exchange succeeds and only the request bytes matter.
  auto exchange = raw_exchange(std::move(request), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(exchange.response) << exchange.response.error();
  return exchange.request;
}

TEST(HttpClient, HeaderValuesTravelVerbatimAndAnEmptyOneStaysEmpty) {
  HttpRequest request;
  request.headers = {{"x-quorlemint-key", ""}, {"x-spaced", " two  spaces "}};
  const std::string wire = raw_request_of(request);
  // An empty value goes out as the name and colon with nothing after. The second value shows the
  // separator space is added and the value's own leading space kept, giving two.
  EXPECT_NE(wire.find("\r\nx-quorlemint-key:\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nx-spaced:  two  spaces \r\n"), std::string::npos) << wire;
}

TEST(HttpClient, RefusesHeaderValuesThatCouldSplitTheRequest) {
  FakeBackend backend;
  // CR LF, a lone LF, an embedded NUL (the length 3 keeps it in the string), DEL and ESC must each
  // be refused.
  for (std::string value : {std::string("a\r\nx-injected: 1"), std::string("a\nb"), std::string("a\0b", 3),
                            std::string("a\x7f"), std::string("\x1b")}) {
    HttpRequest request = get(backend.url() + "/");
    request.headers = {{"x-quorlemint-key", value}};
    auto response = http_send(request);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().starts_with("builder error")) << response.error();
  }
  // The refusal happens while building, before any connection, so the backend records nothing.
  EXPECT_TRUE(backend.requests().empty());
  // Tab and non-ASCII text are allowed in a value.
  EXPECT_TRUE(platform::is_valid_header_value("tab\tand é"));
}

TEST(HttpClient, FailureTextsNameTheirKind) {
  FakeBackend backend;
  backend.route("GET", "/slow", FakeReply::with(200).held());
  backend.route("GET", "/cut", FakeReply::with(200, std::string(1000, 'x')).cut(10));
  backend.route("GET", "/to-ftp", FakeReply::with(302).header("Location", "ftp://127.0.0.1/x"));
  backend.route("GET", "/loop", FakeReply::with(302).header("Location", "/loop"));

  struct Case {
    std::string url;
    std::optional<std::chrono::milliseconds> timeout;
    std::string prefix;
  };
  const std::string closed_port = "http://127.0.0.1:1/x";
  // Builder errors cover an empty URL, a bare path, non-http schemes, a URL with no host and a
  // port above 65535. The closed port and the 200 ms timeout fail while sending, with the URL in
  // the text. The broken-off reply fails in its body, and both redirects fail while being
  // followed.
  std::vector<Case> cases = {
      {"", {}, "builder error"},
      {"/api/printer-details", {}, "builder error"},
      {"ftp://127.0.0.1/x", {}, "builder error"},
      {"file:///etc/passwd", {}, "builder error"},
      {"http://", {}, "builder error"},
      {"http://127.0.0.1:99999/", {}, "builder error"},
      {closed_port, {}, "error sending request for url (http://127.0.0.1:1/x): "},
      {backend.url() + "/slow", 200ms, "error sending request for url (" + backend.url() + "/slow): "},
      {backend.url() + "/cut", {}, "request or response body error for url (" + backend.url() + "/cut): "},
      {backend.url() + "/to-ftp", {}, "error following redirect"},
      {backend.url() + "/loop", {}, "error following redirect"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    HttpRequest request = get(c.url);
    request.timeout = c.timeout;
    auto response = http_send(request);
    ASSERT_FALSE(response) << c.url;
    EXPECT_TRUE(response.error().starts_with(c.prefix)) << c.url << " -> " << response.error();
    // Each failure, the redirect loop and the timeout included, must return within 5 seconds, so
    // the loop is cut short and the timeout is kept.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.url;
  }
}

TEST(HttpClient, FollowsRedirectsAndEncodesSpacesInThePath) {
  FakeBackend backend;
  backend.route("GET", "/a b/api", FakeReply::with(202));
  // The Location holds a literal space; the backend must receive the path with %20 in its place.
  backend.route("GET", "/old", FakeReply::with(301).header("Location", "/a b/api"));
  auto response = http_send(get(backend.url() + "/old"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 202);
  EXPECT_EQ(backend.requests().back().raw_path, "/a%20b/api");
}

TEST(HttpClient, BodyLimitAndHeadersOnlyExchanges) {
  FakeBackend backend;
  backend.route("GET", "/big", FakeReply::with(200, std::string(5000, 'x'), "text/plain; charset=latin1"));

  HttpRequest limited_request = get(backend.url() + "/big");
  // 100 bytes against a 5000-byte body: going over the limit is a body error, not a shortened
  // body.
  limited_request.max_body_bytes = 100;
  auto limited = http_send(limited_request);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().starts_with("request or response body error")) << limited.error();

  HttpRequest status_request = get(backend.url() + "/big");
  // With read_body off the status comes back and the body stays empty, though the server sent 5000
  // bytes.
  status_request.read_body = false;
  auto status_only = http_send(status_request);
  ASSERT_TRUE(status_only) << status_only.error();
  EXPECT_EQ(status_only->status, 200);
  EXPECT_TRUE(status_only->body.empty());

  auto full = http_send(get(backend.url() + "/big"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->body.size(), 5000u);
  EXPECT_EQ(full->header("Content-Type"), "text/plain; charset=latin1");
  // A header the response lacks is nullopt, not an empty string.
  EXPECT_EQ(full->header("x-missing"), std::nullopt);
}

// Runs the exchange as a task; a call still waiting after a few seconds releases the back end and fails.
std::expected<platform::HttpResponse, std::string> send_bounded(FakeBackend& backend, HttpRequest request) {
  // The request is captured by copy, so the task owns it while this thread waits. backend.stop()
  // is what lets a call blocked on a held body return, so get() below does not hang.
  auto task = platform::spawn_task([request] { return http_send(request); });
  if (task.wait_for(5s) != std::future_status::ready) {
    backend.stop();
    ADD_FAILURE() << "still waiting for the body: " << request.url;
  }
  return task.get();
}

TEST(HttpClient, StatusArrivesBeforeTheBody) {
  FakeBackend backend;
  backend.route("GET", "/held", FakeReply::with(503, "maintenance").body_held());
  backend.route("GET", "/cut", FakeReply::with(404, std::string(1000, 'x')).cut(10));
  backend.route("GET", "/moved", FakeReply::with(302).header("Location", "/held"));
  struct Case {
    std::string path;
    bool read_body;
    std::optional<bool> go_on;  // what the headers callback answers, when there is one
    std::optional<std::chrono::milliseconds> timeout;
    long status;       // 0: the exchange fails
    long status_seen;  // what the headers callback saw
  };
  // With read_body off, /held still answers 503 and /cut answers 404, since no body is read, and
  // /moved follows its redirect to /held. A callback answering false stops after the head with an
  // empty body. Answering true on /cut gives a body error, and on /held the 300 ms timeout during
  // the body is also a body error.
  for (const auto& c : std::vector<Case>{
           {"/held", false, std::nullopt, std::nullopt, 503, 0},
           {"/cut", false, std::nullopt, std::nullopt, 404, 0},
           {"/moved", false, std::nullopt, std::nullopt, 503, 0},
           {"/held", true, false, std::nullopt, 503, 503},
           {"/moved", true, false, std::nullopt, 503, 503},
           {"/cut", true, false, std::nullopt, 404, 404},
           {"/cut", true, true, std::nullopt, 0, 404},
           {"/held", true, true, 300ms, 0, 503},
       }) {
    HttpRequest request = get(backend.url() + c.path);
    request.read_body = c.read_body;
    request.timeout = c.timeout;
    // The callback runs on the task's thread, so the status it saw goes into a shared atomic that
    // outlives the copied callback.
    auto seen = std::make_shared<std::atomic<long>>(0);
    if (c.go_on)
      request.on_headers = [seen, go_on = *c.go_on](const platform::HttpResponse& head) {
        // The head given to the callback carries no body yet.
        EXPECT_TRUE(head.body.empty());
        *seen = head.status;
        return go_on;
      };
    auto response = send_bounded(backend, request);
    // For /moved the callback saw 503, so it is called only for the answer after the redirect,
    // never for the 302.
    EXPECT_EQ(seen->load(), c.status_seen) << c.path;
    if (c.status == 0) {
      ASSERT_FALSE(response) << c.path;
      EXPECT_TRUE(response.error().starts_with("request or response body error")) << response.error();
    } else {
      ASSERT_TRUE(response) << c.path << ": " << response.error();
      EXPECT_EQ(response->status, c.status) << c.path;
      EXPECT_TRUE(response->body.empty()) << c.path;
    }
  }
}

// Behind a shop's proxy every https exchange goes through a tunnel; the proxy's own answer to the
// tunnel request ("200 Connection established", or its refusal) is never the server's.
TEST(HttpClient, ThroughAProxyOnlyTheServersOwnAnswerCounts) {
  // The loopback certificate lets the backend speak https; an empty failure() means it was made.
  testing::LoopbackCertificate tls;
  ASSERT_EQ(tls.failure(), "");
  FakeBackend backend(tls.certificate(), tls.key());
  backend.route("PATCH", "/api/print-jobs/7", FakeReply::with(201));
  // Stripping the scheme leaves host and port, which is what a CONNECT request names.
  const std::string authority = backend.url().substr(std::string_view("https://").size());

  using Tunnel = ConnectProxy::Tunnel;
  struct Case {
    std::string name;
    Tunnel tunnel;
    int proxy_status;
    std::string method;  // PATCH: a report, headers only; GET: a read with a headers hook
    long status;         // 0: a send error
    std::string error;   // what the send error says besides its kind
  };
  // A proxy refusal must appear as this text followed by the proxy's own status, inside a send
  // error.
  const std::string refused = "CONNECT tunnel failed, response ";
  for (const auto& c : std::vector<Case>{
           {"report, tunnel hung up", Tunnel::hung_up, 200, "PATCH", 0, ""},
           {"read, tunnel hung up", Tunnel::hung_up, 200, "GET", 0, ""},
           {"report, proxy wants credentials", Tunnel::hung_up, 407, "PATCH", 0, refused + "407"},
           {"read, proxy forbids", Tunnel::hung_up, 403, "GET", 0, refused + "403"},
           {"read, proxy cannot reach", Tunnel::hung_up, 502, "GET", 0, refused + "502"},
           {"report, tunnel relayed", Tunnel::relayed, 200, "PATCH", 201, ""},
           {"read, tunnel relayed", Tunnel::relayed, 200, "GET", 200, ""},
       }) {
    SCOPED_TRACE(c.name);
    backend.clear_requests();
    // Each case gets a new proxy, and ScopedHttpsProxy sends https through it for this scope only.
    ConnectProxy proxy(c.tunnel, c.proxy_status);
    testing::ScopedHttpsProxy through(proxy.url());
    const bool report = c.method == "PATCH";
    HttpRequest request = get(backend.url() + (report ? "/api/print-jobs/7" : "/api/printer-details"));
    request.method = c.method;
    request.timeout = 5s;
    std::vector<long> seen;
    // A report sends a JSON body and reads only the status. A read keeps the body and records each
    // head the callback sees.
    if (report) {
      request.json_body = R"({"status":"done"})";
      request.read_body = false;
    } else {
      request.on_headers = [&seen](const platform::HttpResponse& head) {
        seen.push_back(head.status);
        return true;
      };
    }
    auto response = http_send(request);
    // Each exchange makes exactly one CONNECT, naming the backend's host and port.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{authority});
    if (c.status == 0) {
      // The streamed status is evaluated only when the check fails, that is when response holds a
      // value; continue then keeps error() from being called on it.
      EXPECT_FALSE(response) << "answered " << response->status;
      if (response) continue;
      EXPECT_TRUE(response.error().starts_with("error sending request for url (" + request.url + "): "))
          << response.error();
      EXPECT_NE(response.error().find(c.error), std::string::npos) << response.error();
      // A tunnel that hangs up or is refused never reaches the backend, and the proxy's 200 never
      // reaches the callback. seen.front() is read only when the check fails, so seen is not empty
      // then.
      EXPECT_TRUE(backend.requests().empty());
      EXPECT_TRUE(seen.empty()) << seen.front();
    } else {
      EXPECT_TRUE(response) << response.error();
      if (!response) continue;
      EXPECT_EQ(response->status, c.status);
      const auto arrived = backend.requests();
      EXPECT_EQ(arrived.size(), 1u);
      if (report) {
        // Both tests sit in one expression, so an empty list is never indexed.
        EXPECT_TRUE(!arrived.empty() && arrived[0].body == R"({"status":"done"})");
      } else {
        // The callback saw one status, the backend's own, not the proxy's 200.
        EXPECT_EQ(seen, std::vector<long>{c.status});
        EXPECT_EQ(response->body, "[]");
      }
    }
  }
}

TEST(HttpClient, InterimAnswersAreNotTheStatus) {
  // Two interim answers, 100 and 103, come before the final 503 with a 4-byte body.
  const std::string answer =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 4\r\n\r\nbusy";
  for (const bool read_body : {false, true}) {
    SCOPED_TRACE(read_body ? "read" : "headers only");
    HttpRequest request;
    request.method = "PATCH";
    request.json_body = R"({"status":"done"})";
    request.read_body = read_body;
    std::vector<long> seen;
    request.on_headers = [&seen](const platform::HttpResponse& head) {
      seen.push_back(head.status);
      return true;
    };
    auto exchange = raw_exchange(request, answer);
    ASSERT_TRUE(exchange.response) << exchange.response.error();
    // The final answer gives the status and the headers; Link from the 103 is dropped. The
    // lowercase lookup finds Retry-After, so header names compare without case.
    EXPECT_EQ(exchange.response->status, 503);
    EXPECT_EQ(exchange.response->header("retry-after"), "5");
    EXPECT_EQ(exchange.response->header("link"), std::nullopt);
    EXPECT_EQ(exchange.response->body, read_body ? "busy" : "");
    // With read_body off the callback is not called at all, even though one is set.
    EXPECT_EQ(seen, read_body ? std::vector<long>{503} : std::vector<long>{});
  }
}

TEST(HttpClient, ReasonPhrases) {
  struct Case {
    long status;
    std::string text;
  };
  // Codes without a known reason get a placeholder, 299 inside the 2xx range included.
  for (const auto& c : std::vector<Case>{{200, "200 OK"},
                                         {204, "204 No Content"},
                                         {203, "203 Non-Authoritative Information"},
                                         {425, "425 Too Early"},
                                         {404, "404 Not Found"},
                                         {418, "418 I'm a teapot"},
                                         {500, "500 Internal Server Error"},
                                         {299, "299 <unknown status code>"},
                                         {999, "999 <unknown status code>"}})
    EXPECT_EQ(platform::status_with_reason(c.status), c.text);
}

TEST(TaskRuntime, WaitsEndOnTimeAndExceptionsReachTheWaiter) {
  auto slow = platform::run_blocking([] {
    std::this_thread::sleep_for(300ms);
    return 1;
  });
  auto started = std::chrono::steady_clock::now();
  // The 300 ms task is not ready after 20 ms, so wait_for reports a timeout.
  EXPECT_EQ(slow.wait_for(20ms), std::future_status::timeout);
  {
    // This future is dropped at once. If its destructor waited out the 300 ms sleep, the 200 ms
    // bound below would fail.
    auto dropped = platform::run_blocking([] { std::this_thread::sleep_for(300ms); });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);  // dropping a future never blocks

  auto failing = platform::spawn_task([]() -> int { throw std::runtime_error("boom"); });
  try {
    failing.get();
    FAIL() << "no exception";
  } catch (...) {
    // exception_text names the task by a number and adds the exception's message.
    const std::string text = platform::exception_text(std::current_exception());
    EXPECT_TRUE(std::regex_match(text, std::regex("task [0-9]+ failed: boom"))) << text;
  }
  // The slow task's result is still there after the other waits.
  EXPECT_EQ(slow.get(), 1);
}

TEST(TaskRuntime, BlockedTasksNeverStarveTheOthers) {
  // Each task waits until all have started: a bounded pool would never get there.
  constexpr int kTasks = 64;
  // The latch opens only when all 64 tasks have arrived. The 5-second wait per task turns a pool
  // that stalls into a failure rather than a hang.
  auto all_started = std::make_shared<std::latch>(kTasks);
  std::vector<std::future<bool>> tasks;
  for (int i = 0; i < kTasks; ++i)
    tasks.push_back(platform::spawn_task([all_started] {
      all_started->arrive_and_wait();
      return true;
    }));
  for (auto& task : tasks) {
    ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(task.get());
  }
}

}  // namespace
}  // namespace qp
