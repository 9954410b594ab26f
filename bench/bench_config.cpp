// Writing the settings file: the time grows with the text's size, whether the size comes from many
// mappings (many lines) or from deep ones; a save to disk is bound by its flush.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/atomic_file.hpp"
#include "printing/config.hpp"
#include "printing/json_depth.hpp"

namespace qp {
namespace {

using nlohmann::json;

Config with_mappings(json mappings) {
  return {"https://pos.example", "k", "POS80", std::move(mappings), true, false};
}

void BM_WriteManyMappings(benchmark::State& state) {
  json mappings = json::object();
  for (int i = 0; i < state.range(0); ++i)
    mappings["Printer " + std::to_string(i)] = {{"printerName", "Local " + std::to_string(i)}};
  const Config config = with_mappings(std::move(mappings));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = config_to_pretty_json(config);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WriteManyMappings)->RangeMultiplier(4)->Range(256, 65536)->Complexity(benchmark::oN);

void BM_WriteDeepestMappings(benchmark::State& state) {
  json mappings = json::object();
  for (int i = 0; i < state.range(0); ++i) {
    json chain = "leaf";
    for (int level = 0; level < MAX_JSON_DEPTH - 2; ++level) chain = json::array({chain});
    mappings[std::to_string(i)] = chain;
  }
  const Config config = with_mappings(std::move(mappings));
  for (auto _ : state) benchmark::DoNotOptimize(config_to_pretty_json(config));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WriteDeepestMappings)->RangeMultiplier(4)->Range(4, 64)->Complexity(benchmark::oN);

// A whole save of a shop's settings (64 mappings), with an unnamed file (0) or a named one (1).
void BM_SaveSettingsFile(benchmark::State& state) {
  platform::atomic_file_testing::set_unnamed_files(state.range(0) == 0);
  json mappings = json::object();
  for (int i = 0; i < 64; ++i) mappings["Printer " + std::to_string(i)] = "Local " + std::to_string(i);
  char pattern[] = "/tmp/qp-bench-config-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  const std::string path = (folder / "config.json").string();
  for (auto _ : state) benchmark::DoNotOptimize(save_config(path, with_mappings(mappings)));
  std::filesystem::remove_all(folder);
  platform::atomic_file_testing::set_unnamed_files(true);
}
BENCHMARK(BM_SaveSettingsFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qp

BENCHMARK_MAIN();
