// The whole agent at rest with its job service running: a back end on 127.0.0.1 that has no jobs,
// settings that make the page start the service by itself, then the CPU share of one core and the
// resident set of the agent and of each WebKit helper over a window.
// Goals: agent under 0.5 % of a core, everything together under 2 %.
// Run: dbus-run-session -- xvfb-run -a build/bench/idle/bench_idle
//      QP_IDLE_SECONDS=60 (window), QP_IDLE_AGENT=<path> (default: the built agent)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/idle/process_stats.hpp"
#include "desktop/fixture/fixture_process.hpp"
#include "support/fake_backend.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

// The helpers by role; anything else below the agent counts as "other".
std::string role_of(const std::string& name) {
  if (name.starts_with("WebKitWebProces")) return "web";  // the kernel keeps 15 characters
  if (name.starts_with("WebKitNetworkPr")) return "network";
  return "other";
}

void BM_AgentAtRest(benchmark::State& state) {
  const int seconds = env_int("QP_IDLE_SECONDS", 60);
  const char* agent_override = std::getenv("QP_IDLE_AGENT");
  const std::string agent = agent_override ? agent_override : QP_AGENT_EXECUTABLE;

  qp::testing::FakeBackend backend;  // 204 to every pull
  backend.set_printers(qp::testing::FakeReply::with(
      200, json::array({{{"id", 7}, {"name", "Kitchen"}, {"printing_choice", "directPrint"}}}).dump()));

  std::string pattern = (fs::temp_directory_path() / "qp-idle-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "config" / "quorlemint-printer");
  std::ofstream(dir / "config" / "quorlemint-printer" / "config.json") << json{
      {"domainUrl", backend.url()},    {"key", "0123456789abcdef"},
      {"printerName", "POS80"},        {"printerMappings", {{"Kitchen", "Bench Kitchen"}}},
      {"openDrawerAfterPrint", false}, {"drawerPin", false}}.dump();

  // The update check at start goes to a dead proxy: nothing leaves this machine.
  qp::test::FixtureProcess process(agent, {},
                                   {{"HOME", (dir / "home").string()},
                                    {"XDG_CONFIG_HOME", (dir / "config").string()},
                                    {"https_proxy", "http://127.0.0.1:9"},
                                    {"http_proxy", "http://127.0.0.1:9"},
                                    {"no_proxy", "127.0.0.1"}},
                                   dir);
  auto pulls = [&] { return backend.requests("GET", "/api/print-jobs/pull-multiple").size(); };
  for (auto _ : state) {
    // The page restored the settings and its service polls.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pulls() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    if (pulls() < 2) {
      state.SkipWithError("the page did not start the job service");
      break;
    }
    std::this_thread::sleep_for(5s);  // past the start-up work

    auto sample = [&] {
      std::map<int, qp::bench::ProcessStat> by_pid;
      for (const auto& p : qp::bench::process_tree(process.pid())) by_pid[p.pid] = p;
      return by_pid;
    };
    const auto before = sample();
    const std::size_t pulls_before = pulls();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = sample();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);

    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<std::string, double> cpu, rss;
    std::map<std::string, int> count;
    double total = 0;
    for (const auto& [pid, now] : after) {
      const std::string role = pid == process.pid() ? "agent" : role_of(now.name);
      const long long was = before.contains(pid) ? before.at(pid).cpu_ticks : 0;
      const double share = 100.0 * static_cast<double>(now.cpu_ticks - was) / ticks / elapsed;
      cpu[role] += share;
      total += share;
      rss[role] += static_cast<double>(qp::bench::resident_kib(pid)) / 1024.0;
      ++count[role];
    }
    for (const auto& [role, share] : cpu) {
      state.counters[role + "_cpu_pct"] = share;
      state.counters[role + "_rss_MiB"] = rss[role];
      state.counters[role + "_processes"] = count[role];
    }
    state.counters["total_cpu_pct"] = total;
    state.counters["polls"] = static_cast<double>(pulls() - pulls_before);
  }
  ::kill(process.pid(), SIGTERM);
  process.wait_exit(10s);
  fs::remove_all(dir);
}
BENCHMARK(BM_AgentAtRest)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
