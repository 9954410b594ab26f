// An image print and a drawer pulse through a real CUPS scheduler, compared byte for byte.
#include <gtest/gtest.h>

#include "platform/printer_host.hpp"
#include "printing/escpos_commands.hpp"
#include "printing/image_printing.hpp"
#include "support/cups_server.hpp"
#include "support/image_fixtures.hpp"

namespace qp {
namespace {

using testing::as_string;
using testing::CupsServer;

// Skips rather than fails without a scheduler, and restores the previous printer host only at the
// end.
TEST(ImageCupsEndToEnd, ImageAndDrawerPulseReachThePrinterExactly) {
  auto& server = CupsServer::instance();
  if (!server.available()) GTEST_SKIP() << "no CUPS scheduler: " << server.failure();
  auto previous = platform::printer_host();
  platform::set_printer_host(platform::make_cups_printer_host());
  auto& counter = server.add_queue("Counter_Images");

  const auto picture = testing::image_from_art({"#........#", ".########.", "#........#"});
  // The expected bytes come from the same bitmap conversion, so the queue must receive them with
  // nothing added or dropped.
  const std::string image_stream = as_string(bitmap_to_escpos(image_to_bitmap(picture)));
  const std::string pulse("\x1Bp\x01\x19\xFA", 5);
  EXPECT_TRUE(print_image_base64("Counter_Images", testing::encode_base64(testing::encode_png(picture))));
  EXPECT_TRUE(pulse_cash_drawer("Counter_Images", true));

  // Waits for both jobs, which must arrive as the image followed by the pulse.
  EXPECT_TRUE(counter.wait_for_jobs(2));
  EXPECT_EQ(counter.jobs(), (std::vector<std::string>{image_stream, pulse}));
  platform::set_printer_host(previous);
}

}  // namespace
}  // namespace qp
