/*
 * Drives another process's window through AT-SPI. A test calls one of the two public functions,
 * which runs `search`: each pass lists the desktop's applications, keeps only those whose process
 * id matches `pid`, and walks each one's tree depth first, handing every node to a visitor. Passes
 * repeat every 250 ms until the visitor answers true or the timeout passes. One visitor presses a
 * matching push button; the other captures a matching name or text. AT-SPI is initialised once per
 * process, on the first search.
 */
#include "accessible_click.hpp"

#include <atspi/atspi.h>

#include <thread>

namespace qp::testing {
namespace {

// Any failure, or a null name, reads as an empty name; the error is freed here so callers never
// see it.
std::string name_of(AtspiAccessible* accessible) {
  GError* error = nullptr;
  gchar* name = atspi_accessible_get_name(accessible, &error);
  if (error) g_error_free(error);
  std::string text = name ? name : "";
  g_free(name);
  return text;
}

// Reads the whole text by asking for the character count and then the range from 0 to that count;
// empty when the node has no Text interface or either call fails.
std::string text_of(AtspiAccessible* accessible) {
  AtspiText* text = atspi_accessible_get_text_iface(accessible);
  if (!text) return {};
  GError* error = nullptr;
  const gint count = atspi_text_get_character_count(text, &error);
  // If the count failed, the text is never asked for and `content` stays null.
  gchar* content = error ? nullptr : atspi_text_get_text(text, 0, count, &error);
  if (error) g_error_free(error);
  std::string result = content ? content : "";
  g_free(content);
  g_object_unref(text);
  return result;
}

// Answers whether a default action ran on a push button whose name contains `label`; a matching
// button whose action fails answers false, so the walk goes on.
bool press(AtspiAccessible* node, const std::string& label) {
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(node, &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  if (role != ATSPI_ROLE_PUSH_BUTTON || name_of(node).find(label) == std::string::npos) return false;
  AtspiAction* action = atspi_accessible_get_action_iface(node);
  if (!action) return false;
  const bool done = atspi_action_do_action(action, 0, &error);
  if (error) g_error_free(error);
  g_object_unref(action);
  return done;
}

// Visits the node and its descendants, depth first, until `visit` answers true.
template <class Visit>
bool walk(AtspiAccessible* node, Visit& visit, int depth) {
  // The depth cap bounds the walk on very deep or looping trees; a null child from a failed lookup
  // ends only that branch.
  if (!node || depth > 64) return false;
  if (visit(node)) return true;
  GError* error = nullptr;
  // If the child count cannot be read, the node's subtree is skipped as not found.
  const int count = atspi_accessible_get_child_count(node, &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
    if (error) {
      g_error_free(error);
      // GLib wants a null GError on entry, so it is reset before the next child's lookup.
      error = nullptr;
    }
    const bool found = walk(child, visit, depth + 1);
    // Each child reference is released after its subtree, whether or not it matched.
    if (child) g_object_unref(child);
    if (found) return true;
  }
  return false;
}

// Walks the applications of process `pid` once.
template <class Visit>
bool walk_process(pid_t pid, Visit& visit) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return false;
  GError* error = nullptr;
  const int count = atspi_accessible_get_child_count(desktop, &error);
  if (error) {
    g_error_free(error);
    error = nullptr;
  }
  bool found = false;
  // Stops at the first application whose walk matched.
  for (int i = 0; i < count && !found; ++i) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, &error);
    if (error) {
      g_error_free(error);
      error = nullptr;
    }
    if (!application) continue;
    // Applications of other processes, and those whose id cannot be read, are never walked.
    const guint owner = atspi_accessible_get_process_id(application, &error);
    if (error) {
      g_error_free(error);
      error = nullptr;
    } else if (owner == static_cast<guint>(pid)) {
      found = walk(application, visit, 1);
    }
    g_object_unref(application);
  }
  g_object_unref(desktop);
  return found;
}

// Walks again and again until `visit` answers true or time runs out.
template <class Visit>
bool search(pid_t pid, Visit visit, std::chrono::milliseconds timeout) {
  // The static local runs the initialisation once, on the first search; its result is not checked.
  static const int initialised = atspi_init();
  (void)initialised;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The tree is walked again from the desktop each pass, since the window may appear late. A pass
  // that starts before the deadline runs to its end, so a search can outlast `timeout`.
  while (std::chrono::steady_clock::now() < deadline) {
    if (walk_process(pid, visit)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

}  // namespace

bool press_accessible_button(pid_t pid, const std::string& label, std::chrono::milliseconds timeout) {
  return search(
      pid, [&](AtspiAccessible* node) { return press(node, label); }, timeout);
}

std::optional<std::string> find_accessible_text(pid_t pid, const std::string& part,
                                                std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  search(
      pid,
      [&](AtspiAccessible* node) {
        // The name is tried before the text; the first node whose name or text contains `part`
        // wins, and the whole string is kept.
        for (std::string text : {name_of(node), text_of(node)}) {
          if (text.find(part) != std::string::npos) {
            found = std::move(text);
            return true;
          }
        }
        return false;
      },
      timeout);
  // Stays nullopt when the search ran out of time.
  return found;
}

}  // namespace qp::testing
