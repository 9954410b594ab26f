#include "shell/command_dispatcher.hpp"

namespace qp::shell {

bool dispatch_command(App&, CommandCall, std::shared_ptr<Responder>) { return false; }

}  // namespace qp::shell
