/*
 * Tests the image input path: strict standard base64, format sniffing from the first bytes, and
 * decode_image for PNG, JPEG, GIF, WebP and BMP into RGB or RGBA buffers. Limits are checked from
 * hand-edited headers, a small PNG that inflates to far more data than its header calls for, and a
 * tampered JPEG Huffman table. Truncated and randomly damaged pictures must either decode to a
 * consistent buffer or fail with a non-empty text.
 */
#include "printing/image_decode.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "printing/base64.hpp"
#include "support/image_fixtures.hpp"

namespace qp {
namespace {

using testing::as_string;

TEST(Base64, DecodesStrictStandardBase64WithTheFourErrorTexts) {
  struct Case {
    std::string input;
    std::string decoded_or_error;
    bool ok;
  };
  // Offsets count from 0: in "data:..." the ':' at offset 4 is symbol 58. "=" counts as invalid
  // once real data follows it or too many appear. Length 5 can never be base64, but lengths 2 and
  // 3 could be missing padding, so they give "Invalid padding". "TR==" and "TWF=" are refused
  // because the unused low bits of their last symbol are not zero.
  const std::vector<Case> cases = {
      {"", "", true},
      {"TWFu", "Man", true},
      {"TWE=", "Ma", true},
      {"TQ==", "M", true},
      {"+/+/", "\xFB\xFF\xBF", true},
      {"data:image/png;base64,iVBORw0KGgo=", "Invalid symbol 58, offset 4.", false},
      {"TWFu\n", "Invalid symbol 10, offset 4.", false},
      {"TW u", "Invalid symbol 32, offset 2.", false},
      {"TW-_", "Invalid symbol 45, offset 2.", false},
      {"TWFuT", "Invalid input length: 5", false},
      {"TWE", "Invalid padding", false},
      {"TQ=", "Invalid padding", false},
      {"TQ", "Invalid padding", false},
      {"TQ===", "Invalid symbol 61, offset 2.", false},
      {"T===", "Invalid symbol 61, offset 1.", false},
      {"=", "Invalid symbol 61, offset 0.", false},
      {"TQ=A", "Invalid symbol 61, offset 2.", false},
      {"TQ==TWFu", "Invalid symbol 61, offset 2.", false},
      {"TWFu====", "Invalid symbol 61, offset 4.", false},
      {"TR==", "Invalid last symbol 82, offset 1.", false},
      {"TWF=", "Invalid last symbol 70, offset 2.", false},
  };
  for (const auto& c : cases) {
    auto got = decode_base64(c.input);
    ASSERT_EQ(got.has_value(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? as_string(*got) : got.error(), c.decoded_or_error) << c.input;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Lengths 0, 1, 2 and 3 cover every padding remainder; 256 covers every byte value.
  for (std::size_t len : {0u, 1u, 2u, 3u, 255u, 256u}) {
    Bytes part(all.begin(), all.begin() + len);
    EXPECT_EQ(decode_base64(testing::encode_base64(part)), part) << len;
  }
}

TEST(ImageDecode, SniffsTheFormatFromTheLeadingBytesOnly) {
  auto picture = testing::image_from_art({"#."});
  struct Case {
    Bytes bytes;
    std::optional<ImageFormat> format;
  };
  // A RIFF container that is not WEBP, bytes another decoder would accept as TGA, a bare "GIF" and
  // empty input all give no format.
  const std::vector<Case> cases = {
      {testing::encode_png(picture), ImageFormat::png},
      {testing::encode_jpeg(picture), ImageFormat::jpeg},
      {testing::encode_gif({picture}), ImageFormat::gif},
      {testing::encode_webp_lossless(picture), ImageFormat::webp},
      {testing::encode_bmp(picture), ImageFormat::bmp},
      {Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, std::nullopt},
      {Bytes{0x00, 0x00, 0x02, 0x00}, std::nullopt},  // what stb would take for TGA
      {Bytes{'G', 'I', 'F'}, std::nullopt},
      {Bytes{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(sniff_image_format(cases[i].bytes), cases[i].format) << i;
}

TEST(ImageDecode, EveryFormatYieldsTheSamePixels) {
  // Blocks on the JPEG grid at full quality decode to the exact colours.
  auto picture = testing::solid_image(16, 8, 255, 255, 255);
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 0; x < 8; ++x)
      for (int c = 0; c < 3; ++c) picture.pixels[(y * 16 + x) * 3 + c] = 0;
  const std::vector<std::pair<std::string, Bytes>> encoded = {
      {"png", testing::encode_png(picture)},        {"bmp", testing::encode_bmp(picture)},
      {"gif", testing::encode_gif({picture})},      {"webp", testing::encode_webp_lossless(picture)},
      {"jpeg", testing::encode_jpeg(picture, 100)},
  };
  for (const auto& [name, bytes] : encoded) {
    auto rgb = decode_image(bytes, PixelLayout::rgb);
    ASSERT_TRUE(rgb) << name << ": " << rgb.error();
    EXPECT_EQ(rgb->width, 16u) << name;
    EXPECT_EQ(rgb->height, 8u) << name;
    ASSERT_EQ(rgb->pixels.size(), 16u * 8 * 3) << name;
    for (std::size_t i = 0; i < rgb->pixels.size(); ++i)
      ASSERT_NEAR(rgb->pixels[i], picture.pixels[i], 2) << name << " byte " << i;
    auto rgba = decode_image(bytes, PixelLayout::rgba);
    ASSERT_TRUE(rgba) << name;
    // Opaque sources get alpha 255 in the RGBA layout.
    EXPECT_EQ(rgba->pixels[3], 255) << name;
  }
}

TEST(ImageDecode, SixteenBitChannelsAreReducedToEight) {
  // 16-bit channels keep their high byte: 0xFFFF gives 255, 0x8000 gives 128, and 0 gives 0.
  const Bytes raw = {0, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00};  // filter byte, then R, G, B in 16 bits
  auto rgb = decode_image(testing::png_with_raw_data(1, 1, raw, 16), PixelLayout::rgb);
  ASSERT_TRUE(rgb) << rgb.error();
  EXPECT_EQ(rgb->pixels, (std::vector<std::uint8_t>{255, 128, 0}));
}

TEST(ImageDecode, AnimatedGifGivesItsFirstFrame) {
  auto first = testing::image_from_art({"#.", ".#"});
  auto second = testing::image_from_art({"..", "##"});
  auto decoded = decode_image(testing::encode_gif({first, second}), PixelLayout::rgb);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->pixels, first.pixels);
}

TEST(ImageDecode, RgbaToRgbDropsAlphaWithoutBlending) {
  auto transparent_black = testing::solid_image(2, 1, 0, 0, 0, 0, PixelLayout::rgba);
  auto rgb = decode_image(testing::encode_png(transparent_black), PixelLayout::rgb);
  ASSERT_TRUE(rgb);
  // Transparent black stays black in RGB; only image_to_mono lays alpha over white.
  EXPECT_EQ(rgb->pixels, (std::vector<std::uint8_t>(6, 0)));
  auto opaque = decode_image(testing::encode_png(testing::solid_image(1, 1, 9, 8, 7)), PixelLayout::rgba);
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->pixels, (std::vector<std::uint8_t>{9, 8, 7, 255}));
}

// BMP header fields are little-endian and PNG fields are big-endian, hence the two writers.
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

// Headers that promise huge pictures: refused from the header alone, before any pixel is decoded.
TEST(ImageDecode, RefusesOversizedAndEmptyImagesFromTheirHeaders) {
  auto tiny = testing::image_from_art({"#"});
  Bytes png_header = testing::encode_png(tiny);
  // 8 signature bytes plus the IHDR chunk: 4 length, 4 type, 13 data and 4 CRC bytes, for 33.
  // Width sits at 16 and height at 20.
  png_header.resize(33);  // signature and IHDR only
  auto png_of = [&](std::uint32_t w, std::uint32_t h) {
    Bytes b = png_header;
    put_be32(b, 16, w);
    put_be32(b, 20, h);
    return b;
  };
  auto bmp_of = [&](std::uint32_t w, std::uint32_t h) {
    Bytes b = testing::encode_bmp(tiny);
    put_le32(b, 18, w);
    put_le32(b, 22, h);
    // Width at 18 and height at 22 of the 40-byte info header; cutting to 54 keeps only the
    // 14-byte file header and that info header.
    b.resize(54);
    return b;
  };
  auto webp_of = [&](std::uint32_t w, std::uint32_t h) {
    Bytes b = testing::encode_webp_lossless(tiny);
    EXPECT_EQ(as_string(Bytes(b.begin() + 12, b.begin() + 16)), "VP8L");
    // VP8L: signature byte, then 14 bits of width - 1 and 14 bits of height - 1.
    std::uint32_t bits;
    // The four bits after the signature byte at 20 are copied through a native uint32, which puts
    // VP8L's little-endian bits in place on a little-endian host. The top 4 bits are kept as they
    // were.
    std::memcpy(&bits, &b[21], 4);
    bits = (bits & 0xF0000000u) | ((w - 1) & 0x3FFF) | (((h - 1) & 0x3FFF) << 14);
    std::memcpy(&b[21], &bits, 4);
    return b;
  };
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  // The cap of 67108864 is 8192 squared, and 4097x16384 = 67,125,248 is just over it. 524280 is
  // 65535 row bytes of 8 dots each.
  const std::vector<Case> cases = {
      {"png over the cap", png_of(4097, 16384),
       "image of 4097x16384 pixels exceeds the limit of 67108864 pixels"},
      {"png too wide", png_of(600000, 1),
       "image is 600000 pixels wide, more than the 524280 a raster row can hold"},
      {"bmp over the cap", bmp_of(16384, 16384),
       "image of 16384x16384 pixels exceeds the limit of 67108864 pixels"},
      {"webp over the cap", webp_of(16383, 16383),
       "image of 16383x16383 pixels exceeds the limit of 67108864 pixels"},
      {"bmp of width 0", bmp_of(0, 5), "image has no pixels (0x5)"},
  };
  for (const auto& c : cases) {
    auto got = decode_image(c.bytes, PixelLayout::rgb);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.name << ": " << got.error();
  }
}

TEST(ImageDecode, ACompressedStreamCannotInflateFarBeyondItsHeader) {
  // A 1x1 picture needs 4 bytes of image data; 8 MiB of zeros compress to about 80 KiB.
  auto exact = decode_image(testing::png_with_raw_data(1, 1, Bytes{0, 0, 0, 0}), PixelLayout::rgb);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->pixels, (std::vector<std::uint8_t>{0, 0, 0}));
  // The header promises 1x1, which needs 4 bytes: a filter byte and 3 RGB bytes. The 8 MiB stream
  // must be stopped while inflating, which is reported as "outofmem".
  const Bytes bomb = testing::png_with_raw_data(1, 1, Bytes(8u << 20, 0));
  ASSERT_LT(bomb.size(), 200u << 10);
  auto got = decode_image(bomb, PixelLayout::rgb);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "image could not be decoded: outofmem");
}

TEST(ImageDecode, BrokenDataIsAnErrorNeverACrash) {
  auto picture = testing::photo_like_image(40, 30);
  std::vector<std::pair<std::string, Bytes>> broken = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o'}},
      {"png signature only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
      {"jpeg marker only", {0xFF, 0xD8, 0xFF}},
      {"webp riff only", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}},
      {"gif header only", {'G', 'I', 'F', '8', '9', 'a'}},
      {"bmp magic only", {'B', 'M'}},
  };
  for (const auto& [name, full] : std::vector<std::pair<std::string, Bytes>>{
           {"png", testing::encode_png(picture)},
           {"webp", testing::encode_webp_lossless(picture)},
           {"gif", testing::encode_gif({testing::image_from_art({"#.#.", ".#.#"})})},
           {"bmp", testing::encode_bmp(picture)},
           {"jpeg", testing::encode_jpeg(picture, 90)}}) {
    // Each full encoding is also cut at half its length.
    broken.push_back({name + " cut in half", Bytes(full.begin(), full.begin() + full.size() / 2)});
  }
  for (const auto& [name, bytes] : broken) {
    auto got = decode_image(bytes, PixelLayout::rgba);
    ASSERT_FALSE(got) << name;
    EXPECT_FALSE(got.error().empty()) << name;
  }
}

TEST(ImageDecode, RefusesAJpegHuffmanTableWithMoreThan256Codes) {
  Bytes jpeg = testing::encode_jpeg(testing::photo_like_image(16, 16), 90);
  std::size_t dht = 0;
  for (std::size_t i = 2; i + 1 < jpeg.size() && !dht; ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC4) dht = i;
  ASSERT_NE(dht, 0u);
  ASSERT_TRUE(decode_image(jpeg, PixelLayout::rgb));
  // 16 counts of 255 add up to 4080 codes, well over the 256 allowed.
  for (int k = 0; k < 16; ++k) jpeg[dht + 5 + k] = 0xFF;  // 16 code lengths of 255 codes each
  auto got = decode_image(jpeg, PixelLayout::rgb);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "image could not be decoded: bad DHT header");
}

