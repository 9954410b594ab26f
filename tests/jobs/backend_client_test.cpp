/*
 * Tests the back-end client's URL trimming, direct-print filtering and depth-bounded JSON parsing,
 * and its two commands, fetch_printers and test_connection, against a fake back end and a fake
 * printer host. Each command test captures printed output and logs in a Channels object and stops
 * it before reading them. A command answers a std::expected: a resolved JSON object with
 * "success", which for a fetch_printers success also carries the printer lists, or a message whose
 * prefix names the failing stage (builder, sending, decoding or body).
 */
#include "jobs/backend_client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "jobs_fixture.hpp"
#include "platform/task_runtime.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_printer_host.hpp"

namespace qp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Channels;
using testing::FakeBackend;
using testing::FakeReply;
using testing::ScopedFakeHost;

// Only trailing slashes are trimmed: whitespace at either end stays, and a domain made only of
// slashes becomes empty.
TEST(BackendClient, BaseUrlLosesTrailingSlashesOnly) {
  struct Case {
    std::string domain, base;
  };
  for (const auto& c : std::vector<Case>{{"http://pos.example///", "http://pos.example"},
                                         {"http://pos.example/shop/", "http://pos.example/shop"},
                                         {"http://pos.example/ ", "http://pos.example/ "},
                                         {" http://pos.example", " http://pos.example"},
                                         {"///", ""},
                                         {"", ""}})
    EXPECT_EQ(backend_base_url(c.domain), c.base) << c.domain;
}

TEST(BackendClient, FilterKeepsExactDirectPrintObjectsInOrder) {
  const json all = json::parse(R"([
    {"name": "A", "printing_choice": "directPrint"},
    {"name": "B", "printing_choice": "DirectPrint"},
    {"name": "C", "printing_choice": 1},
    {"name": "D"},
    "directPrint", 7, null,
    {"name": "E", "printing_choice": "directPrint", "kot_details": [{"name": "Grill"}]}
  ])");
  // Only object members whose printing_choice is exactly the string "directPrint" are kept: B
  // differs in case, C is a number, D lacks the field, and the bare string, number and null are
  // not objects, leaving A and E.
  auto kept = filter_direct_print_printers(all.get<std::vector<json>>());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["name"], "A");
  // all[7] is E, so its kot_details must come through unchanged.
  EXPECT_EQ(kept[1], all[7]);  // other members pass through untouched
}

TEST(BackendClient, NestingIsBoundedAtTheLimit) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // MAX_JSON_DEPTH nested arrays are accepted, and one level more is rejected.
  EXPECT_TRUE(parse_json_text(nested(MAX_JSON_DEPTH)));
  EXPECT_FALSE(parse_json_text(nested(MAX_JSON_DEPTH + 1)));
  // The wrapping object counts as a level, so the same arrays inside it exceed the limit.
  EXPECT_FALSE(parse_json_text("{\"a\":" + nested(MAX_JSON_DEPTH) + "}"));
}

