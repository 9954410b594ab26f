#pragma once
// Tasks off the main thread. Every task gets its own thread, so a blocking HTTP call or
// child process never starves another task. Futures come from std::promise, so dropping one
// never blocks (unlike std::async) and a wait_for time-out really ends the wait.
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace qp::platform {

// Runs `work` on a new thread; the task owns `work` and whatever it captured.
// An exception thrown by `work` is stored in the future.
template <class F>
auto run_blocking(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  try {
    std::thread([promise, fn = std::decay_t<F>(std::forward<F>(work))]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (...) {
    // No thread could be started: the task is cancelled before it ran, and its waiter learns why.
    promise->set_exception(std::current_exception());
  }
  return future;
}

// An asynchronous command's task: same mechanism, a distinct name for where it is used.
template <class F>
auto spawn_task(F&& work) {
  return run_blocking(std::forward<F>(work));
}

// The text of an exception caught from a task, for the task-failure messages.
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
