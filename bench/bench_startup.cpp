// Start-up from process start to the page's first command (10 starts), and the memory at rest
// of the agent and of each WebKit helper process, with the real page and commands.
// Run: dbus-run-session -- xvfb-run -a build/bench/bench_startup
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/idle/process_stats.hpp"
#include "platform/process.hpp"
#include "shell/command_dispatcher.hpp"
#include "shell/startup.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The resident set of this process and of every process below it, by command name.
std::vector<std::pair<std::string, long>> resident_sets() {
  std::vector<std::pair<std::string, long>> sets;
  for (const auto& process : qp::bench::process_tree(getpid()))
    if (long kib = qp::bench::resident_kib(process.pid); kib > 0) sets.emplace_back(process.name, kib);
  return sets;
}

[[noreturn]] void agent(const std::string& mode) {
  static std::atomic<bool> first{true};
  static std::string run_mode = mode;
  qp::platform::ShellBuilder builder;
  builder.plugin(qp::platform::system_opener())
      .plugin(qp::platform::FileSystemService{})
      .plugin(qp::platform::desktop_notifications())
      .setup(&qp::shell::setup_tray)
      .invoke_handler([](qp::shell::App& app, qp::shell::CommandCall call,
                         std::shared_ptr<qp::shell::Responder> responder) {
        if (first.exchange(false)) {
          std::cout << "FIRST " << now_ns() << " " << call.name << std::endl;
          if (run_mode == "start") {
            app.exit(0);
          } else {
            std::thread([&app] {
              std::this_thread::sleep_for(std::chrono::seconds(3));
              for (const auto& [name, kib] : resident_sets())
                std::cout << "RSS " << name << " " << kib << std::endl;
              app.exit(0);
            }).detach();
          }
        }
        return qp::shell::dispatch_command(app, std::move(call), std::move(responder));
      });
  qp::shell::end_process(qp::shell::run_shell(std::move(builder), &qp::web::build_app_context));
}

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

void BM_StartToFirstCommand(benchmark::State& state) {
  std::string first_command;
  for (auto _ : state) {
    long long start = now_ns();
    auto run = qp::platform::run_process(self_path(), {"--agent", "start"});
    std::istringstream lines(run ? run->standard_output : "");
    long long first = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("FIRST ")) continue;
      std::istringstream fields(line.substr(6));
      fields >> first >> first_command;
    }
    if (!first) {
      state.SkipWithError("the agent's page sent no command");
      return;
    }
    state.SetIterationTime(static_cast<double>(first - start) / 1e9);
  }
  state.SetLabel("first command: " + first_command);
}
BENCHMARK(BM_StartToFirstCommand)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->Unit(benchmark::kMillisecond);

void BM_MemoryAtRest(benchmark::State& state) {
  for (auto _ : state) {
    auto run = qp::platform::run_process(self_path(), {"--agent", "rest"});
    std::istringstream lines(run ? run->standard_output : "");
    long total = 0;
    std::map<std::string, int> seen;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("RSS ")) continue;
      std::istringstream fields(line.substr(4));
      std::string name;
      long kib = 0;
      fields >> name >> kib;
      total += kib;
      std::string key = name;
      if (seen[name]++) key.append("_").append(std::to_string(seen[name]));
      state.counters[key + "_MiB"] = static_cast<double>(kib) / 1024.0;
    }
    state.counters["total_MiB"] = static_cast<double>(total) / 1024.0;
  }
}
BENCHMARK(BM_MemoryAtRest)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--agent") agent(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
