/*
 * Tests the 80mm receipt path end to end: fitting a picture to a raster width, turning it into
 * one-bit dots, and writing those dots either as 24-row GS v 0 bands or as one GS v 0 per row.
 * Streams are checked byte for byte or parsed back with read_escpos, and every pacing pause is
 * recorded instead of slept. The Print80mm fixture runs print_image_80mm against a fake host whose
 * copy step can be made to fail. This shows that a printer whose name counts as fast gets the line
 * stream first and the band stream only after that fails, while other printers get bands with no
 * retry.
 */
#include "printing/image_80mm.hpp"

#include <gtest/gtest.h>

#include "printing/image_mono.hpp"
#include "support/escpos_reader.hpp"
#include "support/fake_printer_host.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_lines.hpp"

namespace qp {
namespace {

using testing::as_string;

// The command names passed to read_escpos for each layout; the line layout also sends ESC ! and
// ESC a once after ESC @, as the byte-exact frames below show.
const std::set<std::string> BAND_COMMANDS = {"ESC @", "GS v 0", "ESC d", "GS V"};
const std::set<std::string> LINE_COMMANDS = {"ESC @", "ESC !", "ESC a", "GS v 0", "ESC d", "GS V"};

// No real sleeping in tests; each pause is recorded.
struct PauseLog {
  std::vector<std::chrono::milliseconds> pauses;
  // The sleep lambda captures this, so the PauseLog must outlive every stream call that uses the
  // returned pacing; bands() and lines() keep it alive for exactly that call.
  RasterPacing pacing() {
    RasterPacing p;
    p.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    return p;
  }
};

Bytes bands(const DecodedImage& image) {
  PauseLog log;
  Bytes out;
  stream_image_bands(image, out, log.pacing());
  return out;
}
Bytes lines(const DecodedImage& image) {
  PauseLog log;
  Bytes out;
  stream_image_lines(image, out, log.pacing());
  return out;
}

// Width is rounded down to a multiple of 8 and capped at 512, and height is scaled by the same
// ratio and truncated: 600x100 gives 512 and 100*512/600 = 85.3, so 85; 513x100 gives 99, not 100;
// 7 wide rounds to 0 and takes the height with it; 1000x1 gives 512x0.
TEST(Raster80mm, FitsWidthToAMultipleOf8AtMost512) {
  struct Case {
    std::uint32_t w, h, fitted_w, fitted_h;
  };
  const std::vector<Case> cases = {
      {512, 10, 512, 10}, {513, 100, 512, 99}, {600, 100, 512, 85}, {100, 50, 96, 48}, {8, 3, 8, 3},
      {15, 15, 8, 8},     {7, 5, 0, 0},        {1000, 1, 512, 0},   {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto fitted = fit_raster_width(testing::photo_like_image(c.w, c.h));
    EXPECT_EQ(fitted.width, c.fitted_w) << c.w << "x" << c.h;
    EXPECT_EQ(fitted.height, c.fitted_h) << c.w << "x" << c.h;
    // Fitted images stay three bytes per pixel, so an empty fit has an empty buffer.
    EXPECT_EQ(fitted.pixels.size(), std::size_t(c.fitted_w) * c.fitted_h * 3) << c.w << "x" << c.h;
  }
  auto same = testing::photo_like_image(64, 4);
  // A width that already fits leaves the pixels untouched.
  EXPECT_EQ(fit_raster_width(same).pixels, same.pixels);
}

TEST(Raster80mm, NearestNeighbourHalvingKeepsEveryOtherColumn) {
  // 1024 wide stripes "##.." become 512 wide "#.#." and 48 rows become 24.
  std::vector<std::string> art(48, "");
  for (auto& row : art)
    for (int i = 0; i < 256; ++i) row += "##..";
  // Halving 1024 to 512 keeps the even columns 0, 2, 4, and so on, so each "##.." becomes "#.".
  const Bytes stream = bands(testing::image_from_art(art));
  auto read = testing::read_escpos(as_string(stream), BAND_COMMANDS);
  ASSERT_TRUE(read) << read.error();
  std::string half;
  for (int i = 0; i < 256; ++i) half += "#.";
  EXPECT_EQ(read->rows, testing::dots_from_art(std::vector<std::string>(24, half), 512));
}

TEST(Raster80mm, PicturesWithoutDotsStillGiveTheFrame) {
  // With no dots left, only ESC @, a feed of 3 lines (ESC d 3) and a GS V 0 cut remain; the line
  // frame also has ESC ! 0 and ESC a 0.
  const Bytes band_frame = {0x1B, 0x40, 0x1B, 0x64, 0x03, 0x1D, 0x56, 0x00};
  const Bytes line_frame = {0x1B, 0x40, 0x1B, 0x21, 0x00, 0x1B, 0x61,
                            0x00, 0x1B, 0x64, 0x03, 0x1D, 0x56, 0x00};
  // 7 wide fits to width 0 and 1000x1 fits to height 0, so both take the empty path.
  for (auto image : {testing::solid_image(7, 30, 0, 0, 0), testing::solid_image(1000, 1, 0, 0, 0)}) {
    EXPECT_EQ(bands(image), band_frame) << image.width;
    EXPECT_EQ(lines(image), line_frame) << image.width;
  }
}

TEST(Raster80mm, LayoutsAreByteExact) {
  auto image = testing::image_from_art({"#......#", "........"});
  // The header is GS v 0, mode 0, width 1 byte, height 2 rows. "#......#" packs to 0x81, most
  // significant bit leftmost, and the blank row packs to 0x00.
  EXPECT_EQ(bands(image), (Bytes{0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x02, 0x00, 0x81, 0x00, 0x1B,
                                 0x64, 0x03, 0x1D, 0x56, 0x00}));
  // The line layout sends one GS v 0 with a height of 1 per row, so the same two rows need two
  // headers.
  EXPECT_EQ(lines(image), (Bytes{0x1B, 0x40, 0x1B, 0x21, 0x00, 0x1B, 0x61, 0x00, 0x1D, 0x76, 0x30,
                                 0x00, 0x01, 0x00, 0x01, 0x00, 0x81, 0x1D, 0x76, 0x30, 0x00, 0x01,
                                 0x00, 0x01, 0x00, 0x00, 0x1B, 0x64, 0x03, 0x1D, 0x56, 0x00}));
}

TEST(Raster80mm, BandsHold24RowsAndPauseOncePerBand) {
  struct Case {
    std::uint32_t height;
    std::vector<std::string> band_commands;
  };
  const std::vector<Case> cases = {
      {24, {"ESC @", "GS v 0 x=2 y=24", "ESC d 3", "GS V 0"}},
      {25, {"ESC @", "GS v 0 x=2 y=24", "GS v 0 x=2 y=1", "ESC d 3", "GS V 0"}},
      {49, {"ESC @", "GS v 0 x=2 y=24 *2", "GS v 0 x=2 y=1", "ESC d 3", "GS V 0"}},
  };
  for (const auto& c : cases) {
    auto image = testing::solid_image(16, c.height, 0, 0, 0);
    PauseLog band_pauses, line_pauses;
    Bytes band_stream, line_stream;
    stream_image_bands(image, band_stream, band_pauses.pacing());
    stream_image_lines(image, line_stream, line_pauses.pacing());
    // b is the number of bands: the command count minus ESC @, ESC d and GS V, plus 1 for height
    // 49, whose two 24-row bands fold into one entry. So 24 gives 1 band, 25 gives 2, and 49 gives
    // 3.
    const std::size_t b = c.band_commands.size() - 3 + (c.height == 49);
    // The 8 frame bytes, an 8-byte GS v 0 header per band, and 2 data bytes per 16-pixel row: for
    // height 25, 8 + 16 + 50 = 74.
    EXPECT_EQ(band_stream.size(), 8 + 8 * b + c.height * 2);
    // The 14 frame bytes, then for each row its own 8-byte header plus 2 data bytes.
    EXPECT_EQ(line_stream.size(), 14 + c.height * (8 + 2));
    auto read_bands = testing::read_escpos(as_string(band_stream), BAND_COMMANDS);
    auto read_lines = testing::read_escpos(as_string(line_stream), LINE_COMMANDS);
    ASSERT_TRUE(read_bands && read_lines);
    EXPECT_EQ(testing::fold_repeats(read_bands->commands), c.band_commands);
    // Both layouts must decode to the same dots, one row per image row.
    EXPECT_EQ(read_bands->rows, read_lines->rows);
    EXPECT_EQ(read_bands->rows.size(), c.height);
    // Bands pause once per band with BAND_PAUSE; lines pause once per row with ROW_PAUSE.
    EXPECT_EQ(band_pauses.pauses, std::vector<std::chrono::milliseconds>(b, BAND_PAUSE));
    EXPECT_EQ(line_pauses.pauses, std::vector<std::chrono::milliseconds>(c.height, ROW_PAUSE));
  }
}

TEST(Raster80mm, MonoLaysAlphaOnWhiteAndThresholdsAt128) {
  struct Case {
    std::uint8_t r, g, b, a;
    bool white;
  };
  // Alpha is laid over white before the threshold, and luma of 128 or more is white: grey 128 is
  // white and 127 is black, red alone is dark, and fully transparent black becomes white.
  const std::vector<Case> cases = {
      {128, 128, 128, 255, true}, {127, 127, 127, 255, false}, {0, 255, 0, 255, true},  // green: luma 149
      {255, 0, 0, 255, false},    {255, 255, 0, 255, true},    {0, 0, 0, 0, true},      // transparent: white
      {0, 0, 0, 128, false},                                                            // blends to 126
      {128, 128, 128, 128, true},                                                       // blends to 191
      {0, 0, 0, 1, true},         {0, 0, 0, 255, false},       {255, 255, 255, 255, true},
  };
  for (const auto& c : cases) {
    auto mono = image_to_mono(testing::solid_image(1, 1, c.r, c.g, c.b, c.a, PixelLayout::rgba));
    ASSERT_EQ(mono.pixels.size(), 1u);
    EXPECT_EQ(mono.pixels[0], c.white ? 255 : 0)
        << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a);
  }
  // Without an alpha channel nothing is blended, so grey 127 stays black.
  EXPECT_EQ(image_to_mono(testing::solid_image(2, 1, 127, 127, 127)).pixels,
            (std::vector<std::uint8_t>{0, 0}));
}

TEST(Raster80mm, FastPrinterNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"POS-80C", true},       {"Kitchen Receipt", true}, {"Bar THERMAL", true}, {"Fastline 2", true},
      {"Office Laser", false}, {"Kitchen 58", false},     {"", false},           {"ÉPSON 80", true},
  };
  // Which names is_fast_printer_name accepts; an empty name is never fast.
  for (const auto& [name, fast] : cases) EXPECT_EQ(is_fast_printer_name(name), fast) << name;
}