TEST(BackendClient, FetchPrintersSendsTheKeyAndAnswersTheLists) {
  FakeBackend backend;
  // The host's printers become localPrinters in the order given here.
  ScopedFakeHost host({{"Kitchen Printer"}, {"Bar"}});
  backend.set_printers(FakeReply::with(200, R"([
    {"name": "Kitchen Printer", "share_name": "Kitchen", "printing_choice": "directPrint", "kot_details": []},
    {"name": "Office", "printing_choice": "print"}])"));

  Channels channels;
  // The three extra slashes are trimmed before the path is appended, so the request path is
  // exactly /api/printer-details.
  auto answer = fetch_printers(backend.url() + "///", " key with spaces ");
  channels.stop();
  ASSERT_TRUE(answer) << answer.error();

  EXPECT_EQ((*answer)["success"], true);
  EXPECT_EQ((*answer)["localPrinters"], json({"Kitchen Printer", "Bar"}));
  ASSERT_EQ((*answer)["printers"].size(), 1u);
  EXPECT_EQ((*answer)["printers"][0]["name"], "Kitchen Printer");
  ASSERT_EQ((*answer)["mappedPrinters"].size(), 1u);
  // Only the direct-print entry is mapped, and it suggests the local printer with the same name;
  // "Office" is dropped by the filter.
  EXPECT_EQ((*answer)["mappedPrinters"][0]["suggestedLocalPrinter"], "Kitchen Printer");
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer->items()) keys.push_back(k);
  // nlohmann::json objects iterate their keys in sorted order, so this checks that exactly these
  // four keys are present and no others.
  EXPECT_EQ(keys, (std::vector<std::string>{"localPrinters", "mappedPrinters", "printers", "success"}));

  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].raw_path, "/api/printer-details");
  EXPECT_EQ(seen[0].header("x-quorlemint-key"),
            "key with spaces");  // the server trims; the client sent it as is
  EXPECT_TRUE(channels.printed("fetch_printers command called!"));
  EXPECT_TRUE(channels.printed("Calling API: " + backend.url() + "/api/printer-details"));
  EXPECT_TRUE(channels.printed("API response status: 200 OK"));
  // The key is sent in the header but never printed.
  EXPECT_EQ(channels.out().find("key with spaces"), std::string::npos);
  EXPECT_TRUE(channels.logs().empty());
}

TEST(BackendClient, FetchPrintersAnswerTable) {
  FakeBackend backend;
  ScopedFakeHost host({{"Bar"}});
  struct Case {
    std::string name;
    FakeReply reply;
    std::optional<json> answer;  // the resolved answer, when it resolves
    std::string error_prefix;    // else the rejection's start
  };
  // The answer for a 200 status whose body holds no direct-print array; for example, an object
  // wrapping "printers" is not itself an array, so it yields no printers.
  const json empty_lists = {{"localPrinters", {"Bar"}},
                            {"mappedPrinters", json::array()},
                            {"printers", json::array()},
                            {"success", true}};
  // Non-success statuses resolve to {"success": false} whatever their body, while a byte-order
  // mark, trailing text, a body nested past the limit or a cut body reject the call.
  std::vector<Case> cases = {
      {"401", FakeReply::with(401, "[]"), json{{"success", false}}, ""},
      {"500", FakeReply::with(500, "oops"), json{{"success", false}}, ""},
      {"empty array", FakeReply::with(200, "[]"), empty_lists, ""},
      {"wrapping object", FakeReply::with(200, R"({"printers": [{"printing_choice": "directPrint"}]})"),
       empty_lists, ""},
      {"null", FakeReply::with(200, "null"), empty_lists, ""},
      {"empty body", FakeReply::with(200, ""), std::nullopt, "error decoding response body: "},
      {"html", FakeReply::with(200, "<html></html>", "text/html"), std::nullopt,
       "error decoding response body: "},
      {"byte-order mark", FakeReply::with(200, "\xEF\xBB\xBF[]"), std::nullopt,
       "error decoding response body: "},
      {"trailing text", FakeReply::with(200, "[] []"), std::nullopt, "error decoding response body: "},
      {"nested too deep", FakeReply::with(200, std::string(100000, '[') + std::string(100000, ']')),
       std::nullopt, "error decoding response body: parse error: recursion limit exceeded"},
      {"broken body", FakeReply::with(200, std::string(200, ' ') + "[]").cut(20), std::nullopt,
       "request or response body error"},
  };
  for (const auto& c : cases) {
    // The same back end serves every case, and set_printers replaces the reply before each call.
    backend.set_printers(c.reply);
    Channels channels;
    auto answer = fetch_printers(backend.url(), "k");
    channels.stop();
    if (c.answer) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, *c.answer) << c.name;
      // Only a success status is announced; the body of any other is never looked at.
      EXPECT_EQ(channels.out().find("API response status") != std::string::npos,
                (*c.answer)["success"] == true)
          << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_TRUE(answer.error().starts_with(c.error_prefix)) << c.name << ": " << answer.error();
      // Each rejection, including a body-transfer error, is printed after the "Error parsing JSON:
      // " prefix.
      EXPECT_TRUE(channels.printed("Error parsing JSON: " + answer.error())) << c.name;
    }
  }
}

