// The whole agent for a long run, at rest or printing: the job service polls a back end that has no
// jobs, or with QP_SOAK_TICKETS=10/3 one that hands out 10 new tickets every 3 s, printed through a
// private CUPS scheduler into a raw queue. The log panel holds its 200 lines from the start, and
// every 30 s the resident set of each process of the agent is sampled. At the end: the growth of
// each process in MiB per hour, a least-squares slope over the samples after the settling time,
// and the CPU share over the same span.
// Goal: under 5 MiB/h for every process after the first 10 minutes.
// Run: dbus-run-session -- xvfb-run -a build/bench/idle/bench_soak [minutes, default 30]
//      QP_SOAK_TICKETS=<tickets>/<seconds>, QP_SOAK_SETTLE_MINUTES=10, QP_SOAK_INTERVAL_SECONDS=30,
//      QP_IDLE_AGENT=<path>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/idle/agent_at_rest.hpp"
#include "support/cups_server.hpp"

namespace {

struct Point {
  double hours;
  double mib;
};

// Least-squares slope of MiB over hours; 0 with fewer than two points.
double slope_per_hour(const std::vector<Point>& points) {
  if (points.size() < 2) return 0;
  double mean_t = 0, mean_m = 0;
  for (const auto& p : points) mean_t += p.hours, mean_m += p.mib;
  mean_t /= static_cast<double>(points.size());
  mean_m /= static_cast<double>(points.size());
  double num = 0, den = 0;
  for (const auto& p : points)
    num += (p.hours - mean_t) * (p.mib - mean_m), den += (p.hours - mean_t) * (p.hours - mean_t);
  return den > 0 ? num / den : 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const double minutes = argc > 1 ? std::atof(argv[1]) : 30;
  const double settle_minutes = qp::bench::env_int("QP_SOAK_SETTLE_MINUTES", 10);
  const int interval = qp::bench::env_int("QP_SOAK_INTERVAL_SECONDS", 30);
  if (minutes <= settle_minutes || interval <= 0) {
    std::fprintf(stderr, "usage: %s [minutes > settling time of %g]\n", argv[0], settle_minutes);
    return 2;
  }
  const char* flow_text = std::getenv("QP_SOAK_TICKETS");
  auto flow = qp::bench::parse_flow(flow_text);
  if (flow_text != nullptr && !flow) {
    std::fprintf(stderr, "QP_SOAK_TICKETS=%s: give <tickets>/<seconds>, such as 10/3\n", flow_text);
    return 2;
  }
  // The scheduler starts before any thread of this process; the agent finds it through CUPS_SERVER.
  qp::testing::RawQueue* printer = nullptr;
  if (flow) {
    auto& cups = qp::testing::CupsServer::instance();
    if (!cups.available()) {
      std::fprintf(stderr, "no CUPS scheduler: %s\n", cups.failure().c_str());
      return 1;
    }
    printer = &cups.add_queue("Soak_Kitchen");
    flow->queue = printer->name();
  }
  const char* agent_override = std::getenv("QP_IDLE_AGENT");
  qp::bench::AgentAtRest agent(agent_override ? agent_override : QP_AGENT_EXECUTABLE, flow);
  if (!agent.wait_polling() || !agent.fill_log()) {
    std::fprintf(stderr, "the page did not start the job service\n");
    return 1;
  }
  if (flow) {
    agent.start_flow();
    std::printf("%d tickets every %d s into the CUPS queue %s\n", flow->tickets, flow->seconds, flow->queue.c_str());
  }
  // One line of the flow's progress after each sample.
  const auto print_flow = [&] {
    if (!flow) return;
    const auto counts = agent.flow_counts();
    std::printf("        tickets: %ld made, %ld done, %ld failed, %ld reported twice, %zu at the printer\n",
                counts.handed_out, counts.done, counts.failed, counts.reported_twice, printer->jobs().size());
  };

  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto start = std::chrono::steady_clock::now();
  std::map<std::string, std::vector<Point>> series;  // "role[pid]"
  std::map<int, long long> settled_ticks;
  double settled_at = -1;
  std::printf("minute  process          RSS MiB\n");
  for (int n = 0;; ++n) {
    std::this_thread::sleep_until(start + std::chrono::seconds(n * interval));
    const double hours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 3600;
    const auto now = agent.sample();
    if (settled_at < 0 && hours * 60 >= settle_minutes) {
      settled_at = hours;
      for (const auto& [pid, stat] : now) settled_ticks[pid] = stat.cpu_ticks;
    }
    for (const auto& [pid, stat] : now) {
      const std::string name = agent.role(stat) + "[" + std::to_string(pid) + "]";
      const double mib = static_cast<double>(qp::bench::resident_kib(pid)) / 1024.0;
      if (hours * 60 >= settle_minutes) series[name].push_back({hours, mib});
      std::printf("%6.1f  %-16s %8.1f\n", hours * 60, name.c_str(), mib);
    }
    print_flow();
    std::fflush(stdout);
    if (hours * 60 >= minutes) {
      std::printf("\nafter the first %g minutes, over %.1f minutes (%ld polls in all):\n", settle_minutes,
                  (hours - settled_at) * 60, agent.pulls());
      double total_cpu = 0;
      bool within = true;
      for (const auto& [pid, stat] : now) {
        const std::string name = agent.role(stat) + "[" + std::to_string(pid) + "]";
        const auto& points = series[name];
        const double slope = slope_per_hour(points);
        const double cpu = settled_ticks.contains(pid)
                               ? 100.0 * static_cast<double>(stat.cpu_ticks - settled_ticks[pid]) / ticks /
                                     ((hours - settled_at) * 3600)
                               : 0;
        total_cpu += cpu;
        within = within && slope < 5.0;
        std::printf("%-16s %+7.2f MiB/h  (%.1f -> %.1f MiB)  CPU %.2f %%\n", name.c_str(), slope,
                    points.empty() ? 0 : points.front().mib, points.empty() ? 0 : points.back().mib, cpu);
      }
      std::printf("total CPU %.2f %% of a core; growth goal (< 5 MiB/h each) %s\n", total_cpu,
                  within ? "met" : "MISSED");
      return 0;
    }
  }
}
