// Round trip of page calls through the real bridge under a display: 1,000 sequential calls of a
// synchronous command (get_polling_status) and an asynchronous one (force_refresh_dock_icon), both
// through the agent's own dispatcher and bodies.
// Each call's round trip is the gap between the arrivals of consecutive calls, as the page
// sends the next call only when the previous answer arrived.
// Run: dbus-run-session -- xvfb-run -a build/bench/bench_bridge
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>

#include "shell/command_dispatcher.hpp"
#include "shell/startup.hpp"

namespace qp::web {
const AssetTable& bench_bridge_asset_table();
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr int CALLS = 1000;

std::map<std::string, std::vector<Clock::time_point>> arrivals;

bool handle(qp::shell::App& app, qp::shell::CommandCall call,
            std::shared_ptr<qp::shell::Responder> responder) {
  if (call.name == "bench_plan") {
    responder->resolve("{\"calls\":" + std::to_string(CALLS) + "}");
  } else if (call.name == "bench_warm_up") {
    responder->resolve("null");
  } else if (call.name == "bench_done") {
    responder->resolve("null");
    app.exit(0);
  } else {
    arrivals[call.name].push_back(Clock::now());
    return qp::shell::dispatch_command(app, std::move(call), std::move(responder));
  }
  return true;
}

std::vector<double> round_trips_ms(const std::string& command) {
  const auto& times = arrivals[command];
  std::vector<double> gaps;
  for (std::size_t i = 1; i < times.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
  return gaps;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void register_round_trips(const std::string& command) {
  std::vector<double> gaps = round_trips_ms(command);
  benchmark::RegisterBenchmark(("bridge_round_trip/" + command).c_str(),
                               [gaps, command](benchmark::State& state) {
                                 std::size_t i = 0;
                                 for (auto _ : state)
                                   state.SetIterationTime(gaps[i++ % gaps.size()] / 1000.0);
                                 state.counters["median_ms"] = percentile(gaps, 0.5);
                                 state.counters["p99_ms"] = percentile(gaps, 0.99);
                               })
      ->UseManualTime()
      ->Iterations(static_cast<benchmark::IterationCount>(gaps.size()))
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qp::platform::ShellBuilder builder;
  builder.plugin(qp::platform::OpenerService{})
      .plugin(qp::platform::FileSystemService{})
      .invoke_handler(&handle);
  int code = qp::shell::run_shell(std::move(builder), [] {
    auto context = qp::web::build_app_context();
    context.assets = qp::web::bench_bridge_asset_table();
    return context;
  });
  if (code != 0 || round_trips_ms("get_polling_status").size() < CALLS) {
    std::cerr << "the benchmark page did not finish (exit code " << code << ")\n";
    qp::shell::end_process(1);
  }
  register_round_trips("get_polling_status");
  register_round_trips("force_refresh_dock_icon");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qp::shell::end_process(0);
}