// Runs a command body as a task; one still waiting after a few seconds releases the back end and fails.
template <class F>
std::expected<json, std::string> answer_within_limit(FakeBackend& backend, F command) {
  // The command runs on its own task so that a call waiting on a held body cannot hang the test.
  auto task = platform::spawn_task(std::move(command));
  if (task.wait_for(5s) != std::future_status::ready) {
    // Stopping the back end ends the held body, so the task.get() that follows can return.
    backend.stop();
    ADD_FAILURE() << "the answer waited for the body";
  }
  return task.get();
}

TEST(BackendClient, AnswersComeFromTheStatusWhateverTheBodyDoes) {
  FakeBackend backend;
  ScopedFakeHost host({{"Bar"}});
  const std::string url = backend.url();
  struct Case {
    std::string name;
    FakeReply reply;
    std::function<std::expected<json, std::string>()> command;
    json answer;
  };
  const auto printers = [url] { return fetch_printers(url, "k"); };
  // test_connection asks the given URL as it stands, unlike fetch_printers, which appends the path
  // to a domain.
  const auto connection = [url] { return test_connection(url + "/api/printer-details", "k", "/c.json"); };
  // A held body sends the status and headers but withholds the body; cut ends the body after the
  // given number of bytes.
  std::vector<Case> cases = {
      {"list 500, body held", FakeReply::with(500, "oops").body_held(), printers, {{"success", false}}},
      {"list 401, body cut",
       FakeReply::with(401, std::string(500, 'x')).cut(5),
       printers,
       {{"success", false}}},
      {"test 200, body held", FakeReply::with(200, "[]").body_held(), connection, {{"success", true}}},
      {"test 200, body cut",
       FakeReply::with(200, std::string(500, 'x')).cut(5),
       connection,
       {{"success", true}}},
      {"test 503, body held", FakeReply::with(503, "down").body_held(), connection, {{"success", false}}},
  };
  for (const auto& c : cases) {
    backend.set_printers(c.reply);
    Channels channels;
    // Each case resolves from its status alone, within the five-second limit, even when the body
    // never arrives or breaks.
    auto answer = answer_within_limit(backend, c.command);
    channels.stop();
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, c.answer) << c.name;
    // Neither a non-success list answer nor any test_connection answer announces the status or
    // reports a parse error.
    EXPECT_EQ(channels.out().find("API response status"), std::string::npos) << c.name;
    EXPECT_EQ(channels.out().find("Error parsing JSON"), std::string::npos) << c.name;
  }

  // A success status is announced before the body is read, so also when the body then breaks.
  backend.set_printers(FakeReply::with(200, std::string(500, ' ') + "[]").cut(5));
  Channels channels;
  // The cut falls inside the 500 leading spaces, so the body breaks before the array is read.
  auto broken = answer_within_limit(backend, printers);
  channels.stop();
  ASSERT_FALSE(broken);
  const auto status_line = channels.out().find("API response status: 200 OK\n");
  const auto error_line = channels.out().find("Error parsing JSON: " + broken.error() + "\n");
  ASSERT_NE(status_line, std::string::npos) << channels.out();
  ASSERT_NE(error_line, std::string::npos) << channels.out();
  // The status line must come before the error line, which shows the status is announced before
  // the body is read.
  EXPECT_LT(status_line, error_line);
}

TEST(BackendClient, FetchPrintersWithoutLocalListStillSucceeds) {
  FakeBackend backend;
  ScopedFakeHost host;
  // Listing the local printers fails here, yet the command still resolves.
  host->on_query([](const platform::PrinterQuery&) -> std::expected<platform::ProcessOutput, std::string> {
    return std::unexpected(std::string("Failed to execute PowerShell: not found"));
  });
  backend.set_printers(FakeReply::with(200, R"([{"name": "K", "printing_choice": "directPrint"}])"));
  auto answer = fetch_printers(backend.url(), "k");
  ASSERT_TRUE(answer) << answer.error();
  // A failed local listing leaves an empty list, and each mapping then reports matchType "none".
  EXPECT_EQ((*answer)["localPrinters"], json::array());
  ASSERT_EQ((*answer)["mappedPrinters"].size(), 1u);
  EXPECT_EQ((*answer)["mappedPrinters"][0]["matchType"], "none");
}

