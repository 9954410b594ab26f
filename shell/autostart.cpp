#include "shell/autostart.hpp"

namespace qp::shell {

std::expected<std::shared_ptr<AutostartService>, std::string> register_autostart_service(
    const web::AppContext&, std::vector<std::string>) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace qp::shell
