#pragma once
// The 80 mm route's black and white: alpha laid on white, luma thresholded at the middle grey.
#include <cstdint>
#include <vector>

#include "printing/image_decode.hpp"

namespace qp {

struct MonoImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 0 black, 255 white
};

// Single-precision arithmetic in a fixed order, so every build gives the same dots.
MonoImage image_to_mono(const DecodedImage& image);

}  // namespace qp
