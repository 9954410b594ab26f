/*
 * Tests the shared log buffer: add_log and log_line store timestamped lines, get_latest_logs
 * returns them as a JSON array, and log_buffer_testing can empty the buffer or mark it failed. The
 * buffer is global, so the fixture clears it before each test and resets the failed flag
 * afterwards; without that, lines or the failed state would carry into the next test. Timestamp
 * formatting is tested on its own through format_rfc3339_utc.
 */
#include "printing/log_buffer.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qp {
namespace {

class LogBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { log_buffer_testing::clear(); }
  void TearDown() override {
    log_buffer_testing::set_failed(false);
    log_buffer_testing::clear();
  }
  static std::string message_of(const nlohmann::json& line) {
    auto s = line.get<std::string>();
    // Drops everything up to the first "] ", the bracketed time, so "[...+00:00] 7" becomes "7".
    return s.substr(s.find("] ") + 2);
  }
};

TEST_F(LogBufferTest, KeepsTheLatest200LinesOldestFirst) {
  EXPECT_EQ(get_latest_logs(), nlohmann::json::array());
  for (int i = 1; i <= 200; ++i) add_log(std::to_string(i));
  auto logs = get_latest_logs();
  ASSERT_EQ(logs.size(), 200u);
  EXPECT_EQ(message_of(logs.front()), "1");
  for (int i = 201; i <= 250; ++i) add_log(std::to_string(i));
  logs = get_latest_logs();
  ASSERT_EQ(logs.size(), 200u);
  // After 250 adds under a 200-line bound, the first 50 are gone, so index i holds 51+i.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(message_of(logs[i]), std::to_string(51 + i));
  EXPECT_EQ(get_latest_logs(), logs);  // reading removes nothing
}

TEST_F(LogBufferTest, LineIsTimeInBracketsThenTheMessageUnchanged) {
  add_log("");
  add_log("two\nlines");
  auto logs = get_latest_logs();
  ASSERT_EQ(logs.size(), 2u);
  auto first = logs[0].get<std::string>();
  EXPECT_EQ(first.front(), '[');
  // Even an empty message keeps the "] " separator, and the time carries a +00:00 offset.
  EXPECT_TRUE(first.ends_with("+00:00] ")) << first;
  EXPECT_EQ(message_of(logs[1]), "two\nlines");
}

TEST_F(LogBufferTest, EveryLineIsValidUtf8) {
  struct Case {
    std::string message, shown;
  };
  // Each invalid sequence is replaced by U+FFFD marks: one for a lone 0xFF or a truncated C3, two
  // for the overlong C0 AF, three for the surrogate ED A0 80. Valid multibyte text passes
  // unchanged.
  const std::vector<Case> cases = {
      {"Running command: copy /b \"/tmp/\xFF/print_1.bin\"",
       "Running command: copy /b \"/tmp/\uFFFD/print_1.bin\""},
      {"cut \xC3", "cut \uFFFD"},
      {"overlong \xC0\xAF", "overlong \uFFFD\uFFFD"},
      {"surrogate \xED\xA0\x80", "surrogate \uFFFD\uFFFD\uFFFD"},
      {"Küche ✅", "Küche ✅"},
  };
  for (const auto& c : cases) {
    log_buffer_testing::clear();
    ::testing::internal::CaptureStdout();
    log_line(c.message);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // log_line also prints to stdout, with the same replaced text plus a newline.
    EXPECT_EQ(out, c.shown + "\n");
    const auto logs = get_latest_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(message_of(logs[0]), c.shown);
    // nlohmann's dump throws on invalid UTF-8 by default, so this shows the stored lines can be
    // serialized.
    EXPECT_NO_THROW((void)logs.dump());
  }
}

TEST_F(LogBufferTest, FailedBufferStoresNothingAndAnswersEmpty) {
  add_log("before");
  // Once the buffer is failed, even "before", which was stored earlier, is not returned.
  log_buffer_testing::set_failed(true);
  add_log("after");
  EXPECT_EQ(get_latest_logs(), nlohmann::json::array());
}

TEST_F(LogBufferTest, ConcurrentWritersNeverExceedTheBound) {
  std::vector<std::thread> threads;
  // 8 threads times 500 adds is 4000 lines, far above the capacity.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) add_log("x");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(get_latest_logs().size(), LOG_BUFFER_CAPACITY);
}

TEST(Rfc3339Time, FractionDigitsFollowThePrecision) {
  using namespace std::chrono;
  // 2025-03-01T14:05:09Z
  const sys_seconds base = sys_days{year{2025} / March / 1} + hours{14} + minutes{5} + seconds{9};
  struct Case {
    nanoseconds offset;
    const char* expected;
  };
  // No fraction is printed for a whole second. Otherwise the digits follow the duration: 3 for
  // milliseconds, 6 for microseconds, 9 for nanoseconds, and 1 ns prints all nine.
  const std::vector<Case> cases = {
      {nanoseconds{0}, "2025-03-01T14:05:09+00:00"},
      {milliseconds{250}, "2025-03-01T14:05:09.250+00:00"},
      {microseconds{123456}, "2025-03-01T14:05:09.123456+00:00"},
      {nanoseconds{123456700}, "2025-03-01T14:05:09.123456700+00:00"},
      {nanoseconds{1}, "2025-03-01T14:05:09.000000001+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(
                  duration_cast<system_clock::duration>(base.time_since_epoch() + c.offset))),
              c.expected);
}

TEST(Rfc3339Time, IgnoresTheLocalTimeZone) {
  setenv("TZ", "Etc/GMT-2", 1);  // two hours ahead of UTC
  tzset();
  using namespace std::chrono;
  const sys_seconds noon = sys_days{year{2025} / March / 1} + hours{12} + minutes{5} + seconds{9};
  EXPECT_EQ(format_rfc3339_utc(noon), "2025-03-01T12:05:09+00:00");
  // Removing TZ and calling tzset again returns later tests to the default zone.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace qp
