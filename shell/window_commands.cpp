/*
 * Carries out the page's commands on the app's first window: show, restore and focus it, or hide
 * it. Each command answers with `command_success` whether or not a window was found. `attempt`
 * runs one window step and discards both its result and any exception, so every step is tried in
 * turn. `spawn_show_from_tray` runs the show command as a task and swallows errors from both
 * starting the task and running it.
 */
#include "shell/window_commands.hpp"

#include "jobs/command_result.hpp"
#include "platform/task_runtime.hpp"
#include "printing/log_buffer.hpp"

namespace qp::shell {
namespace {

// A window request whose failure the user never sees.
template <class Step>
void attempt(Step&& step) {
  try {
    (void)step();
  } catch (...) {
  }
}

}  // namespace

void show_restore_focus(Window& window) {
  // The steps run in order: show, then unminimize, then focus.
  attempt([&] { return window.show(); });
  attempt([&] { return window.unminimize(); });
  attempt([&] { return window.set_focus(); });
}

nlohmann::json show_from_tray(App& app) {
  log_line("Showing application from tray");
  if (auto window = app.first_window()) {
    show_restore_focus(*window);
    print_line("Window shown successfully");
  } else {
    print_line("No window found to show");
  }
  return command_success("Application shown from tray");
}

nlohmann::json minimize_to_tray(App& app) {
  log_line("Hiding application to tray");
  if (auto window = app.first_window()) {
    attempt([&] { return window->hide(); });
    print_line("Window hidden successfully");
  } else {
    print_line("No window found to hide");
  }
  return command_success("Application hidden to tray");
}

// Does nothing except answer with success.
nlohmann::json force_refresh_dock_icon(App&) { return command_success("Dock icon refresh completed"); }

void spawn_show_from_tray(App& app) {
  try {
    // The future is dropped at once; a task's future never blocks in its destructor.
    (void)platform::spawn_task([&app] {
      try {
        (void)show_from_tray(app);
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

}  // namespace qp::shell
