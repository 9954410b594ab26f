#pragma once
// Tasks off the main thread. Every task gets its own thread, so a blocking HTTP call or
// child process never starves another task. Futures come from std::promise, so dropping one
// never blocks (unlike std::async) and a wait_for time-out really ends the wait.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace qp::platform {

// Why a task gave no result; its text is the task's one-line description: its number, whether it
// failed or was cancelled, and the failure's message when there is one.
class TaskFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace task_detail {
inline std::uint64_t next_number() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}
inline std::exception_ptr described(std::uint64_t number, const char* what_happened, std::exception_ptr e) {
  std::string text = "task " + std::to_string(number) + " " + what_happened;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    if (*ex.what()) text += std::string(": ") + ex.what();
  } catch (...) {
  }
  return std::make_exception_ptr(TaskFailure(text));
}
}  // namespace task_detail

// Runs `work` on a new thread; the task owns `work` and whatever it captured.
// An exception thrown by `work`, or a thread that cannot be started, reaches the future as a
// TaskFailure describing the task.
template <class F>
auto run_blocking(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  const std::uint64_t number = task_detail::next_number();
  try {
    std::thread([promise, number, fn = std::decay_t<F>(std::forward<F>(work))]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(task_detail::described(number, "failed", std::current_exception()));
      }
    }).detach();
  } catch (...) {
    // No thread could be started: the task is cancelled before it ran, and its waiter learns why.
    promise->set_exception(task_detail::described(number, "was cancelled", std::current_exception()));
  }
  return future;
}

// An asynchronous command's task: same mechanism, a distinct name for where it is used.
template <class F>
auto spawn_task(F&& work) {
  return run_blocking(std::forward<F>(work));
}

// The text of an exception caught from a task (its description), for the task-failure messages.
inline std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace qp::platform
