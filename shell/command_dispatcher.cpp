/*
 * Looks up a page call by name in a command table and runs its row. A Sync row reads its arguments
 * and runs its body before returning, and an Async row does the same inside a spawned task. Every
 * path answers through one Reply, so a thrown exception, a refused argument or a failed spawn each
 * become a rejection.
 */
#include "shell/command_dispatcher.hpp"

#include <chrono>
#include <future>

#include "platform/task_runtime.hpp"
#include "shell/command_table.hpp"

namespace qp::shell {
namespace {

const CommandRow* find_command(const std::vector<CommandRow>& table, const std::string& name) {
  // Linear search by name, and the first matching row wins.
  for (const auto& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

// Reads the arguments and runs the body; whatever goes wrong becomes the call's rejection.
void run_call(const CommandRow& row, App& app, const CommandCall& call, const Reply& reply) {
  try {
    auto args = read_args(row.name, row.args, call.args);
    if (!args) return reply(std::unexpected(args.error()));
    row.body(app, *args, reply);
  } catch (...) {
    reply(std::unexpected(platform::exception_text(std::current_exception())));
  }
}

}  // namespace

bool dispatch_command_in(const std::vector<CommandRow>& table, App& app, CommandCall call,
                         std::shared_ptr<Responder> responder) {
  const CommandRow* row = find_command(table, call.name);
  if (!row) return false;
  Reply reply(std::move(responder));
  if (row->mode == CommandMode::Sync) {
    run_call(*row, app, call, reply);
    return true;
  }
  try {
    // The lambda holds the row pointer and app by reference and owns the moved call, plus a copy
    // of the Reply that shares its answered state.
    auto task = platform::spawn_task(
        [row, &app, call = std::move(call), reply]() mutable { run_call(*row, app, call, reply); });
    // The task never throws, so a stored exception means it could not be started.
    if (task.wait_for(std::chrono::seconds(0)) == std::future_status::ready) task.get();
  } catch (...) {
    reply(std::unexpected(platform::exception_text(std::current_exception())));
  }
  return true;
}

bool dispatch_command(App& app, CommandCall call, std::shared_ptr<Responder> responder) {
  return dispatch_command_in(command_table(), app, std::move(call), std::move(responder));
}

}  // namespace qp::shell
