#pragma once
// Start at login: an XDG autostart entry that starts the agent with its launch arguments.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/app_context.hpp"

namespace qp::shell {

class AutostartService {
 public:
  virtual ~AutostartService() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

// The setup hook's first step; `args` are the launch arguments the entry starts the agent with.
std::expected<std::shared_ptr<AutostartService>, std::string> register_autostart_service(
    const web::AppContext& context, std::vector<std::string> args);

}  // namespace qp::shell
