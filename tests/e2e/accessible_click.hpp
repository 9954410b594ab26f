#pragma once
// Uses a running program the way assistive technology does (AT-SPI), so a test can press the
// agent's buttons and read its page as a user would, without knowing where anything is drawn.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace qp::testing {

// Both look only into the application of process `pid`: tests running at once share one
// accessibility bus, and each must use its own agent's window.

// Finds a push button whose accessible name contains `label` and performs its default action.
// False when none appeared in time.
bool press_accessible_button(pid_t pid, const std::string& label, std::chrono::milliseconds timeout);

// The text of the first element whose accessible name or text contains `part`; nullopt when
// none appeared in time.
std::optional<std::string> find_accessible_text(pid_t pid, const std::string& part,
                                                std::chrono::milliseconds timeout);

}  // namespace qp::testing
