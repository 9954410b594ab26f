#pragma once
// The page's commands on the agent's window. Window requests are queued to the main loop and never
// awaited, so these may run on any thread.
#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace qp::shell {

// Shows, restores and focuses the first window.
nlohmann::json show_from_tray(App& app);
// Hides the first window; the process keeps running with its tray icon.
nlohmann::json minimize_to_tray(App& app);
// Answers only.
nlohmann::json force_refresh_dock_icon(App& app);

// Starts `show_from_tray` as a task and drops its answer; returns at once.
void spawn_show_from_tray(App& app);

// Each window step in turn; a failed or throwing step does not stop the next.
void show_restore_focus(Window& window);

}  // namespace qp::shell