// Damaged copies of real pictures: each either decodes within its limits or fails with a text.
TEST(ImageDecode, CorruptedPicturesNeverCrashTheDecoder) {
  auto picture = testing::photo_like_image(24, 16);
  const std::vector<Bytes> originals = {testing::encode_png(picture), testing::encode_bmp(picture),
                                        testing::encode_gif({testing::image_from_art({"#.#.", ".#.#"})}),
                                        testing::encode_webp_lossless(picture), testing::encode_jpeg(picture, 80)};
  // A fixed seed keeps the damage the same on every run.
  std::mt19937 random(7);
  for (const auto& original : originals) {
    for (int round = 0; round < 300; ++round) {
      Bytes damaged = original;
      for (int flips = 1 + random() % 4; flips > 0; --flips)
        damaged[8 + random() % (damaged.size() - 8)] = static_cast<std::uint8_t>(random());
      auto got = decode_image(damaged, PixelLayout::rgba);
      if (got) {
        EXPECT_GT(std::uint64_t(got->width) * got->height, 0u);
        // Any picture that does decode must have a nonzero area and exactly 4 bytes per pixel.
        EXPECT_EQ(got->pixels.size(), std::size_t(got->width) * got->height * 4);
      } else {
        EXPECT_FALSE(got.error().empty());
      }
    }
  }
}

}  // namespace
}  // namespace qp
