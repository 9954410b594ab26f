#pragma once
// The user's special folders as the desktop names them.
#include <optional>
#include <string>

namespace qp::platform {

// The Downloads folder: the XDG download directory when it is set (not the home folder itself)
// and exists, else ~/Downloads when it exists. Nothing is created.
std::optional<std::string> user_downloads_folder();

}  // namespace qp::platform