class Print80mm : public testing::LogClearingTest {
 protected:
  // Fails the copies whose number (from 0) is in `failing`.
  void fail_copies(std::set<int> failing) {
    // copy_count_ keeps counting across calls, so in one print the first copy is 0 and a fallback
    // copy is 1. A failing copy's stderr shows up as "Print failed: copy N failed".
    host_->on_copy([this, failing](const platform::ShareCopy&, const std::string&) {
      const int n = copy_count_++;
      if (failing.contains(n)) return platform::ProcessOutput{1, "", "copy " + std::to_string(n) + " failed"};
      return platform::ProcessOutput{0, "        1 file(s) copied.\r\n", ""};
    });
  }
  std::expected<void, std::string> print(const std::string& printer, const DecodedImage& image) {
    // print_image_80mm takes base64 text, so the test image is first encoded as PNG and then as
    // base64.
    return print_image_80mm(printer, testing::encode_base64(testing::encode_png(image)), pauses_.pacing());
  }
  // The fake host knows two printers: "Kitchen 58", which is not a fast name, and "POS-80C", which
  // is.
  testing::ScopedFakeHost host_{{{"Kitchen 58"}, {"POS-80C"}}};
  PauseLog pauses_;
  int copy_count_ = 0;
};

TEST_F(Print80mm, StandardPrinterGetsBandsAndTheRouteLines) {
  auto image = testing::solid_image(16, 25, 0, 0, 0);
  // The first log line says "fast printer" even for a standard printer; lines[1] is not checked.
  ASSERT_TRUE(print("Kitchen 58", image));
  Bytes expected;
  stream_image_bands(image, expected, pauses_.pacing());
  ASSERT_EQ(host_->copies().size(), 1u);
  // A standard printer receives exactly the band stream, sent as a single copy.
  EXPECT_EQ(host_->copies()[0].bytes, as_string(expected));
  auto lines = testing::logged_messages();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Printing image to 80mm fast printer: Kitchen 58");
  EXPECT_EQ(lines[2], "Loaded image: 16x25 pixels");
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 3, lines.end()),
      (std::vector<std::string>{
          "Using standard settings for regular printer", "Using standard streaming for regular printer",
          "Generated " + std::to_string(expected.size()) + " bytes of ESC/POS commands for 80mm printer",
          "Printing raw data to printer: Kitchen 58", "✅ Image printed successfully to 80mm printer"}));
}

