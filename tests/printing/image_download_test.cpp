/*
 * Tests download_and_print_image end to end against a local HTTP server and a fake printer host
 * that holds one printer, "Receipt". The fixture serves one 2x2 PNG and a set of broken responses.
 * Each test calls the download, then checks the returned error text, the log lines and the bytes
 * the fake host received. The expected print bytes come from the same picture through
 * image_to_bitmap and bitmap_to_escpos, so the download route must produce the same stream as the
 * direct bitmap route. Every failing case, including a cancelled PrintGate, must leave the host's
 * copies empty.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "printing/image_printing.hpp"
#include "support/fake_printer_host.hpp"
#include "support/image_fixtures.hpp"
#include "support/image_server.hpp"
#include "support/log_lines.hpp"

namespace qp {
namespace {

using testing::as_string;

// Members are built in declaration order, so picture_ and png_ already exist when the server's
// handlers capture this and read png_.
class ImageDownload : public testing::LogClearingTest {
 protected:
  const DecodedImage picture_ = testing::image_from_art({"#.", ".#"});
  const std::string png_ = as_string(testing::encode_png(picture_));
  testing::ImageServer server_{[this](httplib::Server& s) {
    // The content type plays no part: the bytes name their format.
    s.Get("/logo.png",
          [this](const httplib::Request&, httplib::Response& r) { r.set_content(png_, "text/plain"); });
    // A 404 and a 599 both fail before any "Downloaded" line; 599 has no reason phrase, so the
    // expected text carries "<unknown status code>".
    s.Get("/missing", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    s.Get("/odd", [](const httplib::Request&, httplib::Response& r) { r.status = 599; });
    // The empty and "hello" bodies download successfully and fail only at decoding, which is why
    // their cases expect a second log line.
    s.Get("/empty", [](const httplib::Request&, httplib::Response& r) { r.set_content("", "image/png"); });
    s.Get("/text",
          [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "image/png"); });
    // 5000 bytes is five times the 1000-byte limit set in the body-limit test.
    s.Get("/huge", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(5000, 'x'), "image/png");
    });
    // The redirect points at an ftp URL, which the download refuses to follow.
    s.Get("/to-ftp",
          [](const httplib::Request&, httplib::Response& r) { r.set_redirect("ftp://127.0.0.1/logo.png"); });
  }};
  // Only "Receipt" exists on the fake host, so printing to any other name fails with the
  // share-not-found copy error.
  testing::ScopedFakeHost host_{{{"Receipt"}}};
};

TEST_F(ImageDownload, PrintsTheDownloadedPictureWithItsLinesInOrder) {
  const std::string url = server_.url("/logo.png");
  // The expected stream is built before the clear, because bitmap_to_escpos writes its own log
  // lines; the clear then leaves only the lines written by the download call.
  const std::string stream = as_string(bitmap_to_escpos(image_to_bitmap(picture_)));
  log_buffer_testing::clear();
  ASSERT_TRUE(download_and_print_image("Receipt", url));
  ASSERT_EQ(host_->copies().size(), 1u);
  EXPECT_EQ(host_->copies()[0].bytes, stream);
  EXPECT_EQ(testing::logged_messages(),
            (std::vector<std::string>{
                "Downloading image from URL: " + url,
                "Downloaded " + std::to_string(png_.size()) + " bytes from URL",
                "Loaded image from URL: 2x2 pixels", "Processed image from URL to: 2x2 pixels",
                "Converting bitmap: 2x2 pixels", "Bytes per line: 1",
                "Generated " + std::to_string(stream.size()) + " bytes of ESC/POS commands",
                "Printing raw data to printer: Receipt", "✅ Image from URL printed successfully"}));
}

TEST_F(ImageDownload, FailuresSendNothingToThePrinter) {
  struct Case {
    std::string url;
    std::string error_start;
    bool downloaded_line;
  };
  // A server is started and destroyed inside this lambda, so its port is closed by the time the
  // case runs, and the request fails to connect.
  const std::string refused_port_url = [] {
    testing::ImageServer closed{[](httplib::Server&) {}};
    return closed.url("/gone.png");
  }();
  const std::vector<Case> cases = {
      {server_.url("/missing"), "Failed to download image: HTTP 404 Not Found", false},
      {server_.url("/odd"), "Failed to download image: HTTP 599 <unknown status code>", false},
      {server_.url("/empty"), "Failed to load image from URL: no image data", true},
      {server_.url("/text"), "Failed to load image from URL: the image format could not be determined", true},
      {"ftp://127.0.0.1/logo.png",
       "Failed to download image: builder error for url (ftp://127.0.0.1/logo.png): URL scheme is not "
       "allowed",
       false},
      {server_.url("/to-ftp"), "Failed to download image: error following redirect", false},
      {"", "Failed to download image: builder error", false},
      {refused_port_url, "Failed to download image: error sending request for url (" + refused_port_url + ")",
       false},
  };
  for (const auto& c : cases) {
    log_buffer_testing::clear();
    auto got = download_and_print_image("Receipt", c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << c.url << ": " << got.error();
    auto lines = testing::logged_messages();
    // Cases whose body arrived log "Downloaded N bytes" as a second line, while the others stop
    // after the first line.
    ASSERT_EQ(lines.size(), c.downloaded_line ? 2u : 1u) << c.url;
    EXPECT_EQ(lines[0], "Downloading image from URL: " + c.url);
  }
  // /empty is fetched once more outside the loop to check the exact error text and that the second
  // line reports 0 bytes.
  EXPECT_EQ(download_and_print_image("Receipt", server_.url("/empty")).error(),
            "Failed to load image from URL: no image data");
  EXPECT_EQ(testing::logged_messages().back(), "Downloaded 0 bytes from URL");
  EXPECT_TRUE(host_->copies().empty());
}

TEST_F(ImageDownload, ABodyOverTheLimitIsRefusedWhileReading) {
  ImageDownloadOptions options;
  // The limit is 1000 bytes against a 5000-byte body, so the error comes from reading the body
  // ("Failed to read image bytes"), not from decoding it.
  options.max_body_bytes = 1000;
  // A null gate means no cancellation check takes place.
  auto got = download_and_print_image("Receipt", server_.url("/huge"), nullptr, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to read image bytes: request or response body error for url (" +
                             server_.url("/huge") + "): response body exceeds 1000 bytes");
  EXPECT_TRUE(host_->copies().empty());
}

TEST_F(ImageDownload, APrintFailureIsLoggedAndReturned) {
  // "Elsewhere" is not on the fake host; the copy's error text, trailing CR LF included, is
  // returned and logged with the ❌ prefix.
  auto got = download_and_print_image("Elsewhere", server_.url("/logo.png"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "Failed to print image from URL: Print failed: The network name cannot be found.\r\n");
  EXPECT_EQ(testing::logged_messages().back(),
            "❌ Failed to print image from URL: Print failed: The network name cannot be found.\r\n");
}

TEST_F(ImageDownload, AClosedGateKeepsThePictureFromThePrinter) {
  PrintGate cancelled;
  // try_cancel succeeds on a fresh gate, after which the download must refuse to print.
  ASSERT_TRUE(cancelled.try_cancel());
  auto got = download_and_print_image("Receipt", server_.url("/logo.png"), &cancelled);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Image print cancelled: the job passed its time limit");
  EXPECT_TRUE(host_->copies().empty());

  PrintGate open;
  ASSERT_TRUE(download_and_print_image("Receipt", server_.url("/logo.png"), &open));
  // After the print has started, try_cancel returns false.
  EXPECT_FALSE(open.try_cancel());  // the print started: too late to cancel
  EXPECT_EQ(host_->copies().size(), 1u);
}

}  // namespace
}  // namespace qp
