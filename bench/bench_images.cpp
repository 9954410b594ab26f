// Encoding cost of each image route for a 576 x 2000 photo-like picture, with and without decoding,
// and the peak memory of printing a 4096 x 16384 picture. Paper time for comparison: a printer at
// 250 mm/s and 8 dots/mm feeds 2000 dot rows per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "printing/base64.hpp"
#include "printing/image_80mm.hpp"
#include "printing/image_decode.hpp"
#include "printing/image_printing.hpp"
#include "support/image_fixtures.hpp"

// Times each way of turning a picture into printer bytes. The bitmap route runs image_to_bitmap
// then bitmap_to_escpos on RGB pixels, and the band and line routes stream RGBA pixels with their
// pacing sleeps turned off. Each route runs on pixels decoded in advance, or decodes a PNG
// (argument 0) or JPEG (any other argument) inside the loop. The shared inputs are built once by
// inputs(). Two single-iteration runs measure how much the peak resident set grows while a large
// PNG is decoded and encoded.
extern int stbi_write_png_compression_level;

namespace {

using namespace qp;

constexpr std::uint32_t WIDTH = 576;
constexpr std::uint32_t HEIGHT = 2000;
// 250 mm/s times 8 dots/mm gives 2000 dot rows per second, so HEIGHT rows take 1000 ms of paper.
constexpr double ROWS_PER_SECOND = 250.0 * 8.0;

struct Inputs {
  DecodedImage rgb = testing::photo_like_image(WIDTH, HEIGHT);
  // Copies each 3-byte pixel and adds an opaque alpha of 255, so 576 x 2000 x 3 bytes become 576 x
  // 2000 x 4. This relies on rgb being declared, and so built, before this member.
  DecodedImage rgba = [this] {
    DecodedImage out{rgb.width, rgb.height, PixelLayout::rgba, PixelBuffer(rgb.pixels.size() / 3 * 4)};
    for (std::size_t i = 0, o = 0; i < rgb.pixels.size(); i += 3, o += 4) {
      std::copy_n(&rgb.pixels[i], 3, &out.pixels[o]);
      out.pixels[o + 3] = 255;
    }
    return out;
  }();
  Bytes png = testing::encode_png(rgb);
  Bytes jpeg = testing::encode_jpeg(rgb, 90);
};
const Inputs& inputs() {
  // Built on the first call and shared by every benchmark that runs after it.
  static const Inputs in;
  return in;
}

RasterPacing no_pauses() {
  RasterPacing pacing;
  // A no-op sleep keeps the pacing pauses out of the measured time.
  pacing.sleep = [](std::chrono::milliseconds) {};
  return pacing;
}

const Bytes& encoded(int format) { return format == 0 ? inputs().png : inputs().jpeg; }
const char* format_name(int format) { return format == 0 ? "png" : "jpeg"; }

void set_paper(benchmark::State& state, double rows) {
  // For example, 2000 rows / 2000 per second x 1000 gives 1000 ms.
  state.counters["paper_ms"] = rows / ROWS_PER_SECOND * 1000;
}

// The base64 route starts from text: the strict decoder's share of the work.
void BM_Base64Decode(benchmark::State& state) {
  const std::string text = testing::encode_base64(encoded(state.range(0)));
  state.SetLabel(format_name(state.range(0)));
  for (auto _ : state) {
    auto bytes = decode_base64(text);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.counters["text_KiB"] = text.size() / 1024.0;
}
BENCHMARK(BM_Base64Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BitmapRoute_DecodeExcluded(benchmark::State& state) {
  for (auto _ : state) {
    Bytes stream = bitmap_to_escpos(image_to_bitmap(inputs().rgb));
    benchmark::DoNotOptimize(stream.data());
  }
  set_paper(state, HEIGHT);
}
BENCHMARK(BM_BitmapRoute_DecodeExcluded)->Unit(benchmark::kMillisecond);

void BM_BitmapRoute_DecodeIncluded(benchmark::State& state) {
  state.SetLabel(format_name(state.range(0)));
  state.counters["encoded_KiB"] = encoded(state.range(0)).size() / 1024.0;
  for (auto _ : state) {
    auto image = decode_image(encoded(state.range(0)), PixelLayout::rgb);
    Bytes stream = bitmap_to_escpos(image_to_bitmap(*image));
    benchmark::DoNotOptimize(stream.data());
  }
  set_paper(state, HEIGHT);
}
BENCHMARK(BM_BitmapRoute_DecodeIncluded)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

template <void (*Layout)(const DecodedImage&, Bytes&, const RasterPacing&)>
void BM_80mmRoute_DecodeExcluded(benchmark::State& state) {
  const RasterPacing pacing = no_pauses();
  for (auto _ : state) {
    Bytes stream;
    Layout(inputs().rgba, stream, pacing);
    benchmark::DoNotOptimize(stream.data());
  }
  // Integer arithmetic scales the height by 512/576: 2000 x 512 / 576 = 1777 rows.
  set_paper(state, HEIGHT * 512 / WIDTH);
}
BENCHMARK(BM_80mmRoute_DecodeExcluded<stream_image_bands>)
    ->Name("BM_BandRoute_DecodeExcluded")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_80mmRoute_DecodeExcluded<stream_image_lines>)
    ->Name("BM_LineRoute_DecodeExcluded")
    ->Unit(benchmark::kMillisecond);

template <void (*Layout)(const DecodedImage&, Bytes&, const RasterPacing&)>
void BM_80mmRoute_DecodeIncluded(benchmark::State& state) {
  state.SetLabel(format_name(state.range(0)));
  const RasterPacing pacing = no_pauses();
  for (auto _ : state) {
    auto image = decode_image(encoded(state.range(0)), PixelLayout::rgba);
    Bytes stream;
    Layout(*image, stream, pacing);
    benchmark::DoNotOptimize(stream.data());
  }
  set_paper(state, HEIGHT * 512 / WIDTH);
}
BENCHMARK(BM_80mmRoute_DecodeIncluded<stream_image_bands>)
    ->Name("BM_BandRoute_DecodeIncluded")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_80mmRoute_DecodeIncluded<stream_image_lines>)
    ->Name("BM_LineRoute_DecodeIncluded")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// Resident-set figures from /proc; the peak is reset first so it covers only the measured work.
long proc_status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  // Writing 5 to clear_refs makes Linux reset the peak resident set (VmHWM) to the current one. A
  // failed write yields false.
  out << "5";
  return static_cast<bool>(out.flush());
}