TEST_F(Print80mm, FastPrinterFallsBackToBandsOnceWhenTheLinePrintFails) {
  auto image = testing::solid_image(8, 3, 0, 0, 0);
  Bytes line_stream, band_stream;
  stream_image_lines(image, line_stream, pauses_.pacing());
  stream_image_bands(image, band_stream, pauses_.pacing());
  struct Case {
    std::set<int> failing;
    std::string result;  // empty: success
    std::vector<std::string> tail;
  };
  const std::string generated =
      "Generated " + std::to_string(line_stream.size()) + " bytes of ESC/POS commands for 80mm printer";
  const std::vector<Case> cases = {
      {{},
       "",
       {generated, "Printing raw data to printer: POS-80C", "✅ Image printed successfully to 80mm printer"}},
      {{0},
       "",
       {generated, "Printing raw data to printer: POS-80C",
        "❌ Failed to print image to 80mm printer: Print failed: copy 0 failed",
        "Trying fallback to standard approach for fast printer", "Printing raw data to printer: POS-80C",
        "✅ Image printed successfully using fallback approach"}},
      {{0, 1},
       "Both fast and standard approaches failed: Print failed: copy 0 failed / Print failed: copy 1 failed",
       {generated, "Printing raw data to printer: POS-80C",
        "❌ Failed to print image to 80mm printer: Print failed: copy 0 failed",
        "Trying fallback to standard approach for fast printer", "Printing raw data to printer: POS-80C",
        "❌ Fallback approach also failed: Print failed: copy 1 failed"}},
  };
  // Each case clears the log, the host's records and the copy counter, because fail_copies numbers
  // copies from copy_count_.
  for (const auto& c : cases) {
    log_buffer_testing::clear();
    host_->reset_records();
    copy_count_ = 0;
    fail_copies(c.failing);
    auto got = print("POS-80C", image);
    // When both attempts fail, the two "Print failed" texts are joined with " / " after the fixed
    // prefix.
    EXPECT_EQ(got ? "" : got.error(), c.result);
    auto copies = host_->copies();
    // The first copy is always the line stream; only a failure leads to a second copy, the band
    // stream, which is never tried a third time.
    ASSERT_EQ(copies.size(), c.failing.empty() ? 1u : 2u);
    EXPECT_EQ(copies[0].bytes, as_string(line_stream));
    if (copies.size() == 2) {
      EXPECT_EQ(copies[1].bytes, as_string(band_stream));
    }
    auto lines = testing::logged_messages();
    ASSERT_GE(lines.size(), 5 + c.tail.size());
    EXPECT_EQ(lines[3], "Using optimized settings for fast 80mm printer");
    EXPECT_EQ(lines[4], "Using line-by-line approach for fast printer");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), c.tail);
  }
}

