#pragma once
// The bitmap route: a picture printed one dot per pixel at its own size, as GS v 0 raster rows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "printing/image_decode.hpp"
#include "printing/print_gate.hpp"
#include "printing/share_printing.hpp"

namespace qp {

// Rows top to bottom, dots left to right, true for black. Each row is kept as its raster bytes (the
// leftmost dot in the top bit, bits beyond the width zero), so printing it is a copy.
class Bitmap {
 public:
  Bitmap() = default;
  Bitmap(std::uint32_t width, std::uint32_t height)
      : width_(width), height_(height), bits_(row_bytes() * height, 0) {}

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t row_bytes() const { return (std::size_t(width_) + 7) / 8; }

  bool dot(std::uint32_t x, std::uint32_t y) const { return row(y)[x / 8] & (0x80u >> (x % 8)); }
  void set_dot(std::uint32_t x, std::uint32_t y, bool black) {
    const std::uint8_t mask = 0x80u >> (x % 8);
    row(y)[x / 8] = black ? (row(y)[x / 8] | mask) : (row(y)[x / 8] & ~mask);
  }
  const std::uint8_t* row(std::uint32_t y) const { return bits_.data() + y * row_bytes(); }
  std::uint8_t* row(std::uint32_t y) { return bits_.data() + y * row_bytes(); }

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> bits_;
};

inline constexpr std::chrono::seconds IMAGE_DOWNLOAD_TIMEOUT{30};
// Far above any receipt picture; a body beyond it is refused before it is all in memory.
inline constexpr std::size_t MAX_IMAGE_DOWNLOAD_BYTES = std::size_t{64} << 20;

struct ImageDownloadOptions {
  std::chrono::milliseconds timeout = IMAGE_DOWNLOAD_TIMEOUT;  // the whole exchange
  std::size_t max_body_bytes = MAX_IMAGE_DOWNLOAD_BYTES;
};

// Logs "Decoded {n} bytes from base64" and "Loaded image: {w}x{h} pixels" on the way.
std::expected<DecodedImage, std::string> decode_base64_image(std::string_view base64_text,
                                                             PixelLayout layout);

// Black when 299 R + 587 G + 114 B < 180000; alpha, if any, is ignored.
Bitmap image_to_bitmap(const DecodedImage& image);

// ESC @, then (for a non-empty bitmap) the raster header, one GS v 0 per row, feed and cut.
Bytes bitmap_to_escpos(const Bitmap& bitmap);

PrintResult print_image_base64(const std::string& printer_name, const std::string& base64_text);

// A plain GET of the URL (http or https only, no key), decoded and printed by the bitmap route.
// With a gate, the bytes go to the printer only if the gate lets the print start.
PrintResult download_and_print_image(const std::string& printer_name, const std::string& url,
                                     PrintGate* gate = nullptr, const ImageDownloadOptions& options = {});

}  // namespace qp
