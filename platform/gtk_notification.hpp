#pragma once
// Desktop notifications through libnotify (a notification server on the session bus).
#include <expected>
#include <string>

namespace qp::platform {

struct Notification {
  std::string title;
  std::string body;
  std::string sound;  // a sound name such as "default"; empty for none
};

// Sends one notification and waits for the server to take it. Any thread.
std::expected<void, std::string> show_desktop_notification(const Notification& notification);

}  // namespace qp::platform
