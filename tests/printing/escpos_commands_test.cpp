/*
 * Tests the ESC/POS helpers against a fake printer host that records every copy and query it
 * receives. Drawer pulse and paper cut must each send one exact byte string and log two lines, a
 * failing copy must come back with only a "Print failed:" prefix added, and clearing stuck jobs
 * must only log. The batch test stream wraps each job's rendered text between a fixed head and
 * tail, whatever the job list holds.
 */
#include "printing/escpos_commands.hpp"

#include <gtest/gtest.h>

#include "support/fake_printer_host.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_lines.hpp"

namespace qp {
namespace {

using testing::as_string;

class EscposCommands : public testing::LogClearingTest {};

TEST_F(EscposCommands, DrawerPulseAndCutSendTheirExactBytes) {
  struct Case {
    std::function<std::expected<void, std::string>()> run;
    std::string bytes;
    std::string line;
  };
  // The pin flag changes only the drawer command's third byte (0x01 for true, 0x00 for false) and
  // the pin number in the log line; the cut bytes are identical for both values.
  const std::vector<Case> cases = {
      {[] { return pulse_cash_drawer("Till", true); }, std::string("\x1Bp\x01\x19\xFA", 5),
       "Opening cash drawer on printer: Till (pin: 1)"},
      {[] { return pulse_cash_drawer("Till", false); }, std::string("\x1Bp\x00\x19\xFA", 5),
       "Opening cash drawer on printer: Till (pin: 2)"},
      {[] { return cut_paper_on_printer("Till", true); }, std::string("\x1DV\x00", 3),
       "Cutting paper on printer: Till (pin: 1)"},
      {[] { return cut_paper_on_printer("Till", false); }, std::string("\x1DV\x00", 3),
       "Cutting paper on printer: Till (pin: 2)"},
  };
  for (const auto& c : cases) {
    // A new fake host knowing only "Till" and a cleared log for each case keep copies() and the
    // logged lines limited to that one call.
    testing::ScopedFakeHost host({{"Till"}});
    log_buffer_testing::clear();
    ASSERT_TRUE(c.run());
    ASSERT_EQ(host->copies().size(), 1u);
    EXPECT_EQ(host->copies()[0].bytes, c.bytes);
    EXPECT_EQ(testing::logged_messages(),
              (std::vector<std::string>{c.line, "Printing raw data to printer: Till"}));
  }
}

TEST_F(EscposCommands, PrintFailuresComeBackUnchanged) {
  testing::ScopedFakeHost host;
  // Every copy fails with exit code 1; the stderr text, leading spaces and CRLF included, must
  // reach the caller unchanged.
  host->on_copy([](const platform::ShareCopy&, const std::string&) {
    return platform::ProcessOutput{1, "", "  The network name cannot be found.\r\n"};
  });
  EXPECT_EQ(pulse_cash_drawer("Till", true).error(), "Print failed:   The network name cannot be found.\r\n");
  EXPECT_EQ(cut_paper_on_printer("Till", true).error(),
            "Print failed:   The network name cannot be found.\r\n");
  EXPECT_TRUE(pulse_cash_drawer("bad/name", true).error().starts_with("Invalid printer name"));
}

TEST_F(EscposCommands, ClearingStuckJobsOnlyLogs) {
  testing::ScopedFakeHost host;
  // An empty name still succeeds and logs the prefix with nothing after it.
  EXPECT_TRUE(clear_stuck_jobs(""));
  EXPECT_TRUE(clear_stuck_jobs("Till"));
  EXPECT_EQ(testing::logged_messages(),
            (std::vector<std::string>{"🧹 Clearing stuck print jobs for printer: ",
                                      "🧹 Clearing stuck print jobs for printer: Till"}));
  EXPECT_TRUE(host->copies().empty());
  EXPECT_TRUE(host->queries().empty());
}

TEST_F(EscposCommands, BatchTestStream) {
  // The literal is split after \x1B so the following "a" is not read as a further hex digit, and
  // the length 8 is passed because the head contains NUL bytes.
  const std::string head(
      "\x1B@\x1B"
      "a\x00\x1B!\x00",
      8);
  const std::string tail("\n\n\n\x1Bi", 5);
  using nlohmann::json;
  struct Case {
    std::string name;
    std::vector<TestJob> jobs;
    std::string body;
  };
  // A numeric id prints bare, a string id keeps its JSON quotes, and an object id is dumped
  // compactly. Jobs whose metadata has no id member get no header line. HTML and image jobs are
  // replaced by a byte count: "é!" is 2 + 1 = 3 bytes in UTF-8, and the URL is 15.
  const std::vector<Case> cases = {
      {"empty list", {}, ""},
      {"text with a numeric id", {{"Hello", json{{"id", 1}}, "text"}}, "\n\n=== JOB 1 ===\nHello\n"},
      {"string id keeps its quotes", {{"x", json{{"id", "A7"}}, "text"}}, "\n\n=== JOB \"A7\" ===\nx\n"},
      {"null id", {{"x", json{{"id", nullptr}}, "text"}}, "\n\n=== JOB null ===\nx\n"},
      {"object id in compact form",
       {{"x", json{{"id", {{"a", 1}, {"b", {1, 2}}}}}, "text"}},
       "\n\n=== JOB {\"a\":1,\"b\":[1,2]} ===\nx\n"},
      {"no id, an array, a string",
       {{"a", json::object(), "text"}, {"b", json::array({1}), "text"}, {"c", "id", "text"}},
       "\n\na\n\n\nb\n\n\nc\n"},
      {"html counts bytes",
       {{"é!", json{{"id", 7}}, "html"}},
       "\n\n=== JOB 7 ===\n[HTML Content - 3 chars]\n"},
      {"image", {{"https://x/y.png", json(nullptr), "image"}}, "\n\n[Image URL - 15 chars]\n"},
      {"type is case-sensitive", {{"Hi", json(nullptr), "TEXT"}}, "\n\n[Unknown content type]\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(as_string(build_batch_test_stream(c.jobs)), head + c.body + tail) << c.name;
  // An empty job list gives only the head and tail: 8 + 5 = 13 bytes.
  EXPECT_EQ(build_batch_test_stream({}).size(), 13u);
}

}  // namespace
}  // namespace qp
