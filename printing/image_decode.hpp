#pragma once
// Decodes PNG, JPEG, GIF (first frame), WebP and BMP to 8-bit RGB or RGBA, refusing oversized images
// before any pixel memory is taken.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "printing/pixel_buffer.hpp"

namespace qp {

enum class ImageFormat { png, jpeg, gif, webp, bmp };

// 3: R, G, B; 4: R, G, B, A. Eight bits each.
enum class PixelLayout : std::uint32_t { rgb = 3, rgba = 4 };

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::rgba;
  PixelBuffer pixels;  // rows top to bottom, pixels left to right

  std::uint32_t channels() const { return static_cast<std::uint32_t>(layout); }
};

// Covers any real receipt picture (a tall 4096-dot-wide strip) and bounds the memory one image may take.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 4096ull * 16384ull;
// A raster row of n bytes carries n in 16 bits, so no printable row is wider than 65535 * 8 dots.
inline constexpr std::uint32_t MAX_IMAGE_WIDTH = 65535u * 8u;

// The format named by the leading bytes; the rest of the data plays no part.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// The error describes why the bytes are not a picture this agent prints.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                      PixelLayout layout);

}  // namespace qp
