#pragma once
// Another process of the test binary, started afresh (exec) to run one named work, the way a
// second agent of the same user runs beside this one. It inherits the environment (settings and
// runtime folders) and the resource limits, nothing else; it reaches this process's fake servers
// by their URLs and hands back what it found as JSON.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace qp::testing {

using ChildWork = std::function<nlohmann::json(const nlohmann::json& args)>;

// Makes `work` runnable in a child under `name` (a name taken already throws). For a
// namespace-scope initializer of a test file:
//   const bool registered = register_child_work("name", [](const nlohmann::json& args) {...});
bool register_child_work(const std::string& name, ChildWork work);

enum class ChildStart {
  at_once,
  on_signal  // the work begins at `start()`
};

class AgentChild {
 public:
  // Starts the child with `args`; `started()` is false when it could not be (or `work` is unknown).
  AgentChild(const std::string& work, const nlohmann::json& args = nlohmann::json::object(),
             ChildStart when = ChildStart::at_once);
  // Kills the child if it still runs.
  ~AgentChild();
  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;

  bool started() const { return pid_ > 0; }
  void start();
  // True once the work has called `tell_ready()`; false when the child ended first or `limit`
  // passed.
  bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(120));
  // Sends `number` to the child: SIGSTOP freezes it in the middle of whatever it holds.
  void signal(int number);
  // The work's result; an object {"exception": text} when it threw; discarded JSON when the child
  // died first or did not finish within `limit` (which only keeps a hung child from hanging the
  // run). The child is ended afterwards.
  nlohmann::json findings(std::chrono::seconds limit = std::chrono::seconds(120));
  // Kills the child if it still runs; returns once it is gone, and with it all it held.
  void end();

 private:
  pid_t pid_ = -1;
  int start_fd_ = -1, found_fd_ = -1;
};

// For a work that goes on once its parent has something to test against (say, until it is killed):
// lets the parent's `wait_ready()` return. Does nothing outside a child.
void tell_ready();

// For the test binary's main, before anything else: when the command line names a child work, runs
// it and ends the process; else returns at once.
void run_child_work_if_asked(int argc, char** argv);

}  // namespace qp::testing
