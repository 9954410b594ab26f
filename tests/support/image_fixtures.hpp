#pragma once
// Pictures for the image tests and benchmarks, encoded in-process in every format the agent reads.
#include <cstdint>
#include <string>
#include <vector>

#include "printing/image_decode.hpp"
#include "printing/share_printing.hpp"

namespace qp::testing {

// One row per string: '#' black, '.' white.
DecodedImage image_from_art(const std::vector<std::string>& art, PixelLayout layout = PixelLayout::rgb);

// Every pixel the same colour; `rgba` supplies alpha only for the RGBA layout.
DecodedImage solid_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                         std::uint8_t b, std::uint8_t a = 255, PixelLayout layout = PixelLayout::rgb);

// Smooth gradients with fine noise, like a photograph: no run compresses away.
DecodedImage photo_like_image(std::uint32_t width, std::uint32_t height);

Bytes encode_png(const DecodedImage& image);
Bytes encode_bmp(const DecodedImage& image);
Bytes encode_jpeg(const DecodedImage& image, int quality = 100);
// An RGB PNG of the given size and bit depth whose image data inflates to `raw` (filter bytes
// included), however long that is.
Bytes png_with_raw_data(std::uint32_t width, std::uint32_t height, const Bytes& raw,
                        std::uint8_t bit_depth = 8);
Bytes encode_webp_lossless(const DecodedImage& image);
// Each frame a full-canvas image of at most 128 colours; the first frame is what a decoder shows.
Bytes encode_gif(const std::vector<DecodedImage>& frames);

std::string encode_base64(const Bytes& bytes);
std::string as_string(const Bytes& bytes);

}  // namespace qp::testing
