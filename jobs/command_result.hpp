#pragma once
// The CommandResult answers, and the wait for a blocking-pool task as a command sees it.
#include <expected>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/task_runtime.hpp"

namespace qp {

inline nlohmann::json command_success(const std::string& message) {
  return {{"message", message}, {"success", true}};
}

inline nlohmann::json command_failure(const std::string& error) { return {{"error", error}, {"success", false}}; }

// The task's own result, or the description of a task that ended abnormally or never ran.
template <class R>
std::expected<R, std::string> await_task(std::future<R>& task) {
  try {
    return task.get();
  } catch (...) {
    return std::unexpected(platform::exception_text(std::current_exception()));
  }
}

}  // namespace qp
