#include "printing/image_mono.hpp"

#include <algorithm>

namespace qp {
namespace {

// Built with -ffp-contract=off: each product and sum rounds to float on its own.
std::uint8_t mono_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t alpha) {
  const float a = static_cast<float>(alpha) / 255.0f;
  const float inverse = 1.0f - a;
  auto blend = [&](std::uint8_t c) {
    const float over = static_cast<float>(c) * a;
    const float under = inverse * 255.0f;
    return static_cast<float>(static_cast<int>(std::clamp(over + under, 0.0f, 255.0f)));
  };
  const float rr = blend(r), gg = blend(g), bb = blend(b);
  const float luma = (0.587f * gg + 0.299f * rr) + 0.114f * bb;
  const int level = static_cast<int>(std::clamp(luma, 0.0f, 255.0f));
  return level >= 128 ? 255 : 0;
}

}  // namespace

MonoImage image_to_mono(const DecodedImage& image) {
  MonoImage mono{image.width, image.height, {}};
  const std::size_t count = std::size_t(image.width) * image.height;
  mono.pixels.resize(count);
  const std::uint32_t ch = image.channels();
  const std::uint8_t* p = image.pixels.data();
  for (std::size_t i = 0; i < count; ++i, p += ch)
    mono.pixels[i] = mono_pixel(p[0], p[1], p[2], ch == 4 ? p[3] : 255);
  return mono;
}

}  // namespace qp
