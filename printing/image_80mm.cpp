/*
 * Decodes base64 image text as RGBA, fits it to the printer's raster width, turns it into one byte
 * per pixel with image_to_mono, and encodes it as GS v 0 raster commands, either in 24-row bands
 * or one per dot row. The pauses are taken while the byte stream is built, before anything is
 * sent; the finished stream goes to print_raw_to_printer in one call. Only for printer names with
 * a fast keyword is a failed send retried once, as bands.
 */
#include "printing/image_80mm.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "printing/image_mono.hpp"
#include "printing/image_printing.hpp"
#include "printing/log_buffer.hpp"
#include "printing/text_util.hpp"

namespace qp {
namespace {

// Caps at 512 and rounds down to a multiple of 8: 300 gives 296, 700 gives 512, and 5 gives 0.
std::uint32_t fitted_width(std::uint32_t width) { return std::min(width, MAX_RASTER_WIDTH) / 8 * 8; }

// Skips the copy when the picture already fits.
MonoImage fitted_mono(const DecodedImage& image) {
  // Equal only when the width is already at most 512 and a multiple of 8.
  if (fitted_width(image.width) == image.width) return image_to_mono(image);
  return image_to_mono(fit_raster_width(image));
}

// An injected sleep receives every pause, zero ones included; the default sleeps only for a
// positive length.
void pause(const RasterPacing& pacing, std::chrono::milliseconds length) {
  if (pacing.sleep)
    pacing.sleep(length);
  else if (length.count() > 0)
    std::this_thread::sleep_for(length);
}

// Rounds up to whole bytes; after fitting the width is a multiple of 8, so 296 dots give exactly
// 37.
std::size_t row_bytes(const MonoImage& mono) { return (std::size_t(mono.width) + 7) / 8; }

// Sets the bits of `rows` dot rows starting at `first` into `out`, which holds rows * x zero bytes.
void set_row_bits(const MonoImage& mono, std::size_t first, std::size_t rows, std::uint8_t* out) {
  const std::size_t x_bytes = row_bytes(mono);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* src = mono.pixels.data() + (first + r) * mono.width;
    std::uint8_t* dst = out + r * x_bytes;
    for (std::size_t x = 0; x < mono.width; ++x)
      if (src[x] == 0) dst[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
  }
}

void append_raster(Bytes& out, const MonoImage& mono, std::size_t first, std::size_t rows) {
  const std::size_t x_bytes = row_bytes(mono);
  // GS v 0 with mode 0, then width in bytes and row count, each low byte first: 37 bytes by 24
  // rows gives 25 00 18 00.
  out.insert(out.end(), {0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(x_bytes % 256),
                         static_cast<std::uint8_t>(x_bytes / 256 % 256),
                         static_cast<std::uint8_t>(rows % 256), static_cast<std::uint8_t>(rows / 256 % 256)});
  const std::size_t start = out.size();
  // Zero fill is required because set_row_bits only ORs bits in.
  out.resize(start + rows * x_bytes, 0);
  set_row_bits(mono, first, rows, out.data() + start);
}

// Each target pixel takes the source pixel under its centre.
template <std::size_t Channels>
void resize_nearest(const DecodedImage& from, DecodedImage& to) {
  // Target column x reads source column (2x+1)·from.width / (2·to.width): shrinking 700 to 512
  // maps x = 0 to 0 and x = 511 to 699.
  to.pixels = PixelBuffer(std::size_t(to.width) * to.height * Channels);
  std::vector<std::size_t> source_column(to.width);
  for (std::uint32_t x = 0; x < to.width; ++x)
    source_column[x] = (std::uint64_t(2 * x + 1) * from.width) / (2ull * to.width) * Channels;
  for (std::uint32_t y = 0; y < to.height; ++y) {
    const std::size_t sy = (std::uint64_t(2 * y + 1) * from.height) / (2ull * to.height);
    const std::uint8_t* src = from.pixels.data() + sy * from.width * Channels;
    std::uint8_t* dst = to.pixels.data() + std::size_t(y) * to.width * Channels;
    for (std::uint32_t x = 0; x < to.width; ++x, dst += Channels)
      std::memcpy(dst, src + source_column[x], Channels);
  }
}

}  // namespace

DecodedImage fit_raster_width(const DecodedImage& image) {
  const std::uint32_t w = image.width;
  const std::uint32_t t = fitted_width(w);
  if (t == w) return image;
  // Height scales by the same ratio, truncated: 700x350 becomes 512x256. A source narrower than 8
  // gives t = 0 and so a 0x0 image.
  const std::uint32_t h = w == 0 ? 0 : static_cast<std::uint32_t>(std::uint64_t(image.height) * t / w);
  DecodedImage out{t, h, image.layout, {}};
  // Every layout other than rgb is copied as four channels.
  if (image.layout == PixelLayout::rgb)
    resize_nearest<3>(image, out);
  else
    resize_nearest<4>(image, out);
  return out;
}

void stream_image_bands(const DecodedImage& image, Bytes& out, const RasterPacing& pacing) {
  const MonoImage mono = fitted_mono(image);
  // Rounds up: 50 rows give 3 bands of 24, 24 and 2 rows.
  const std::size_t bands = (mono.height + BAND_HEIGHT - 1) / BAND_HEIGHT;
  // 8 bytes cover ESC @ plus the closing feed and cut; each band adds its 8-byte header.
  out.reserve(out.size() + 8 + 8 * bands + std::size_t(mono.height) * row_bytes(mono));
  out.insert(out.end(), {0x1B, 0x40});
  for (std::size_t g = 0; g < mono.height; g += BAND_HEIGHT) {
    append_raster(out, mono, g, std::min<std::size_t>(BAND_HEIGHT, mono.height - g));
    // The pause also follows the last band.
    pause(pacing, pacing.band_pause);
  }
  // ESC d 3 feeds three lines, then GS V 0 cuts.
  out.insert(out.end(), {0x1B, 0x64, 0x03, 0x1D, 0x56, 0x00});
}

void stream_image_lines(const DecodedImage& image, Bytes& out, const RasterPacing& pacing) {
  const MonoImage mono = fitted_mono(image);
  // 14 bytes cover the 8-byte opening and the 6-byte close; each row costs an 8-byte header plus
  // its row bytes.
  out.reserve(out.size() + 14 + std::size_t(mono.height) * (8 + row_bytes(mono)));
  out.insert(out.end(), {0x1B, 0x40, 0x1B, 0x21, 0x00, 0x1B, 0x61, 0x00});
  for (std::size_t y = 0; y < mono.height; ++y) {
    append_raster(out, mono, y, 1);
    pause(pacing, pacing.row_pause);
  }
  out.insert(out.end(), {0x1B, 0x64, 0x03, 0x1D, 0x56, 0x00});
}

bool is_fast_printer_name(std::string_view printer_name) {
  // The keyword "80" alone makes any name containing it fast, so "Printer 5800" takes the line
  // layout.
  const std::string folded = to_lower_unicode(printer_name);
  return std::any_of(FAST_PRINTER_KEYWORDS.begin(), FAST_PRINTER_KEYWORDS.end(),
                     [&](std::string_view keyword) { return folded.find(keyword) != std::string::npos; });
}

std::expected<void, std::string> print_image_80mm(const std::string& printer_name,
                                                  const std::string& base64_text,
                                                  const RasterPacing& pacing) {
  log_line("Printing image to 80mm fast printer: " + printer_name);
  auto image = decode_base64_image(base64_text, PixelLayout::rgba);
  if (!image) return std::unexpected(image.error());
  const bool fast = is_fast_printer_name(printer_name);
  Bytes stream;
  if (fast) {
    log_line("Using optimized settings for fast 80mm printer");
    log_line("Using line-by-line approach for fast printer");
    stream_image_lines(*image, stream, pacing);
  } else {
    log_line("Using standard settings for regular printer");
    log_line("Using standard streaming for regular printer");
    stream_image_bands(*image, stream, pacing);
  }
  log_line("Generated " + std::to_string(stream.size()) + " bytes of ESC/POS commands for 80mm printer");
  auto printed = print_raw_to_printer(printer_name, stream);
  if (printed) {
    log_line("✅ Image printed successfully to 80mm printer");
    return {};
  }
  const std::string& e = printed.error();
  log_line("❌ Failed to print image to 80mm printer: " + e);
  // A band stream that fails is not retried.
  if (!fast) return std::unexpected("Failed to print image to 80mm printer: " + e);

  log_line("Trying fallback to standard approach for fast printer");
  Bytes fallback;
  // Rebuilds from the same decoded image, taking the band pauses again before the second send.
  stream_image_bands(*image, fallback, pacing);
  auto second = print_raw_to_printer(printer_name, fallback);
  if (second) {
    log_line("✅ Image printed successfully using fallback approach");
    return {};
  }
  log_line("❌ Fallback approach also failed: " + second.error());
  // Both failure texts are joined so the first cause is not lost.
  return std::unexpected("Both fast and standard approaches failed: " + e + " / " + second.error());
}

}  // namespace qp