// A tall receipt-like picture at the pixel cap: black bars on white, so it encodes quickly.
const Bytes& large_png() {
  static const Bytes png = [] {
    DecodedImage image = testing::solid_image(4096, 16384, 255, 255, 255);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      // Only the first 24 rows of every 64 get bars; the rest stay white.
      if (y % 64 >= 24) continue;
      // Each row starts at its own offset (y x 7 mod 512), puts a bar every 97 pixels, and cuts
      // the last bar at the right edge.
      for (std::uint32_t x = (y * 7) % 512; x < image.width; x += 97) {
        const std::uint32_t bar = std::min(40u, image.width - x);
        std::fill_n(&image.pixels[(std::size_t(y) * image.width + x) * 3], 3 * bar, 0);
      }
    }
    // This global stb setting stays at 1 for any later PNG encode in this process.
    stbi_write_png_compression_level = 1;
    return testing::encode_png(image);
  }();
  return png;
}

template <PixelLayout layout>
void BM_PeakMemory_4096x16384(benchmark::State& state) {
  const Bytes& png = large_png();
  // Multiplies 4096 x 16384 pixels by the layout's numeric value and divides by 1 MiB.
  const double decoded_mib = 4096.0 * 16384 * static_cast<double>(layout) / (1 << 20);
  const RasterPacing pacing = no_pauses();
  long peak_extra = -1;
  for (auto _ : state) {
    // The reset comes before reading VmRSS, so VmHWM rises above that reading only through the
    // work in the block below.
    const bool resettable = reset_peak();
    const long before = proc_status_kib("VmRSS");
    {
      auto image = decode_image(png, layout);
      if (!image) state.SkipWithError(image.error().c_str());
      Bytes stream;
      if (layout == PixelLayout::rgb) {
        Bitmap bitmap = image_to_bitmap(*image);
        *image = {};
        stream = bitmap_to_escpos(bitmap);
      } else {
        stream_image_bands(*image, stream, pacing);
      }
      benchmark::DoNotOptimize(stream.data());
    }
    // If the reset failed, peak_extra stays -1 and the counters below come out negative.
    if (resettable) peak_extra = proc_status_kib("VmHWM") - before;
  }
  state.counters["decoded_MiB"] = decoded_mib;
  state.counters["png_MiB"] = png.size() / double(1 << 20);
  state.counters["peak_MiB"] = peak_extra / 1024.0;
  state.counters["peak_per_decoded"] = peak_extra / 1024.0 / decoded_mib;
}
BENCHMARK(BM_PeakMemory_4096x16384<PixelLayout::rgb>)
    ->Name("BM_PeakMemory_BitmapRoute_4096x16384")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemory_4096x16384<PixelLayout::rgba>)
    ->Name("BM_PeakMemory_BandRoute_4096x16384")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The routes log to standard output; results go to standard error so they stay readable.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Flushing first sends anything already buffered to the real standard output before dup2 points
  // it at /dev/null.
  std::cout.flush();
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
