// The whole agent at rest with its job service running: a back end on 127.0.0.1 that has no jobs,
// settings that make the page start the service by itself, then the CPU share of one core and the
// resident set of the agent and of each WebKit helper, over two windows: the first minute of
// polling ("first_"), and the steady state once the log panel holds its 200 lines ("steady_").
// Goals: everything together at most 2 % of a core at steady state, and never above the first
// minute.
// Run: dbus-run-session -- xvfb-run -a build/bench/idle/bench_idle
//      QP_IDLE_SECONDS=60 (each window), QP_IDLE_AGENT=<path> (default: the built agent)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "bench/idle/agent_at_rest.hpp"

namespace {

using namespace std::chrono_literals;

// CPU share and resident set per role over one window, as counters named `prefix` + role + ...
void measure_window(benchmark::State& state, qp::bench::AgentAtRest& agent, int seconds,
                    const std::string& prefix) {
  const auto before = agent.sample();
  const long pulls_before = agent.pulls();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = agent.sample();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::map<std::string, double> cpu, rss;
  std::map<std::string, int> count;
  double total = 0;
  for (const auto& [pid, now] : after) {
    const std::string role = agent.role(now);
    const long long was = before.contains(pid) ? before.at(pid).cpu_ticks : 0;
    const double share = 100.0 * static_cast<double>(now.cpu_ticks - was) / ticks / elapsed;
    cpu[role] += share;
    total += share;
    rss[role] += static_cast<double>(qp::bench::resident_kib(pid)) / 1024.0;
    ++count[role];
  }
  for (const auto& [role, share] : cpu) {
    state.counters[prefix + role + "_cpu_pct"] = share;
    state.counters[prefix + role + "_rss_MiB"] = rss[role];
    state.counters[prefix + role + "_processes"] = count[role];
  }
  state.counters[prefix + "total_cpu_pct"] = total;
  state.counters[prefix + "polls"] = static_cast<double>(agent.pulls() - pulls_before);
}

void BM_AgentAtRest(benchmark::State& state) {
  const int seconds = qp::bench::env_int("QP_IDLE_SECONDS", 60);
  const char* agent_override = std::getenv("QP_IDLE_AGENT");
  qp::bench::AgentAtRest agent(agent_override ? agent_override : QP_AGENT_EXECUTABLE);
  for (auto _ : state) {
    if (!agent.wait_polling()) {
      state.SkipWithError("the page did not start the job service");
      break;
    }
    std::this_thread::sleep_for(5s);  // past the start-up work
    const auto start = std::chrono::steady_clock::now();
    measure_window(state, agent, seconds, "first_");
    if (!agent.fill_log()) {
      state.SkipWithError("the page stopped polling");
      break;
    }
    measure_window(state, agent, seconds, "steady_");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_AgentAtRest)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
