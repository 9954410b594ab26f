#include "printing/image_mono.hpp"

#include <algorithm>
#include <array>

namespace qp {
namespace {

// Built with -ffp-contract=off: each product and sum rounds to float on its own, in this order.
std::uint8_t mono_of_luma(float luma) {
  const int level = static_cast<int>(std::clamp(luma, 0.0f, 255.0f));
  return level >= 128 ? 255 : 0;
}

std::uint8_t mono_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t alpha) {
  const float a = static_cast<float>(alpha) / 255.0f;
  const float inverse = 1.0f - a;
  auto blend = [&](std::uint8_t c) {
    const float over = static_cast<float>(c) * a;
    const float under = inverse * 255.0f;
    return static_cast<float>(static_cast<int>(std::clamp(over + under, 0.0f, 255.0f)));
  };
  const float rr = blend(r), gg = blend(g), bb = blend(b);
  return mono_of_luma((0.587f * gg + 0.299f * rr) + 0.114f * bb);
}

// An opaque pixel blends to its own channels (a = 1, 1 - a = 0), so its weighted channels can be
// looked up: the same products, rounded the same way.
struct OpaqueWeights {
  std::array<float, 256> r, g, b;
  OpaqueWeights() {
    for (int c = 0; c < 256; ++c) {
      r[c] = 0.299f * static_cast<float>(c);
      g[c] = 0.587f * static_cast<float>(c);
      b[c] = 0.114f * static_cast<float>(c);
    }
  }
};

}  // namespace

MonoImage image_to_mono(const DecodedImage& image) {
  static const OpaqueWeights weights;
  MonoImage mono{image.width, image.height, {}};
  const std::size_t count = std::size_t(image.width) * image.height;
  mono.pixels.resize(count);
  const std::uint32_t ch = image.channels();
  const std::uint8_t* p = image.pixels.data();
  for (std::size_t i = 0; i < count; ++i, p += ch) {
    if (ch == 3 || p[3] == 255)
      mono.pixels[i] = mono_of_luma((weights.g[p[1]] + weights.r[p[0]]) + weights.b[p[2]]);
    else
      mono.pixels[i] = mono_pixel(p[0], p[1], p[2], p[3]);
  }
  return mono;
}

}  // namespace qp