TEST_F(Print80mm, StandardPrintFailureHasNoFallback) {
  fail_copies({0});
  auto got = print("Kitchen 58", testing::solid_image(8, 1, 0, 0, 0));
  ASSERT_FALSE(got);
  // With no fallback, the single copy error is only wrapped once in the "Failed to print image"
  // prefix.
  EXPECT_EQ(got.error(), "Failed to print image to 80mm printer: Print failed: copy 0 failed");
  EXPECT_EQ(host_->copies().size(), 1u);
}

TEST_F(Print80mm, DecodeFailuresAreReturnedUnchanged) {
  auto got = print_image_80mm("POS-80C", "not base64!", pauses_.pacing());
  ASSERT_FALSE(got);
  // The space at offset 3 of "not base64!" is rejected first, and the base64 error text is passed
  // through unchanged after the prefix.
  EXPECT_EQ(got.error(), "Failed to decode base64 image: Invalid symbol 32, offset 3.");
  got = print_image_80mm("POS-80C", testing::encode_base64(Bytes{'G', 'I', 'F', '8', '9', 'a'}),
                         pauses_.pacing());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Failed to load image: ")) << got.error();
  // Each call logs the printer line; only the second gets as far as logging its 6 decoded bytes,
  // and neither reaches a copy.
  EXPECT_EQ(testing::logged_messages(),
            (std::vector<std::string>{"Printing image to 80mm fast printer: POS-80C",
                                      "Printing image to 80mm fast printer: POS-80C",
                                      "Decoded 6 bytes from base64"}));
  EXPECT_TRUE(host_->copies().empty());
}

}  // namespace
}  // namespace qp
