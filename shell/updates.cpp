#include "shell/updates.hpp"

namespace qp::shell {

std::expected<nlohmann::json, std::string> check_for_updates(const std::string&, const std::optional<std::string>&,
                                                             const UpdateLimits&) {
  return std::unexpected(std::string("not built yet"));
}
std::expected<nlohmann::json, std::string> download_update(const std::string&, const std::string&,
                                                           const UpdateLimits&) {
  return std::unexpected(std::string("not built yet"));
}
void open_downloads_folder(std::function<void(std::expected<nlohmann::json, std::string>)> answer) {
  answer(std::unexpected(std::string("not built yet")));
}

}  // namespace qp::shell
