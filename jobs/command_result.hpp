#pragma once
// The CommandResult answers, and how a command answers the outcome of its blocking-pool task.
#include <expected>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/task_runtime.hpp"

namespace qp {

nlohmann::json command_success(const std::string& message);
nlohmann::json command_failure(const std::string& error);

// The task's own result, or the description of a task that ended abnormally or never ran.
template <class R>
std::expected<R, std::string> await_task(std::future<R>& task) {
  try {
    return task.get();
  } catch (...) {
    return std::unexpected(platform::exception_text(std::current_exception()));
  }
}

// The texts a print command logs and answers for each outcome of its task.
struct TaskCommandTexts {
  std::string task_failed_log;     // followed by the task's description
  std::string task_failed_error;   // followed by the task's description, in the answer
  std::string routine_failed_log;  // followed by the routine's error, which is answered unchanged
  std::string done_log;
  std::string done_message;
};

// Waits for the task, logs the outcome's line and answers its CommandResult.
nlohmann::json answer_print_task(const TaskCommandTexts& texts,
                                 std::future<std::expected<void, std::string>> task);

}  // namespace qp
