#pragma once
// The agent's start-up: what is registered with the shell, the context thread, the setup hook,
// and how the process ends.
#include <expected>
#include <functional>
#include <string>

#include "platform/gtk_shell.hpp"
#include "shell/app.hpp"
#include "web/app_context.hpp"

namespace qp::shell {

// The setup hook: registers start at login with `--hidden` (a failure is dropped), then the tray.
std::expected<void, std::string> setup_tray(App& app);

// The shell builder with the agent's registrations, in order: the opener, file-system and
// notification services, the setup hook `setup_tray` and `dispatch_command`.
platform::ShellBuilder agent_shell_builder();

// Builds the context on its own thread with an 8 MiB stack (joined at once), builds the
// application and runs its loop. Returns the exit code: 101 with a line on standard error after a
// start-up failure, else the code the application exited with. The application is left standing
// for the tasks that still run; end the process with `end_process`.
int run_shell(platform::ShellBuilder builder, const std::function<web::AppContext()>& build_context);

// Flushes standard output and error and ends the process without running static destructors,
// which would race the tasks still running on worker threads.
[[noreturn]] void end_process(int code);

// The agent: every argument is ignored (`--hidden` included). Never returns.
[[noreturn]] void run();

}  // namespace qp::shell
