#pragma once
// Which of the shell's plugin commands the page may call.
#include <string>
#include <vector>

namespace qp::web {

struct PagePermissions {
  // Filled in by the page-permission table.
};

}  // namespace qp::web
