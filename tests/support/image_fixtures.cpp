/*
 * Builds small images in memory and encodes them as file bytes for the decoder tests. PNG, BMP and
 * JPEG go through stb_image_write with a callback that appends to a Bytes buffer. Lossless WebP
 * goes through libwebp, while raw-data PNGs, GIFs and base64 are assembled byte by byte here.
 */
#include "support/image_fixtures.hpp"

#include <webp/encode.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace qp::testing {
namespace {

// stb's write callback: the context is the Bytes buffer handed to the stbi_write_*_to_func call,
// and each chunk is appended in order.
void append_to(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

int channels(const DecodedImage& image) { return static_cast<int>(image.channels()); }
// Bytes per row with no padding between rows, for example 4 × 3 = 12 for an RGB image 4 pixels
// wide.
int stride(const DecodedImage& image) { return static_cast<int>(image.width * image.channels()); }

// Little-endian, as GIF requires; only the low 16 bits of v are written.
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

// Width comes from the first row, so every row must have that length. '#' becomes black (0) and
// any other character white (255): {"#."} in RGB gives pixels 0,0,0,255,255,255, and RGBA adds an
// opaque 255 after each.
DecodedImage image_from_art(const std::vector<std::string>& art, PixelLayout layout) {
  DecodedImage image{art.empty() ? 0u : static_cast<std::uint32_t>(art[0].size()),
                     static_cast<std::uint32_t>(art.size()),
                     layout,
                     {}};
  std::vector<std::uint8_t> pixels;
  for (const auto& row : art)
    for (char c : row) {
      const std::uint8_t v = c == '#' ? 0 : 255;
      pixels.insert(pixels.end(), {v, v, v});
      if (layout == PixelLayout::rgba) pixels.push_back(255);
    }
  image.pixels = pixels;
  return image;
}

// Fills every pixel with the same colour; a is written only in the RGBA layout.
DecodedImage solid_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                         std::uint8_t b, std::uint8_t a, PixelLayout layout) {
  DecodedImage image{width, height, layout, {}};
  image.pixels = PixelBuffer(std::size_t(width) * height * image.channels());
  for (std::uint8_t* p = image.pixels.begin(); p != image.pixels.end(); p += image.channels()) {
    p[0] = r, p[1] = g, p[2] = b;
    if (layout == PixelLayout::rgba) p[3] = a;
  }
  return image;
}

// The fixed seed gives the same noise on every run. Red follows x, green follows y and blue
// follows x + y, and all three get the same jitter in [-24, 23], clamped to 0..255. For x = 0 with
// jitter -10, red is clamp(-10) = 0.
DecodedImage photo_like_image(std::uint32_t width, std::uint32_t height) {
  DecodedImage image{width, height, PixelLayout::rgb, {}};
  image.pixels = PixelBuffer(std::size_t(width) * height * 3);
  std::mt19937 noise(42);
  std::uint8_t* p = image.pixels.data();
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const int jitter = static_cast<int>(noise() % 48) - 24;
      auto channel = [&](int base) { return static_cast<std::uint8_t>(std::clamp(base + jitter, 0, 255)); };
      *p++ = channel(static_cast<int>(x * 255 / std::max(width, 1u)));
      *p++ = channel(static_cast<int>(y * 255 / std::max(height, 1u)));
      *p++ = channel(static_cast<int>((x + y) * 255 / std::max(width + height, 1u)));
    }
  return image;
}

Bytes encode_png(const DecodedImage& image) {
  Bytes out;
  stbi_write_png_to_func(append_to, &out, static_cast<int>(image.width), static_cast<int>(image.height),
                         channels(image), image.pixels.data(), stride(image));
  return out;
}

// stb's BMP writer takes no stride and expects the rows tightly packed.
Bytes encode_bmp(const DecodedImage& image) {
  Bytes out;
  stbi_write_bmp_to_func(append_to, &out, static_cast<int>(image.width), static_cast<int>(image.height),
                         channels(image), image.pixels.data());
  return out;
}

Bytes encode_jpeg(const DecodedImage& image, int quality) {
  Bytes out;
  stbi_write_jpg_to_func(append_to, &out, static_cast<int>(image.width), static_cast<int>(image.height),
                         channels(image), image.pixels.data(), quality);
  return out;
}

