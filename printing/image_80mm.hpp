#pragma once
// The 80 mm route: a picture scaled to at most 512 dots, laid on white, sent as raster bands, or as
// one raster command per dot row for printers named as fast 80 mm printers.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "printing/image_decode.hpp"
#include "printing/share_printing.hpp"

namespace qp {

inline constexpr std::uint32_t MAX_RASTER_WIDTH = 512;
inline constexpr std::uint32_t BAND_HEIGHT = 24;
inline constexpr std::chrono::milliseconds BAND_PAUSE{8};
inline constexpr std::chrono::milliseconds ROW_PAUSE{2};
inline constexpr std::array<std::string_view, 7> FAST_PRINTER_KEYWORDS = {
    "pos80", "80mm", "fast", "thermal", "receipt", "thermal80", "80"};

// The pauses taken while a stream is built; tests shorten them or count them.
struct RasterPacing {
  std::chrono::milliseconds band_pause = BAND_PAUSE;
  std::chrono::milliseconds row_pause = ROW_PAUSE;
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the calling thread sleeps
};

// At most MAX_RASTER_WIDTH wide and a multiple of 8, nearest-neighbour scaled; narrower than 8 becomes 0x0.
DecodedImage fit_raster_width(const DecodedImage& image);

// Append the band layout (one GS v 0 per BAND_HEIGHT rows) of the fitted picture.
void stream_image_bands(const DecodedImage& image, Bytes& out, const RasterPacing& pacing = {});
// Append the line layout (one GS v 0 per dot row) of the fitted picture.
void stream_image_lines(const DecodedImage& image, Bytes& out, const RasterPacing& pacing = {});

// Whether the lower-cased name holds one of FAST_PRINTER_KEYWORDS.
bool is_fast_printer_name(std::string_view printer_name);

// Line layout for fast printers (falling back once to bands when that print fails), bands otherwise.
std::expected<void, std::string> print_image_80mm(const std::string& printer_name,
                                                  const std::string& base64_text,
                                                  const RasterPacing& pacing = {});

}  // namespace qp
