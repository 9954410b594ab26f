#include "printing/image_decode.hpp"

#include <webp/decode.h>

#include <cstdlib>
#include <cstring>
#include <memory>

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
  return bytes.size() >= at + prefix.size() && std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

std::string stb_reason() {
  const char* reason = stbi_failure_reason();
  return reason ? reason : "unknown error";
}

std::string dimensions_text(std::uint64_t w, std::uint64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

std::optional<std::string> refuse_dimensions(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return "image has no pixels (" + dimensions_text(w, h) + ")";
  if (w > MAX_IMAGE_WIDTH)
    return "image is " + std::to_string(w) + " pixels wide, more than the " + std::to_string(MAX_IMAGE_WIDTH) +
           " a raster row can hold";
  if (w * h > MAX_IMAGE_PIXELS)
    return "image of " + dimensions_text(w, h) + " pixels exceeds the limit of " + std::to_string(MAX_IMAGE_PIXELS) +
           " pixels";
  return std::nullopt;
}

std::expected<DecodedImage, std::string> decode_webp(std::span<const std::uint8_t> bytes, PixelLayout layout) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::unexpected(std::string("invalid WebP data"));
  if (auto refusal = refuse_dimensions(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)))
    return std::unexpected(*refusal);
  DecodedImage image{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), layout, {}};
  const std::size_t stride = std::size_t(image.width) * image.channels();
  image.pixels.resize(stride * image.height);
  auto* done = layout == PixelLayout::rgb
                   ? WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                                       static_cast<int>(stride))
                   : WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                                        static_cast<int>(stride));
  if (!done) return std::unexpected(std::string("WebP image could not be decoded (corrupt, truncated or animated)"));
  return image;
}

std::expected<DecodedImage, std::string> decode_with_stb(std::span<const std::uint8_t> bytes, PixelLayout layout) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string("image data too large"));
  const int length = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes.data(), length, &w, &h, &comp))
    return std::unexpected("image header could not be read: " + stb_reason());
  if (auto refusal = refuse_dimensions(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)))
    return std::unexpected(*refusal);
  const int channels = static_cast<int>(layout);
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> data(
      stbi_load_from_memory(bytes.data(), length, &w, &h, &comp, channels), stbi_image_free);
  if (!data) return std::unexpected("image could not be decoded: " + stb_reason());
  // The frame must match the header that was checked against the limits.
  if (auto refusal = refuse_dimensions(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)))
    return std::unexpected(*refusal);
  DecodedImage image{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), layout, {}};
  const std::size_t size = std::size_t(image.width) * image.height * image.channels();
  image.pixels.assign(data.get(), data.get() + size);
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

std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes, PixelLayout layout) {
  auto format = sniff_image_format(bytes);
  if (!format) {
    if (bytes.empty()) return std::unexpected(std::string("no image data"));
    return std::unexpected(std::string("the image format could not be determined"));
  }
  if (*format == ImageFormat::webp) return decode_webp(bytes, layout);
  return decode_with_stb(bytes, layout);
}

DecodedImage convert_layout(DecodedImage image, PixelLayout layout) {
  if (image.layout == layout) return image;
  const std::size_t count = std::size_t(image.width) * image.height;
  const std::uint32_t from = image.channels();
  const std::uint32_t to = static_cast<std::uint32_t>(layout);
  std::vector<std::uint8_t> out(count * to);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* s = &image.pixels[i * from];
    std::uint8_t* d = &out[i * to];
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    if (to == 4) d[3] = 255;
  }
  image.pixels = std::move(out);
  image.layout = layout;
  return image;
}

}  // namespace qp
