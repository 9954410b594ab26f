#include "printing/image_decode.hpp"

#include <webp/decode.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace qp {
namespace {

// The largest single allocation the decoder may make for the image being decoded: a compressed
// PNG stream could otherwise inflate to gigabytes behind a small header.
thread_local std::size_t stb_allocation_limit = SIZE_MAX;

void* stb_malloc(std::size_t size) { return size > stb_allocation_limit ? nullptr : std::malloc(size); }
void* stb_realloc(void* p, std::size_t size) {
  return size > stb_allocation_limit ? nullptr : std::realloc(p, size);
}

}  // namespace
}  // namespace qp

#define STBI_MALLOC(size) qp::stb_malloc(size)
#define STBI_REALLOC(p, size) qp::stb_realloc(p, size)
#define STBI_FREE(p) std::free(p)
// Only the formats sniffed below are compiled in: stb would otherwise accept junk as TGA.
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace qp {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() &&
         std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

std::string stb_reason() {
  const char* reason = stbi_failure_reason();
  return reason ? reason : "unknown error";
}

std::string dimensions_text(std::uint64_t w, std::uint64_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

std::optional<std::string> refuse_dimensions(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return "image has no pixels (" + dimensions_text(w, h) + ")";
  if (w > MAX_IMAGE_WIDTH)
    return "image is " + std::to_string(w) + " pixels wide, more than the " +
           std::to_string(MAX_IMAGE_WIDTH) + " a raster row can hold";
  if (w * h > MAX_IMAGE_PIXELS)
    return "image of " + dimensions_text(w, h) + " pixels exceeds the limit of " +
           std::to_string(MAX_IMAGE_PIXELS) + " pixels";
  return std::nullopt;
}

std::expected<DecodedImage, std::string> decode_webp(std::span<const std::uint8_t> bytes,
                                                     PixelLayout layout) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h))
    return std::unexpected(std::string("invalid WebP data"));
  if (auto refusal = refuse_dimensions(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)))
    return std::unexpected(*refusal);
  DecodedImage image{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), layout, {}};
  const std::size_t stride = std::size_t(image.width) * image.channels();
  image.pixels = PixelBuffer(stride * image.height);
  auto* done = layout == PixelLayout::rgb
                   ? WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                                       static_cast<int>(stride))
                   : WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                                        static_cast<int>(stride));
  if (!done)
    return std::unexpected(std::string("WebP image could not be decoded (corrupt, truncated or animated)"));
  return image;
}

std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// stb reads past the end of a BMP as zeros, which would print a cut-off picture as black.
bool bmp_pixels_missing(std::span<const std::uint8_t> b) {
  if (b.size() < 30) return false;  // too short for stb to read a header at all
  const std::uint64_t offset = le(b, 10, 4);
  const std::uint32_t header = le(b, 14, 4);
  std::uint64_t w = 0, h = 0, bpp = 0;
  if (header == 12) {
    w = le(b, 18, 2), h = le(b, 20, 2), bpp = le(b, 24, 2);
  } else if (header >= 40 && b.size() >= 34) {
    const std::uint32_t compression = le(b, 30, 4);
    if (compression != 0 && compression != 3) return false;  // other encodings are stb's to refuse
    w = le(b, 18, 4);
    const auto signed_h = static_cast<std::int32_t>(le(b, 22, 4));
    h = signed_h < 0 ? -static_cast<std::int64_t>(signed_h) : signed_h;
    bpp = le(b, 28, 2);
  } else {
    return false;
  }
  const std::uint64_t stride = (w * bpp + 31) / 32 * 4;
  return offset + stride * h > b.size();
}

// stb 2.27 trusts the code counts of a JPEG Huffman table and writes past its tables when they
// add up to more than 256. Walk the markers as stb does (between segments and through scan data)
// and check every table before stb sees the file.
bool jpeg_huffman_counts_overflow(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  auto at = [&](std::size_t i) -> std::uint32_t { return i < n ? b[i] : 0; };  // stb reads 0 past the end
  std::size_t i = 2;
  while (i < n) {
    if (b[i] != 0xFF) {
      ++i;
      continue;
    }
    while (i < n && b[i] == 0xFF) ++i;
    if (i >= n) break;
    const std::uint32_t marker = b[i++];
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    if (marker == 0xD9) break;
    const std::size_t length = (at(i) << 8) | at(i + 1);
    if (marker == 0xC4) {
      std::size_t p = i + 2;
      long left = static_cast<long>(length) - 2;
      while (left > 0) {
        std::uint32_t count = 0;
        for (int k = 0; k < 16; ++k) count += at(p + 1 + k);
        if (count > 256) return true;
        p += 17 + count;
        left -= 17 + static_cast<long>(count);
      }
      if (left != 0) break;  // stb stops at this segment
      i = p;
    } else {
      if (length < 2) break;
      i += length;
    }
  }
  return false;
}

std::expected<DecodedImage, std::string> decode_with_stb(std::span<const std::uint8_t> bytes,
                                                         PixelLayout layout) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
    return std::unexpected(std::string("image data too large"));
  const int length = static_cast<int>(bytes.size());
  if (sniff_image_format(bytes) == ImageFormat::jpeg && jpeg_huffman_counts_overflow(bytes))
    return std::unexpected(std::string("image could not be decoded: bad DHT header"));
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes.data(), length, &w, &h, &comp))
    return std::unexpected("image header could not be read: " + stb_reason());
  if (auto refusal = refuse_dimensions(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)))
    return std::unexpected(*refusal);
  if (sniff_image_format(bytes) == ImageFormat::bmp && bmp_pixels_missing(bytes))
    return std::unexpected(std::string("image could not be decoded: BMP pixel data is truncated"));
  const int channels = static_cast<int>(layout);
  // Room for 16-bit RGBA pixels twice over (the inflate buffer doubles), plus the input itself.
  stb_allocation_limit =
      2 * (std::size_t(w) * std::size_t(h) * 8 + std::size_t(h)) + bytes.size() + (1u << 20);
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> data(
      stbi_load_from_memory(bytes.data(), length, &w, &h, &comp, channels), stbi_image_free);
  stb_allocation_limit = SIZE_MAX;
  if (!data) return std::unexpected("image could not be decoded: " + stb_reason());
  // The frame must match the header that was checked against the limits.
  if (auto refusal = refuse_dimensions(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)))
    return std::unexpected(*refusal);
  DecodedImage image{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), layout, {}};
  const std::size_t size = std::size_t(image.width) * image.height * image.channels();
  image.pixels = PixelBuffer::adopt(data.release(), size);  // STBI_FREE is free
  return image;
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) return ImageFormat::png;
  if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::gif;
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::webp;
  if (starts_with(bytes, "BM")) return ImageFormat::bmp;
  return std::nullopt;
}

std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                      PixelLayout layout) {
  auto format = sniff_image_format(bytes);
  if (!format) {
    if (bytes.empty()) return std::unexpected(std::string("no image data"));
    return std::unexpected(std::string("the image format could not be determined"));
  }
  if (*format == ImageFormat::webp) return decode_webp(bytes, layout);
  return decode_with_stb(bytes, layout);
}

}  // namespace qp
