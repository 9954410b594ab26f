/*
 * Builds the JSON answers commands return and turns a blocking-pool task into one: an abnormal
 * end, the routine's own error or success, each logged once before it is answered.
 */
#include "jobs/command_result.hpp"

#include "printing/log_buffer.hpp"

namespace qp {

nlohmann::json command_success(const std::string& message) {
  return {{"message", message}, {"success", true}};
}

nlohmann::json command_failure(const std::string& error) { return {{"error", error}, {"success", false}}; }

nlohmann::json answer_print_task(const TaskCommandTexts& texts,
                                 std::future<std::expected<void, std::string>> task) {
  auto outcome = await_task(task);
  if (!outcome) {
    log_line(texts.task_failed_log + outcome.error());
    return command_failure(texts.task_failed_error + outcome.error());
  }
  // The task ran, but its routine reported an error, which is answered with no prefix.
  if (!*outcome) {
    log_line(texts.routine_failed_log + outcome->error());
    return command_failure(outcome->error());
  }
  log_line(texts.done_log);
  return command_success(texts.done_message);
}

}  // namespace qp
