#include "accessible_click.hpp"

#include <atspi/atspi.h>

#include <thread>

namespace qp::testing {
namespace {

std::string name_of(AtspiAccessible* accessible) {
  GError* error = nullptr;
  gchar* name = atspi_accessible_get_name(accessible, &error);
  if (error) g_error_free(error);
  std::string text = name ? name : "";
  g_free(name);
  return text;
}

bool press_in(AtspiAccessible* node, const std::string& label, int depth) {
  if (!node || depth > 64) return false;
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(node, &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  if (role == ATSPI_ROLE_PUSH_BUTTON && name_of(node).find(label) != std::string::npos) {
    AtspiAction* action = atspi_accessible_get_action_iface(node);
    if (action) {
      const bool done = atspi_action_do_action(action, 0, &error);
      if (error) g_error_free(error);
      g_object_unref(action);
      if (done) return true;
    }
  }
  const int count = atspi_accessible_get_child_count(node, &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
    if (error) {
      g_error_free(error);
      error = nullptr;
    }
    const bool pressed = press_in(child, label, depth + 1);
    if (child) g_object_unref(child);
    if (pressed) return true;
  }
  return false;
}

}  // namespace

bool press_accessible_button(const std::string& label, std::chrono::milliseconds timeout) {
  static const int initialised = atspi_init();
  (void)initialised;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const bool pressed = press_in(desktop, label, 0);
    if (desktop) g_object_unref(desktop);
    if (pressed) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

}  // namespace qp::testing
