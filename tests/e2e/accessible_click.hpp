#pragma once
// Presses a button of a running program the way assistive technology does (AT-SPI), so a test
// can use the agent's window as a user would without knowing where the button is drawn.
#include <chrono>
#include <string>

namespace qp::testing {

// Finds a push button whose accessible name contains `label` in any application on the
// accessibility bus and performs its default action. False when none appeared in time.
bool press_accessible_button(const std::string& label, std::chrono::milliseconds timeout);

}  // namespace qp::testing
