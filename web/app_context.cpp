#include "web/app_context.hpp"

namespace qp::web {

AppContext build_app_context() { return {}; }

}  // namespace qp::web
