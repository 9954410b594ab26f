/*
 * Tests the direct bitmap route: thresholding in image_to_bitmap, the byte layout and logging of
 * bitmap_to_escpos, and print_image_base64 from base64 text to the fake host. stream_of builds
 * each expected stream by hand from HEADER, one GS v 0 block per row and TRAILER, so every case
 * compares exact bytes. Failure cases check the error text, the log lines written up to the
 * failure, and that nothing reached the printer.
 */
#include "printing/image_printing.hpp"

#include <gtest/gtest.h>

#include "support/escpos_reader.hpp"
#include "support/fake_printer_host.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_lines.hpp"

namespace qp {
namespace {

using testing::as_string;

// Reset, alignment, margin and ESC Q commands with zero arguments, then three line feeds, 14 bytes
// in all; this matches the Counter route's command list.
const Bytes HEADER = {0x1B, 0x40, 0x1B, 0x61, 0x00, 0x1B, 0x6C, 0x00, 0x1B, 0x51, 0x00, 0x0A, 0x0A, 0x0A};
// Three line feeds then the GS V 0 cut, 6 bytes, so a stream with rows is 20 bytes plus 8+n per
// row.
const Bytes TRAILER = {0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};

Bitmap bitmap_of(const std::vector<std::string>& art) {
  // Width comes from the first art row; a '#' sets a dot.
  Bitmap bitmap(art.empty() ? 0 : art[0].size(), art.size());
  for (std::uint32_t y = 0; y < art.size(); ++y)
    for (std::uint32_t x = 0; x < art[y].size(); ++x) bitmap.set_dot(x, y, art[y][x] == '#');
  return bitmap;
}

Bytes stream_of(std::uint16_t n, const std::vector<Bytes>& rows) {
  Bytes out = HEADER;
  for (const auto& row : rows) {
    // Each row gets an 8-byte GS v 0 header: mode 0, width n in bytes as low then high byte,
    // height 1. For example, n=257 gives 1, 1.
    out.insert(out.end(), {0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(n & 0xFF),
                           static_cast<std::uint8_t>(n >> 8), 0x01, 0x00});
    out.insert(out.end(), row.begin(), row.end());
  }
  out.insert(out.end(), TRAILER.begin(), TRAILER.end());
  return out;
}

class BitmapRoute : public testing::LogClearingTest {};

TEST_F(BitmapRoute, StreamsAreByteExact) {
  struct Case {
    std::string name;
    Bitmap bitmap;
    Bytes expected;
  };
  // Bit 7 of each byte is the leftmost dot, so "#.#..##." is 10100110 = 0xA6, and 9 dots need 2
  // bytes. A bitmap with no rows, or with no dots per row, yields only ESC @, without the other
  // header commands or the trailer.
  const std::vector<Case> cases = {
      {"1x1 black", bitmap_of({"#"}), stream_of(1, {{0x80}})},
      {"9 wide: the second byte uses its top bit only", bitmap_of({"#.......#", "........#", "#........"}),
       stream_of(2, {{0x80, 0x80}, {0x00, 0x80}, {0x80, 0x00}})},
      {"bit order within a byte", bitmap_of({"#.#..##."}), stream_of(1, {{0xA6}})},
      {"a dot set and cleared again",
       [] {
         Bitmap b = bitmap_of({"##"});
         // Clearing dot 0 of "##" leaves only bit 6 set, giving 0x40.
         b.set_dot(0, 0, false);
         return b;
       }(),
       stream_of(1, {{0x40}})},
      {"no rows", Bitmap(5, 0), {0x1B, 0x40}},
      {"rows without dots", Bitmap(0, 3), {0x1B, 0x40}},
  };
  for (const auto& c : cases) EXPECT_EQ(bitmap_to_escpos(c.bitmap), c.expected) << c.name;
}

TEST_F(BitmapRoute, LogsTheConversionOnlyForANonEmptyBitmap) {
  // 29 = 20 header and trailer bytes + 8 row-header bytes + 1 data byte.
  EXPECT_EQ(bitmap_to_escpos(bitmap_of({"#"})).size(), 29u);
  EXPECT_EQ(testing::logged_messages(),
            (std::vector<std::string>{"Converting bitmap: 1x1 pixels", "Bytes per line: 1",
                                      "Generated 29 bytes of ESC/POS commands"}));
  log_buffer_testing::clear();
  // Both empty shapes return before logging, so the log stays empty.
  bitmap_to_escpos(Bitmap());
  bitmap_to_escpos(Bitmap(0, 2));
  EXPECT_TRUE(testing::logged_messages().empty());
}

TEST_F(BitmapRoute, WideRowsAreNotScaledAndCarryTheirByteCountInTwoBytes) {
  for (auto [width, low, high] :
       std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint8_t>>{{2000, 250, 0}, {2049, 1, 1}}) {
    // 2000 dots need 250 bytes (low 250, high 0), and 2049 dots need 257 bytes (low 1, high 1).
    // Two rows give 20 + 2*(8+n) bytes, and the low width byte sits after HEADER's 14 bytes and
    // the 4 bytes 1D 76 30 00.
    const Bytes stream = bitmap_to_escpos(image_to_bitmap(testing::solid_image(width, 2, 0, 0, 0)));
    const std::size_t n = (width + 7) / 8;
    ASSERT_EQ(stream.size(), 20 + 2 * (8 + n)) << width;
    EXPECT_EQ(stream[14 + 4], low) << width;
    EXPECT_EQ(stream[14 + 5], high) << width;
  }
}

TEST_F(BitmapRoute, ThresholdIsIntegerLumaBelow180) {
  struct Case {
    std::uint8_t r, g, b;
    bool black;
  };
  // From the cases, a gray level g weighs g*1000, and a pixel is black when its weighted sum is
  // below 180000. (180,180,180) gives exactly 180000 and stays white, while lowering blue by 2
  // drops the sum to 179772, which is black. Pure red, pure green and pure blue each print black,
  // but yellow stays white.
  const std::vector<Case> cases = {
      {180, 180, 180, false},  // sum exactly 180000
      {179, 179, 179, true},  {255, 0, 0, true},      {0, 255, 0, true},
      {0, 0, 255, true},      {255, 255, 0, false},   {255, 255, 255, false},
      {0, 0, 0, true},        {181, 180, 179, false}, {180, 180, 178, true},  // 179772
  };
  for (const auto& c : cases) {
    // Running each case in both layouts checks that the fourth byte of RGBA pixels is skipped.
    for (auto layout : {PixelLayout::rgb, PixelLayout::rgba}) {
      auto bitmap = image_to_bitmap(testing::solid_image(1, 1, c.r, c.g, c.b, 0, layout));
      ASSERT_EQ(bitmap.height(), 1u);
      EXPECT_EQ(bitmap.dot(0, 0), c.black) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
  }
  // Width 20 fills bits 0 to 19 of the 3-byte row, and bits 20 to 23 stay zero as padding.
  auto wide = image_to_bitmap(testing::solid_image(20, 2, 0, 0, 0));  // every lane of the vector loop
  for (std::uint32_t x = 0; x < 24; ++x)
    EXPECT_EQ(wide.row(1)[x / 8] >> (7 - x % 8) & 1, x < 20 ? 1 : 0) << x;
  // A zero-width image keeps its 3 rows, while a zero-height one has none.
  auto no_width = image_to_bitmap(testing::solid_image(0, 3, 0, 0, 0));
  EXPECT_EQ(no_width.height(), 3u);
  EXPECT_EQ(no_width.width(), 0u);
  EXPECT_EQ(image_to_bitmap(testing::solid_image(3, 0, 0, 0, 0)).height(), 0u);
}

TEST_F(BitmapRoute, PrintsABase64PictureWithItsLinesInOrder) {
  testing::ScopedFakeHost host({{"Receipt"}});
  // Transparent pixels stored as black print black: alpha is dropped, not blended.
  auto picture = testing::image_from_art({"#.", ".#"}, PixelLayout::rgba);
  picture.pixels[7] = 0;  // (255, 255, 255, 0) stays white
  picture.pixels[12] = picture.pixels[13] = picture.pixels[14] = picture.pixels[15] = 0;  // (0, 0, 0, 0)
  const Bytes png = testing::encode_png(picture);
  ASSERT_TRUE(print_image_base64("Receipt", testing::encode_base64(png)));

  // The two rows are 0x80 and 0x40: dot 0 on the first row, dot 1 on the second.
  const Bytes expected = stream_of(1, {{0x80}, {0x40}});
  ASSERT_EQ(host->copies().size(), 1u);
  EXPECT_EQ(host->copies()[0].bytes, as_string(expected));
  EXPECT_EQ(testing::logged_messages(),
            (std::vector<std::string>{
                "Converting image to thermal printer format",
                "Decoded " + std::to_string(png.size()) + " bytes from base64", "Loaded image: 2x2 pixels",
                "Resized image to: 2x2 pixels", "Converting bitmap: 2x2 pixels", "Bytes per line: 1",
                "Generated " + std::to_string(expected.size()) + " bytes of ESC/POS commands",
                "Printing raw data to printer: Receipt", "✅ Image printed successfully"}));
}

TEST_F(BitmapRoute, FailuresBeforeThePrintSendNothing) {
  testing::ScopedFakeHost host({{"Receipt"}});
  const std::string png64 = testing::encode_base64(testing::encode_png(testing::image_from_art({"#"})));
  const std::string text64 = testing::encode_base64(Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  struct Case {
    std::string input;
    std::string error;
    std::vector<std::string> lines;
  };
  // In the data: URL case, ':' (symbol 58) sits at offset 4 and is rejected. A trailing newline
  // fails at offset png64.size(). The text decodes but is not an image, and the empty string
  // decodes to 0 bytes and then fails to load.
  const std::vector<Case> cases = {
      {"data:image/png;base64," + png64,
       "Failed to decode base64 image: Invalid symbol 58, offset 4.",
       {"Converting image to thermal printer format"}},
      {png64 + "\n",
       "Failed to decode base64 image: Invalid symbol 10, offset " + std::to_string(png64.size()) + ".",
       {"Converting image to thermal printer format"}},
      {text64,
       "Failed to load image: the image format could not be determined",
       {"Converting image to thermal printer format", "Decoded 6 bytes from base64"}},
      {"",
       "Failed to load image: no image data",
       {"Converting image to thermal printer format", "Decoded 0 bytes from base64"}},
  };
  for (const auto& c : cases) {
    log_buffer_testing::clear();
    auto got = print_image_base64("Receipt", c.input);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(testing::logged_messages(), c.lines);
  }
  EXPECT_TRUE(host->copies().empty());
}

TEST_F(BitmapRoute, APrintFailureIsLoggedAndReturnedWithTheCopyError) {
  // With no printer configured, the copy error is share-not-found, and its text is passed through
  // with the trailing CR LF.
  testing::ScopedFakeHost host;  // no printer: the share is not found
  const std::string png64 = testing::encode_base64(testing::encode_png(testing::image_from_art({"#"})));
  auto got = print_image_base64("Gone", png64);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to print image: Print failed: The network name cannot be found.\r\n");
  EXPECT_EQ(testing::logged_messages().back(),
            "❌ Failed to print image: Print failed: The network name cannot be found.\r\n");
}

}  // namespace
}  // namespace qp