TEST(BackendClient, RequestsThatCannotBeBuiltAreRejectedUnsent) {
  FakeBackend backend;
  struct Case {
    std::string domain, key;
  };
  // An empty domain, an unparsable URL and a key holding CR LF, which is not a valid header value,
  // all fail while the request is being built.
  for (const auto& c : std::vector<Case>{{"", "k"}, {"not a url", "k"}, {backend.url(), "line\r\nbreak"}}) {
    auto printers = fetch_printers(c.domain, c.key);
    ASSERT_FALSE(printers);
    EXPECT_TRUE(printers.error().starts_with("builder error")) << printers.error();
    auto connection = test_connection(c.domain, c.key, "/unused");
    ASSERT_FALSE(connection);
    EXPECT_TRUE(connection.error().starts_with("builder error")) << connection.error();
  }
  // No case reached the back end.
  EXPECT_TRUE(backend.requests().empty());

  // Nothing listens on port 1, so sending fails, and the message names the URL exactly as given,
  // trailing slash included.
  auto refused = test_connection("http://127.0.0.1:1/", "k", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("error sending request for url (http://127.0.0.1:1/)"))
      << refused.error();
}

// A proxy that opens the tunnel and drops it has not reached the back end: that is a send error,
// never the proxy's "200 Connection established" taken for the back end's answer.
TEST(BackendClient, ABackEndBehindATunnelThatDropsIsNotReached) {
  // The proxy accepts each tunnel and then hangs up.
  testing::ConnectProxy proxy(testing::ConnectProxy::Tunnel::hung_up);
  // The HTTPS proxy setting routes both commands through that proxy.
  testing::ScopedHttpsProxy through(proxy.url());
  ScopedFakeHost host({{"Bar"}});
  const std::string domain = "https://127.0.0.1:1";
  struct Case {
    std::string name;
    std::function<std::expected<json, std::string>()> command;
    std::string url;
  };
  for (const auto& c : std::vector<Case>{
           {"test", [&] { return test_connection(domain + "/", "k", "/c.json"); }, domain + "/"},
           {"printers", [&] { return fetch_printers(domain, "k"); }, domain + "/api/printer-details"},
       }) {
    Channels channels;
    auto answer = c.command();
    channels.stop();
    // The command must reject rather than resolve with the proxy's own reply.
    ASSERT_FALSE(answer) << c.name << ": " << answer->dump();
    EXPECT_TRUE(answer.error().starts_with("error sending request for url (" + c.url + "): "))
        << answer.error();
    EXPECT_EQ(channels.out().find("API response status"), std::string::npos) << channels.out();
  }
  // Each command asked the proxy for one tunnel to the back end's host and port.
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:1"}));
}

TEST(BackendClient, TestConnectionAsksTheUrlAsGivenAndSaysNothing) {
  FakeBackend backend;
  // A 204 with no body counts as success, and the 503 route answers success false.
  backend.route("GET", "/shop/", FakeReply::with(204));
  backend.route("GET", "/down", FakeReply::with(503, "maintenance"));
  Channels channels;
  auto ok = test_connection(backend.url() + "/shop/", "secret", "/config.json");
  auto down = test_connection(backend.url() + "/down", "secret", "/config.json");
  channels.stop();
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(*ok, json({{"success", true}}));
  EXPECT_EQ(*down, json({{"success", false}}));
  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The path keeps its trailing slash, because test_connection does not trim it.
  EXPECT_EQ(seen[0].raw_path, "/shop/");
  EXPECT_EQ(seen[0].header("x-quorlemint-key"), "secret");
  // Unlike fetch_printers, test_connection prints and logs nothing.
  EXPECT_TRUE(channels.out().empty());
  EXPECT_TRUE(channels.logs().empty());
}

}  // namespace
}  // namespace qp
