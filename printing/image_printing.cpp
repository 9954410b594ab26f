/*
 * Turns a picture into an ESC/POS byte stream and sends it to a printer, from base64 text or from
 * a URL. Each path decodes to RGB and thresholds each pixel to a black or white dot, packed into a
 * Bitmap whose rows are already raster bytes. It then wraps the rows in setup bytes, one GS v 0
 * command per row and a feed-and-cut trailer. Each stage is released once the next exists.
 * Failures come back as text, with the printer's wait flag passed through.
 */
#include "printing/image_printing.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/http_client.hpp"
#include "printing/base64.hpp"
#include "printing/log_buffer.hpp"

namespace qp {
namespace {

std::string size_text(const DecodedImage& image) {
  return std::to_string(image.width) + "x" + std::to_string(image.height) + " pixels";
}

// Eight 0/1 dots, leftmost first, into one raster byte with the leftmost dot in the top bit.
std::uint8_t pack_dots(const std::uint8_t* dots) {
  // On a little-endian machine dots[i] is byte i of v. The constant holds 1 << j in byte j, so the
  // product adds v shifted by 9j for each j, and dot i lands at bit 8i + 9j. Where i + j = 7 that
  // is bit 63 - i in the top byte: dot 0 at bit 63, dot 7 at bit 56. Every other term sits at a
  // distinct lower bit or past bit 63, so nothing carries into the top byte. This holds only while
  // each dot is exactly 0 or 1.
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, dots, 8);
    return static_cast<std::uint8_t>((v * 0x8040201008040201ull) >> 56);
  } else {
    std::uint8_t byte = 0;
    for (int i = 0; i < 8; ++i) byte |= dots[i] << (7 - i);
    return byte;
  }
}

// One 0/1 byte per pixel first: this loop vectorises (AVX2 where the processor has it), which
// packing bits directly would prevent. It is most of the route's time.
template <std::size_t Channels>
[[gnu::always_inline]] inline void threshold_pixels(const std::uint8_t* p, std::size_t width,
                                                    std::uint8_t* dots) {
  // The sum is at most 1000 * 255 = 255000, so unsigned arithmetic cannot overflow. Grey 128 gives
  // 128000 and is black; grey 180 gives exactly 180000 and is white.
  for (std::size_t x = 0; x < width; ++x, p += Channels)
    dots[x] = 299u * p[0] + 587u * p[1] + 114u * p[2] < 180000u;
}
// target_clones builds an AVX2 and a default copy and picks one by the processor it runs on. The
// channel count is a template constant, so each copy steps through pixels at a fixed stride.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx2", "default")]] void threshold_rgb(
    const std::uint8_t* p, std::size_t width, std::uint8_t* dots) {
  threshold_pixels<3>(p, width, dots);
}
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx2", "default")]] void threshold_rgba(
    const std::uint8_t* p, std::size_t width, std::uint8_t* dots) {
  threshold_pixels<4>(p, width, dots);
}

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }

// Builds the stream from the decoded picture, freeing each stage once the next exists.
Bytes image_stream(DecodedImage image) {
  // The parameter is taken by value so that clearing it on the next line releases the pixels
  // before the ESC/POS stream is allocated; callers move their image in.
  Bitmap bitmap = image_to_bitmap(image);
  image = {};
  return bitmap_to_escpos(bitmap);
}

}  // namespace

std::expected<DecodedImage, std::string> decode_base64_image(std::string_view base64_text,
                                                             PixelLayout layout) {
  auto bytes = decode_base64(base64_text);
  if (!bytes) return std::unexpected("Failed to decode base64 image: " + bytes.error());
  log_line("Decoded " + std::to_string(bytes->size()) + " bytes from base64");
  auto image = decode_image(*bytes, layout);
  if (!image) return std::unexpected("Failed to load image: " + image.error());
  log_line("Loaded image: " + size_text(*image));
  return image;
}

Bitmap image_to_bitmap(const DecodedImage& image) {
  Bitmap bitmap(image.width, image.height);
  const std::size_t stride = std::size_t(image.width) * image.channels();
  // The length is a multiple of eight, so pack_dots always reads whole groups. Thresholding writes
  // only the first width entries: for width 10 the last six of sixteen stay 0 and become the zero
  // bits Bitmap requires. The vector is reused for every row.
  std::vector<std::uint8_t> dots(bitmap.row_bytes() * 8, 0);  // the padding stays white
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // stride is size_t, so y * stride is computed in 64 bits.
    const std::uint8_t* pixels = image.pixels.data() + y * stride;
    if (image.layout == PixelLayout::rgb)
      threshold_rgb(pixels, image.width, dots.data());
    else
      threshold_rgba(pixels, image.width, dots.data());
    std::uint8_t* raster = bitmap.row(y);
    for (std::size_t i = 0; i < bitmap.row_bytes(); ++i) raster[i] = pack_dots(dots.data() + 8 * i);
  }
  return bitmap;
}

