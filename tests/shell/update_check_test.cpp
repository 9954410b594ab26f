/*
 * Tests of check_for_updates against a local fake backend: the JSON answer built from the host's
 * version record, the rejection text for each kind of failure, and the log lines written, with
 * nothing printed to standard output. Further tests cover how the request URL is joined from base
 * and app name, how a CONNECT proxy failure is reported, and that a body slower than the time
 * limit fails in parsing rather than in fetching. Each case re-routes the same host and clears the
 * shared log buffer before checking.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/updates.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_backend.hpp"
#include "support/image_server.hpp"
#include "support/log_lines.hpp"

namespace qp::shell {
namespace {

using nlohmann::json;
using qp::testing::FakeBackend;
using qp::testing::FakeReply;
using qp::testing::logged_messages;

// A complete download entry; it appears unchanged both as download_info and inside update_info in
// the expected answer.
const json kWindows = {{"filename", "Quorlemint-Setup.exe"},
                       {"size", "48 MB"},
                       {"sizeBytes", 50331648},
                       {"url", "https://h/Quorlemint-Setup.exe"},
                       {"platform", "windows"},
                       {"architecture", "x64"},
                       {"version", "2.1.0"},
                       {"app", "Quorlemint Printer"}};

// The notes field has no counterpart in the expected update_info, so fields the check does not
// model are left out of the answer.
json version_record(const std::string& version, const json& downloads) {
  return {{"app", "Quorlemint Printer"},
          {"version", version},
          {"releaseDate", "2025-03-01T10:00:00Z"},
          {"downloads", downloads},
          {"checksums", {{"windows", "sha256:ab"}}},
          {"notes", "dropped"}};
}

// Replaces "{url}" with the request URL in expected texts.
std::string with_url(std::string text, const std::string& url) {
  // Replaces only the first "{url}"; 5 is the length of that marker.
  if (auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, url);
  return text;
}

class UpdateCheck : public qp::testing::LogClearingTest {
 protected:
  FakeBackend host;
};

TEST_F(UpdateCheck, AnswersFromTheUpdateHost) {
  struct Case {
    std::string name;
    FakeReply reply;
    json answer;
    std::string error;  // the rejection, or its start when it ends in "..."; empty: an answer
    std::vector<std::string> log;
  };
  const std::string status_200 = "Update check response status: 200 OK";
  // A 2xx record that parses resolves with success true, and the check adds macos as null to
  // downloads and checksums. A non-object linux entry is ignored, while a broken macos entry fails
  // the whole check. A text/plain content type is still parsed. Outside 2xx, the check resolves
  // with success false and an error of the form "HTTP <code> <reason>: <canonical reason>". A
  // reply delayed past the 2000 ms limit gets no status line logged. The leading-v case logs only
  // the status line, not its rejection.
  const std::vector<Case> cases = {
      {"newer, with a Windows download",
       FakeReply::with(200, version_record("2.1.0", {{"windows", kWindows}, {"linux", 1}}).dump(),
                       "text/plain"),
       {{"current_version", "2.0.33"},
        {"download_info", kWindows},
        {"has_update", true},
        {"latest_version", "2.1.0"},
        {"release_date", "2025-03-01T10:00:00Z"},
        {"success", true},
        {"update_info",
         {{"app", "Quorlemint Printer"},
          {"checksums", {{"macos", nullptr}, {"windows", "sha256:ab"}}},
          {"downloads", {{"macos", nullptr}, {"windows", kWindows}}},
          {"releaseDate", "2025-03-01T10:00:00Z"},
          {"version", "2.1.0"}}}},
       "",
       {status_200, "Current version: 2.0.33, Latest version: 2.1.0, Update available: true"}},
      {"same version, no Windows download",
       FakeReply::with(200, version_record("2.0.33", json::object()).dump()),
       {{"current_version", "2.0.33"},
        {"download_info", nullptr},
        {"has_update", false},
        {"latest_version", "2.0.33"},
        {"release_date", "2025-03-01T10:00:00Z"},
        {"success", true},
        {"update_info",
         {{"app", "Quorlemint Printer"},
          {"checksums", {{"macos", nullptr}, {"windows", "sha256:ab"}}},
          {"downloads", {{"macos", nullptr}, {"windows", nullptr}}},
          {"releaseDate", "2025-03-01T10:00:00Z"},
          {"version", "2.0.33"}}}},
       "",
       {status_200, "Current version: 2.0.33, Latest version: 2.0.33, Update available: false"}},
      {"not found",
       FakeReply::with(404, "gone", "text/plain"),
       {{"error", "HTTP 404 Not Found: Not Found"}, {"success", false}},
       "",
       {"Update check response status: 404 Not Found", "HTTP 404 Not Found: Not Found"}},
      {"a status without a phrase",
       FakeReply::with(599, "", "text/plain"),
       {{"error", "HTTP 599 <unknown status code>: Unknown"}, {"success", false}},
       "",
       {"Update check response status: 599 <unknown status code>",
        "HTTP 599 <unknown status code>: Unknown"}},
      {"204 with no body",
       FakeReply::with(204),
       nullptr,
       "Failed to parse update info: error decoding response body: EOF while parsing a value at line 1 "
       "column 0",
       {"Update check response status: 204 No Content",
        "Failed to parse update info: error decoding response body: EOF while parsing a value at line 1 "
        "column 0"}},
      {"a broken Mac record fails the whole check",
       FakeReply::with(
           200, version_record("2.1.0", {{"macos", {{"filename", "x"}}}, {"windows", kWindows}}).dump()),
       nullptr,
       "Failed to parse update info: error decoding response body: missing field `size` at line 1 column ...",
       {status_200,
        "Failed to parse update info: error decoding response body: missing field `size` at line 1 "
        "column ..."}},
      {"a version with a leading v",
       FakeReply::with(200, version_record("v2.1.0", json::object()).dump()),
       nullptr,
       "Invalid latest version: unexpected character 'v' while parsing major version number",
       {status_200}},
      {"a body that breaks off",
       FakeReply::with(200, version_record("2.1.0", json::object()).dump()).cut(20),
       nullptr,
       "Failed to parse update info: request or response body error for url ({url}): ...",
       {status_200, "Failed to parse update info: request or response body error for url ({url}): ..."}},
      {"a body that stalls after the headers",
       FakeReply::with(200, version_record("2.1.0", json::object()).dump()).body_held(),
       nullptr,
       "Failed to parse update info: request or response body error for url ({url}): ...",
       {status_200, "Failed to parse update info: request or response body error for url ({url}): ..."}},
      // Outside 2xx the body is never read: neither a stall nor a break changes the answer.
      {"not found, its body stalling",
       FakeReply::with(404, "gone", "text/plain").body_held(),
       {{"error", "HTTP 404 Not Found: Not Found"}, {"success", false}},
       "",
       {"Update check response status: 404 Not Found", "HTTP 404 Not Found: Not Found"}},
      {"unavailable, its body breaking off",
       FakeReply::with(503, std::string(5 << 20, 'x'), "text/plain").cut(1000),
       {{"error", "HTTP 503 Service Unavailable: Service Unavailable"}, {"success", false}},
       "",
       {"Update check response status: 503 Service Unavailable",
        "HTTP 503 Service Unavailable: Service Unavailable"}},
      {"no answer within the limit",
       FakeReply::with(200, "{}").delayed(std::chrono::seconds(5)),
       nullptr,
       "Failed to fetch update info: error sending request for url ({url}): ...",
       {"Failed to fetch update info: error sending request for url ({url}): ..."}},
  };
  // An expected text ending in "..." matches any actual text that starts with the part before the
  // dots, so the causes reported by the network library may vary.
  auto matches = [](const std::string& actual, const std::string& expected) {
    if (expected.ends_with("...")) return actual.starts_with(expected.substr(0, expected.size() - 3));
    return actual == expected;
  };

  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qp::log_buffer_testing::clear();
    host.route("GET", "/quorlemint/version.json", c.reply);
    const std::string url = host.url() + "/quorlemint/version.json";
    // The 2000 ms limit bounds the stalled and delayed cases; the delayed reply waits 5 s and so
    // always exceeds it.
    auto answer = check_for_updates("quorlemint", host.url(), {.check = std::chrono::milliseconds(2000)});

    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, c.answer);
    } else {
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_TRUE(matches(answer.error(), with_url(c.error, url))) << answer.error();
    }
    auto log = logged_messages();
    // The extra entry is the start line, "Checking for updates from:" followed by the full URL,
    // which is always logged first.
    ASSERT_EQ(log.size(), c.log.size() + 1);
    EXPECT_EQ(log[0], "Checking for updates from: " + url);
    for (std::size_t i = 0; i < c.log.size(); ++i)
      EXPECT_TRUE(matches(log[i + 1], with_url(c.log[i], url))) << log[i + 1];
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(UpdateCheck, JoinsTheUrlAsPlainText) {
  // The wildcard route answers 404 for any path, and a 404 still resolves, so both checks succeed
  // and only the request paths matter.
  host.route("GET", "*", FakeReply::with(404));
  ASSERT_TRUE(check_for_updates("quorlemint", host.url() + "/"));
  ASSERT_TRUE(check_for_updates("shop", host.url() + "/updates"));
  auto requests = host.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The base and the path are joined as plain text without normalizing, so a trailing slash on the
  // base gives a double slash.
  EXPECT_EQ(requests[0].raw_path, "//quorlemint/version.json");
  EXPECT_EQ(requests[1].raw_path, "/updates/shop/version.json");
  // The agent adds no headers of its own.
  EXPECT_FALSE(requests[0].header("x-quorlemint-key"));

  qp::log_buffer_testing::clear();
  // With an empty base, the URL is only a path, and the client refuses to build the request; the
  // start line is still logged with that path.
  auto empty_base = check_for_updates("quorlemint", std::string());
  ASSERT_FALSE(empty_base);
  EXPECT_TRUE(empty_base.error().starts_with("Failed to fetch update info: builder error"))
      << empty_base.error();
  EXPECT_EQ(logged_messages().front(), "Checking for updates from: /quorlemint/version.json");

  // A null base means the built-in host; the limit keeps this from waiting on the network.
  qp::log_buffer_testing::clear();
  // A 1 ms limit makes the check fail quickly whatever the network does, while the log still shows
  // the default base it would have used.
  auto built_in = check_for_updates("quorlemint", std::nullopt, {.check = std::chrono::milliseconds(1)});
  EXPECT_FALSE(built_in);
  EXPECT_EQ(logged_messages().front(), std::string("Checking for updates from: ") + DEFAULT_UPDATE_BASE_URL +
                                           "/quorlemint/version.json");
}

// A proxy's answer to the tunnel request is not the update host's: the host was never reached.
TEST_F(UpdateCheck, AProxyThatDropsOrRefusesTheTunnelIsAFailedFetch) {
  using qp::testing::ConnectProxy;
  struct Case {
    std::string name;
    int proxy_status;
    std::string cause;  // the end of the rejection
  };
  for (const auto& c : std::vector<Case>{
           {"tunnel opened, then dropped", 200, ""},
           {"tunnel refused", 407, "CONNECT tunnel failed, response 407"},
       }) {
    SCOPED_TRACE(c.name);
    // Status 200 opens the tunnel and then drops it, while 407 refuses it; the empty cause for 200
    // passes any ending, since ends_with("") is always true.
    ConnectProxy proxy(ConnectProxy::Tunnel::hung_up, c.proxy_status);
    qp::testing::ScopedHttpsProxy through(proxy.url());
    qp::log_buffer_testing::clear();
    // Port 1 is never contacted directly; the proxy's recorded targets show that the only attempt
    // went through the CONNECT request.
    const std::string url = "https://127.0.0.1:1/quorlemint/version.json";
    auto answer = check_for_updates("quorlemint", "https://127.0.0.1:1");
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_TRUE(answer.error().starts_with("Failed to fetch update info: error sending request for url (" +
                                           url + "): "))
        << answer.error();
    EXPECT_TRUE(answer.error().ends_with(c.cause)) << answer.error();
    EXPECT_EQ(logged_messages(),
              (std::vector<std::string>{"Checking for updates from: " + url, answer.error()}));
    // Exactly one CONNECT target was seen, so the check made no retry through the proxy.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:1"});
  }
}

// Headers at once, then a body slower than the limit: the failure is the body's, not the fetch's.
TEST_F(UpdateCheck, ABodySlowerThanTheLimitFailsParsing) {
  qp::testing::ImageServer slow([](httplib::Server& server) {
    server.Get("/quorlemint/version.json", [](const httplib::Request&, httplib::Response& res) {
      // The provider writes one "{" every 100 ms and always returns true, so the headers arrive at
      // once but the body never ends.
      res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sink.write("{", 1);
        return true;
      });
    });
  });
  // With a 1500 ms limit, the headers arrive in time but the body cannot finish, so the failure is
  // reported as a parsing error.
  auto answer = check_for_updates("quorlemint", slow.url(""), {.check = std::chrono::milliseconds(1500)});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Failed to parse update info: request or response body error"))
      << answer.error();
}

}  // namespace
}  // namespace qp::shell
