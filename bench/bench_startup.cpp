// Start-up from process start to the page's first command (10 starts), the agent executable
// against the floor of a minimal web-view program (interleaved rounds), and the memory at rest
// of the agent and of each WebKit helper process, with the real page and commands.
// Goal: the agent within 1.05x of the floor that loads the same page.
// Run: dbus-run-session -- xvfb-run -a build/bench/bench_startup
//      QP_FLOOR_ROUNDS=15 (rounds of the floor comparison)
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/idle/process_stats.hpp"
#include "desktop/fixture/fixture_process.hpp"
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

// One start: from the spawn until the program makes the settings folder, which the agent's first
// page command (get_config_path_command) does and the floor program does on its first command.
std::optional<double> seconds_to_first_command(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& extra_env) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "qp-floor-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  for (const char* sub : {"home", "config", "runtime"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::optional<double> seconds;
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0 && ::inotify_add_watch(watch, (dir / "config").c_str(), IN_CREATE) >= 0) {
    const long long start = now_ns();
    // Nothing leaves this machine: the update check, should one start, meets a dead proxy.
    std::map<std::string, std::string> env = {{"HOME", (dir / "home").string()},
                                              {"XDG_CONFIG_HOME", (dir / "config").string()},
                                              {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                                              {"http_proxy", "http://127.0.0.1:9"},
                                              {"https_proxy", "http://127.0.0.1:9"}};
    env.insert(extra_env.begin(), extra_env.end());
    qp::test::FixtureProcess child(program, args, env, dir);
    pollfd ready{watch, POLLIN, 0};
    if (child.started() && ::poll(&ready, 1, 120'000) == 1)
      seconds = static_cast<double>(now_ns() - start) / 1e9;
  }
  if (watch >= 0) ::close(watch);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The agent executable against the minimal program on the same page and on a tiny page, each with
// WebKit's default and with compositing off (as the agent sets it); rounds alternate the order so that a busy
// moment of the machine falls on all of them alike. Each ratio is the median of the per-round ratios.
void BM_AgentAgainstFloor(benchmark::State& state) {
  const char* rounds_text = std::getenv("QP_FLOOR_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 15;
  struct Program {
    std::string name, path;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<double> seconds;
  };
  std::vector<Program> programs = {
      {"agent", QP_AGENT_EXECUTABLE, {}, {}, {}},
      {"floor_page", QP_STARTUP_FLOOR, {"page"}, {}, {}},
      {"floor_page_no_compositing", QP_STARTUP_FLOOR, {"page", "--no-compositing"}, {}, {}},
      {"floor_tiny", QP_STARTUP_FLOOR, {"tiny"}, {}, {}},
      {"floor_tiny_no_compositing", QP_STARTUP_FLOOR, {"tiny", "--no-compositing"}, {}, {}},
  };
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < programs.size(); ++i) {
        Program& p = programs[round % 2 ? programs.size() - 1 - i : i];
        auto seconds = seconds_to_first_command(p.path, p.args, p.env);
        if (!seconds) {
          state.SkipWithError((p.name + " sent no command").c_str());
          return;
        }
        p.seconds.push_back(*seconds);
      }
    }
  }
  const auto& agent = programs[0].seconds;
  state.counters["agent_ms"] = median(agent) * 1e3;
  for (std::size_t i = 1; i < programs.size(); ++i) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < agent.size(); ++r) ratios.push_back(agent[r] / programs[i].seconds[r]);
    state.counters[programs[i].name + "_ms"] = median(programs[i].seconds) * 1e3;
    state.counters["ratio_to_" + programs[i].name] = median(ratios);
  }
}
BENCHMARK(BM_AgentAgainstFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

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
