/*
 * Shows one desktop notification through libnotify, starting the library once per process and
 * turning any failure into text for the caller.
 */
#include "platform/gtk_notification.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace qp::platform {

std::expected<void, std::string> show_desktop_notification(const Notification& notification) {
  static std::once_flag once;
  static bool ready = false;
  // call_once lets concurrent first calls start the library only once; a failed start is
  // remembered, so every later call fails the same way without trying again.
  std::call_once(once, [] { ready = notify_init("Quorlemint Printer"); });
  if (!ready) return std::unexpected(std::string("the notification library could not start"));

  NotifyNotification* shown =
      notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
  if (!notification.sound.empty())
    notify_notification_set_hint(shown, "sound-name", g_variant_new_string(notification.sound.c_str()));
  GError* error = nullptr;
  bool ok = notify_notification_show(shown, &error);
  g_object_unref(shown);
  if (ok) return {};
  // A failure that left no GError still yields a message.
  std::string text = error ? error->message : "the notification was not shown";
  if (error) g_error_free(error);
  return std::unexpected(text);
}

}  // namespace qp::platform
