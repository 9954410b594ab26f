// The same picture, in every format the agent reads, must reach the printer as the same raster.
#include <gtest/gtest.h>

#include "printing/image_80mm.hpp"
#include "printing/image_printing.hpp"
#include "support/escpos_reader.hpp"
#include "support/fake_printer_host.hpp"
#include "support/image_fixtures.hpp"

namespace qp {
namespace {

// 8 x 8 blocks on the JPEG grid, so a full-quality JPEG decodes to the same dots.
std::vector<std::string> block_art() {
  // Two block rows of three blocks each expand to 16 rows of 24 characters.
  const std::vector<std::string> blocks = {"#.#", ".##"};
  std::vector<std::string> art;
  for (const auto& block_row : blocks)
    for (int y = 0; y < 8; ++y) {
      std::string row;
      // Each block character is repeated 8 times across, and the loop above repeats the row 8
      // times down.
      for (char b : block_row) row += std::string(8, b);
      art.push_back(row);
    }
  return art;
}

// The GIF has a second, solid black frame; because the expected rows come from the art alone, that
// frame must not reach the print. The JPEG is encoded at quality 100.
std::vector<std::pair<std::string, Bytes>> every_format(const DecodedImage& picture) {
  return {
      {"png", testing::encode_png(picture)},
      {"bmp", testing::encode_bmp(picture)},
      {"gif", testing::encode_gif({picture, testing::solid_image(picture.width, picture.height, 0, 0, 0)})},
      {"webp", testing::encode_webp_lossless(picture)},
      {"jpeg", testing::encode_jpeg(picture, 100)}};
}

TEST(ImageFormats, EveryFormatPrintsTheSameRasterOnEveryRoute) {
  const auto art = block_art();
  // 24 dots per row is 3 bytes, matching x=3 in every expected raster command.
  const auto expected = testing::dots_from_art(art, 24);
  // Each route has its own set of allowed commands, and read_escpos rejects any command outside
  // that set.
  const std::set<std::string> bitmap_commands = {"ESC @", "ESC a", "ESC l", "ESC Q", "LF", "GS v 0", "GS V"};
  const std::set<std::string> band_commands = {"ESC @", "GS v 0", "ESC d", "GS V"};
  const std::set<std::string> line_commands = {"ESC @", "ESC !", "ESC a", "GS v 0", "ESC d", "GS V"};
  RasterPacing no_pause;
  // A no-op sleep lets the paced raster sending run without waiting.
  no_pause.sleep = [](std::chrono::milliseconds) {};

  struct Route {
    std::string printer;
    std::function<std::expected<void, std::string>(const std::string&)> print;
    std::set<std::string> allowed;
    std::vector<std::string> commands;
  };
  // Counter goes through print_image_base64 and sends one GS v 0 per row (y=1, 16 times). Kitchen
  // and Bar Receipt both use print_image_80mm: the expected commands show one 16-row band for
  // Kitchen, and row-by-row raster after ESC ! for Bar Receipt.
  const std::vector<Route> routes = {
      {"Counter",
       [](const std::string& b64) { return print_image_base64("Counter", b64); },
       bitmap_commands,
       {"ESC @", "ESC a 0", "ESC l 0", "ESC Q 0", "LF *3", "GS v 0 x=3 y=1 *16", "LF *3", "GS V 0"}},
      {"Kitchen",
       [&](const std::string& b64) { return print_image_80mm("Kitchen", b64, no_pause); },
       band_commands,
       {"ESC @", "GS v 0 x=3 y=16", "ESC d 3", "GS V 0"}},
      {"Bar Receipt",
       [&](const std::string& b64) { return print_image_80mm("Bar Receipt", b64, no_pause); },
       line_commands,
       {"ESC @", "ESC ! 0", "ESC a 0", "GS v 0 x=3 y=1 *16", "ESC d 3", "GS V 0"}},
  };
  // Two layouts times five formats times three routes gives 30 prints. Each uses a fresh fake
  // host, so copies()[0] is always the print just made.
  for (auto layout : {PixelLayout::rgb, PixelLayout::rgba}) {
    for (const auto& [format, bytes] : every_format(testing::image_from_art(art, layout))) {
      for (const auto& route : routes) {
        testing::ScopedFakeHost host({{route.printer}});
        auto printed = route.print(testing::encode_base64(bytes));
        ASSERT_TRUE(printed) << format << " on " << route.printer << ": " << printed.error();
        ASSERT_EQ(host->copies().size(), 1u);
        auto read = testing::read_escpos(host->copies()[0].bytes, route.allowed);
        ASSERT_TRUE(read) << format << " on " << route.printer << ": " << read.error();
        // fold_repeats collapses consecutive identical commands, so 16 row commands read as "GS v
        // 0 x=3 y=1 *16".
        EXPECT_EQ(testing::fold_repeats(read->commands), route.commands) << format << " on " << route.printer;
        EXPECT_EQ(read->rows, expected) << format << " on " << route.printer;
      }
    }
  }
}

// The reader must reject malformed streams itself, otherwise the format test could pass on bad
// output.
TEST(EscposReader, RefusesWhatAPrinterWouldMisread) {
  const std::set<std::string> raster = {"ESC @", "GS v 0"};
  struct Case {
    std::string name;
    std::string stream;
    std::string error_start;
  };
  // In "data shorter", the header announces 2 bytes by 1 row but one data byte follows. In "width
  // changes", a 1-byte-wide raster is followed by a 2-byte-wide one. In "cut short", a lone GS
  // byte ends the stream.
  const std::vector<Case> cases = {
      {"unexpected command", std::string("\x1B@\x0A", 3), "unexpected command LF"},
      {"data shorter than the header says", std::string("\x1Dv0\x00\x02\x00\x01\x00\xFF", 9), "raster data"},
      {"width changes", std::string("\x1Dv0\x00\x01\x00\x01\x00\xFF\x1Dv0\x00\x02\x00\x01\x00\xFF\xFF", 19),
       "raster width changes"},
      {"unknown ESC", std::string("\x1Bz", 2), "unknown command ESC 122"},
      {"cut short", std::string("\x1D", 1), "GS at offset 0"},
  };
  for (const auto& c : cases) {
    auto got = testing::read_escpos(c.stream, raster);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << c.name << ": " << got.error();
  }
}

}  // namespace
}  // namespace qp