Bytes bitmap_to_escpos(const Bitmap& bitmap) {
  // ESC @ comes first even for an empty bitmap, which gets nothing else.
  Bytes out = {0x1B, 0x40};
  if (bitmap.height() == 0 || bitmap.width() == 0) return out;
  const std::size_t w = bitmap.width();
  const std::size_t h = bitmap.height();
  log_line("Converting bitmap: " + std::to_string(w) + "x" + std::to_string(h) + " pixels");
  // The raster header holds the row length in 16 bits; the decoder never yields wider pictures.
  const std::size_t n = std::min<std::size_t>(bitmap.row_bytes(), 0xFFFF);
  log_line("Bytes per line: " + std::to_string(n));
  // The 20 is 2 bytes of ESC @, 12 of setup and feeds and 6 of trailer; each row adds an 8-byte
  // header and n bytes. A 384-dot-wide, 100-row picture needs 20 + 100 * 56 = 5620 bytes.
  out.reserve(20 + h * (8 + n));
  append(out, {0x1B, 0x61, 0x00, 0x1B, 0x6C, 0x00, 0x1B, 0x51, 0x00, 0x0A, 0x0A, 0x0A});
  for (std::uint32_t y = 0; y < h; ++y) {
    // Each row is its own GS v 0 command in normal mode: width n as low then high byte, then
    // height 1 the same way. For n = 300 the width bytes are 0x2C, 0x01.
    append(out, {0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(n & 0xFF),
                 static_cast<std::uint8_t>(n >> 8), 0x01, 0x00});
    out.insert(out.end(), bitmap.row(y), bitmap.row(y) + n);
  }
  // Three line feeds, then GS V 0 to cut.
  append(out, {0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00});
  log_line("Generated " + std::to_string(out.size()) + " bytes of ESC/POS commands");
  return out;
}

PrintResult print_image_base64(const std::string& printer_name, const std::string& base64_text) {
  log_line("Converting image to thermal printer format");
  // RGB is requested, so image_to_bitmap takes the three-channel path.
  auto image = decode_base64_image(base64_text, PixelLayout::rgb);
  if (!image) return std::unexpected(image.error());
  log_line("Resized image to: " + size_text(*image));
  const Bytes stream = image_stream(std::move(*image));
  if (auto printed = print_raw_to_printer(printer_name, stream); !printed) {
    log_line("❌ Failed to print image: " + printed.error());
    // The printer's wait flag is carried into the failure so the caller can tell a job left
    // waiting from one that failed.
    return std::unexpected(PrintFailure("Failed to print image: " + printed.error(), printed.error().wait));
  }
  log_line("✅ Image printed successfully");
  return {};
}

PrintResult download_and_print_image(const std::string& printer_name, const std::string& url, PrintGate* gate,
                                     const ImageDownloadOptions& options) {
  log_line("Downloading image from URL: " + url);
  platform::HttpRequest request;
  request.url = url;
  request.timeout = options.timeout;
  request.max_body_bytes = options.max_body_bytes;
  auto response = platform::http_send(request);
  if (!response) {
    // The exchange reads the body with the headers; a failure after the status is a body failure.
    if (response.error().starts_with("request or response body error"))
      return std::unexpected("Failed to read image bytes: " + response.error());
    return std::unexpected("Failed to download image: " + response.error());
  }
  // Any status outside 200 to 299 fails with the status and its reason.
  if (response->status < 200 || response->status > 299)
    return std::unexpected("Failed to download image: HTTP " +
                           platform::status_with_reason(response->status));

  std::string body = std::move(response->body);
  log_line("Downloaded " + std::to_string(body.size()) + " bytes from URL");
  auto image = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                            PixelLayout::rgb);
  // The body is released once decoded, before the bitmap and stream are built.
  body = {};
  if (!image) return std::unexpected("Failed to load image from URL: " + image.error());
  log_line("Loaded image from URL: " + size_text(*image));
  log_line("Processed image from URL to: " + size_text(*image));
  const Bytes stream = image_stream(std::move(*image));

  // The gate is asked only once the stream is ready, just before sending; a refusal means nothing
  // reaches the printer. Without a gate the print always goes ahead.
  if (gate && !gate->try_start()) {
    log_line("⏰ Image from URL not printed: its job already passed the time limit: " + url);
    return std::unexpected(std::string("Image print cancelled: the job passed its time limit"));
  }
  if (auto printed = print_raw_to_printer(printer_name, stream); !printed) {
    // A job left to wait is told by its caller.
    if (!printed.error().wait) log_line("❌ Failed to print image from URL: " + printed.error());
    return std::unexpected(
        PrintFailure("Failed to print image from URL: " + printed.error(), printed.error().wait));
  }
  log_line("✅ Image from URL printed successfully");
  return {};
}

}  // namespace qp
