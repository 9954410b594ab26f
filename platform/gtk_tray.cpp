#include "platform/gtk_tray.hpp"

namespace qp::platform {

std::expected<std::shared_ptr<shell::TrayIcon>, std::string> create_appindicator_tray(shell::App&,
                                                                                      shell::TrayIconSpec,
                                                                                      const std::string&) {
  return std::unexpected(std::string("not built yet"));
}
bool tray_host_available() { return false; }

}  // namespace qp::platform