// The raw bytes are compressed into IDAT exactly as given, with no filter byte added, so raw must
// already hold each scanline's filter byte. The IHDR says colour type 2 (RGB) with compression,
// filter and interlace all 0.
Bytes png_with_raw_data(std::uint32_t width, std::uint32_t height, const Bytes& raw, std::uint8_t bit_depth) {
  auto put32be = [](Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto chunk = [&](Bytes& out, std::string_view type, const Bytes& data) {
    put32be(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put32be(out, 0);  // the decoder does not check the CRC
  };
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put32be(header, width);
  put32be(header, height);
  header.insert(header.end(), {bit_depth, 2, 0, 0, 0});
  chunk(out, "IHDR", header);
  int length = 0;
  // 5 is the zlib compression level; the buffer is allocated by stb and is therefore freed with
  // STBIW_FREE.
  std::uint8_t* z =
      stbi_zlib_compress(const_cast<std::uint8_t*>(raw.data()), static_cast<int>(raw.size()), &length, 5);
  chunk(out, "IDAT", Bytes(z, z + length));
  STBIW_FREE(z);
  chunk(out, "IEND", {});
  return out;
}

Bytes encode_webp_lossless(const DecodedImage& image) {
  std::uint8_t* data = nullptr;
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  const std::size_t size = image.layout == PixelLayout::rgba
                               ? WebPEncodeLosslessRGBA(image.pixels.data(), w, h, stride(image), &data)
                               : WebPEncodeLosslessRGB(image.pixels.data(), w, h, stride(image), &data);
  // libwebp allocated the output, so it is copied into Bytes and released with WebPFree.
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

// Eight-bit LZW codes throughout: a clear code every 100 pixels keeps the code table from growing
// to nine bits, so each code is one byte.
Bytes encode_gif(const std::vector<DecodedImage>& frames) {
  if (frames.empty()) throw std::invalid_argument("a GIF needs a frame");
  // Colours are keyed on RGB only, so alpha is ignored, and indices follow the order in which
  // colours first appear across all frames.
  std::map<std::uint32_t, std::uint8_t> palette;
  auto colour_at = [](const DecodedImage& f, std::size_t i) {
    const std::uint8_t* p = f.pixels.data() + i * f.channels();
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  };
  for (const auto& f : frames)
    for (std::size_t i = 0; i < std::size_t(f.width) * f.height; ++i)
      palette.emplace(colour_at(f, i), static_cast<std::uint8_t>(palette.size()));
  // The limit matches the 7-bit minimum code size: pixel codes 0 to 127 are literals, and 128 and
  // 129 are the clear and end codes.
  if (palette.size() > 128) throw std::invalid_argument("a GIF fixture holds at most 128 colours");

  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  put16(out, frames[0].width);
  put16(out, frames[0].height);
  // 0xF6 sets the global table flag, full colour resolution and a table size field of 6, meaning
  // 2^(6+1) = 128 entries; unused entries stay black.
  out.insert(out.end(), {0xF6, 0x00, 0x00});  // global table of 128 colours
  std::vector<std::uint8_t> table(128 * 3, 0);
  for (auto [colour, index] : palette) {
    table[index * 3] = colour >> 16;
    table[index * 3 + 1] = (colour >> 8) & 0xFF;
    table[index * 3 + 2] = colour & 0xFF;
  }
  out.insert(out.end(), table.begin(), table.end());
  for (const auto& f : frames) {
    // Image descriptor: each frame sits at 0,0 with its own size and no local colour table.
    out.push_back(0x2C);
    put16(out, 0);
    put16(out, 0);
    put16(out, f.width);
    put16(out, f.height);
    out.push_back(0x00);
    out.push_back(7);  // LZW minimum code size: clear = 128, end = 129
    Bytes codes = {128};
    const std::size_t count = std::size_t(f.width) * f.height;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0 && i % 100 == 0) codes.push_back(128);
      codes.push_back(palette.at(colour_at(f, i)));
    }
    codes.push_back(129);
    // The code bytes go out in sub-blocks of at most 255 bytes, each preceded by its length. The
    // zero pushed afterwards ends the frame's data.
    for (std::size_t at = 0; at < codes.size(); at += 255) {
      const std::size_t n = std::min<std::size_t>(255, codes.size() - at);
      out.push_back(static_cast<std::uint8_t>(n));
      out.insert(out.end(), codes.begin() + at, codes.begin() + at + n);
    }
    out.push_back(0x00);
  }
  // The GIF trailer byte.
  out.push_back(0x3B);
  return out;
}

// Standard alphabet with '=' padding. Each 3 bytes become 4 characters; a single byte 0x4D becomes
// "TQ==", and two leftover bytes give three characters plus one '='.
std::string encode_base64(const Bytes& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int k = 3; k >= 0; --k) out.push_back(alphabet[(v >> (6 * k)) & 63]);
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Copies the bytes one for one, including zeros, into a std::string.
std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace qp::testing
