/*
 * Tests print_content, which branches on the kind: "text" goes through the share copy, "image"
 * downloads and prints as a background task under a time limit, and every other kind fails. The
 * result carries the print outcome and a timed_out flag. A local server gives fast and slow PNG
 * responses, and the fake host's copy handler is replaced to delay, fail or throw, so each timing
 * path can be observed.
 */
#include "printing/print_content.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/fake_printer_host.hpp"
#include "support/image_fixtures.hpp"
#include "support/image_server.hpp"
#include "support/log_lines.hpp"

namespace qp {
namespace {

using namespace std::chrono_literals;
using testing::as_string;

class PrintContent : public testing::LogClearingTest {
 protected:
  // Waits until the log holds `message`, as a late image task writes its last line.
  bool wait_for_line(const std::string& message) {
    // Polls up to 300 times at 10 ms intervals, about 3 seconds in all.
    for (int i = 0; i < 300; ++i) {
      for (const auto& line : testing::logged_messages())
        if (line == message) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  const std::string png_ = as_string(testing::encode_png(testing::image_from_art({"#"})));
  testing::ImageServer server_{[this](httplib::Server& s) {
    s.Get("/logo.png",
          [this](const httplib::Request&, httplib::Response& r) { r.set_content(png_, "image/png"); });
    s.Get("/slow.png", [this](const httplib::Request&, httplib::Response& r) {
      // 300 ms is longer than the 50 ms limit in the timeout test.
      std::this_thread::sleep_for(300ms);
      r.set_content(png_, "image/png");
    });
  }};
  testing::ScopedFakeHost host_{{{"Kitchen"}}};
};

TEST_F(PrintContent, OtherKindsPrintAndLogNothing) {
  // The kind match is case-sensitive: "Text" and "IMAGE" fail just like "" and "html".
  for (const std::string kind : {"Text", "IMAGE", "", "html"}) {
    auto done = print_content("Kitchen", "Hello", kind);
    ASSERT_FALSE(done.result) << kind;
    EXPECT_EQ(done.result.error(), "No valid content found to print") << kind;
    EXPECT_FALSE(done.timed_out);
  }
  EXPECT_TRUE(testing::logged_messages().empty());
  EXPECT_TRUE(host_->copies().empty());
}

TEST_F(PrintContent, TextGoesThroughTheShareAndIsNeverTimedOut) {
  host_->on_copy([](const platform::ShareCopy&, const std::string&) {
    std::this_thread::sleep_for(150ms);
    return platform::ProcessOutput{0, "        1 file(s) copied.\r\n", ""};
  });
  // The copy takes 150 ms against a 10 ms limit, yet text succeeds with timed_out false, so the
  // limit does not apply to text.
  auto done = print_content("Kitchen", "Hello", "text", 10ms);
  EXPECT_TRUE(done.result);
  EXPECT_FALSE(done.timed_out);
  ASSERT_EQ(host_->copies().size(), 1u);
  EXPECT_EQ(host_->copies()[0].bytes, as_string(build_text_frame("Hello")));
  auto lines = testing::logged_messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "🖨️ Printing regular text content");
  EXPECT_EQ(lines[1], "Printing to printer: Kitchen");
  EXPECT_EQ(lines.back(), "✅ Windows print completed successfully");
}

TEST_F(PrintContent, TextFailureIsTheTextRoutesOwn) {
  auto done = print_content("Nowhere", "Hello", "text");
  ASSERT_FALSE(done.result);
  // "Nowhere" is not a share on the host, and the text route prefixes its error with
  // SHARING_ERROR.
  EXPECT_TRUE(done.result.error().starts_with("SHARING_ERROR:")) << done.result.error();
}

TEST_F(PrintContent, ImageIsDownloadedAndPrintedOnTheBlockingPool) {
  const std::string url = server_.url("/logo.png");
  auto done = print_content("Kitchen", url, "image");
  EXPECT_TRUE(done.result) << done.result.error();
  EXPECT_FALSE(done.timed_out);
  ASSERT_EQ(host_->copies().size(), 1u);
  EXPECT_EQ(testing::logged_messages().front(), "🖨️ Printing image from URL: " + url);

  // An empty URL still reaches the download and fails there.
  auto empty = print_content("Kitchen", "", "image");
  ASSERT_FALSE(empty.result);
  EXPECT_TRUE(empty.result.error().starts_with("Failed to download image: builder error"))
      << empty.result.error();
}

TEST_F(PrintContent, AnImagePastItsLimitIsReportedAndNeverPrinted) {
  // With a 50 ms limit, the call returns timed out while the download is still running; the task
  // later finds its gate cancelled and logs the ⏰ line instead of printing.
  auto done = print_content("Kitchen", server_.url("/slow.png"), "image", 50ms);
  EXPECT_TRUE(done.timed_out);
  ASSERT_FALSE(done.result);
  // The task finishes its download afterwards and gives up at the gate.
  ASSERT_TRUE(wait_for_line("⏰ Image from URL not printed: its job already passed the time limit: " +
                            server_.url("/slow.png")));
  EXPECT_TRUE(host_->copies().empty());
}

TEST_F(PrintContent, AnImageAlreadyBeingSentWhenTheLimitPassesIsWaitedForAndReported) {
  host_->on_copy([](const platform::ShareCopy&, const std::string&) {
    std::this_thread::sleep_for(800ms);
    return platform::ProcessOutput{1, "", "paper out"};
  });
  // The copy takes 800 ms against a 400 ms limit. The print has already started when the limit
  // passes, so the call waits for it and returns the copy's failure, with timed_out false.
  auto done = print_content("Kitchen", server_.url("/logo.png"), "image", 400ms);
  EXPECT_FALSE(done.timed_out);
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error(), "Failed to print image from URL: Print failed: paper out");
  EXPECT_EQ(host_->copies().size(), 1u);
}

TEST_F(PrintContent, ATaskExceptionBecomesTheTaskFailureText) {
  host_->on_copy([](const platform::ShareCopy&,
                    const std::string&) -> std::expected<platform::ProcessOutput, std::string> {
    throw std::runtime_error("spooler vanished");
  });
  auto done = print_content("Kitchen", server_.url("/logo.png"), "image");
  ASSERT_FALSE(done.result);
  // with_task_numbers_hidden replaces the task number with N, so the text is the same on every
  // run.
  EXPECT_EQ(testing::with_task_numbers_hidden(done.result.error()),
            "Image printing task failed: task N failed: spooler vanished");
  EXPECT_FALSE(done.timed_out);
}

}  // namespace
}  // namespace qp
