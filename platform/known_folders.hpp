#pragma once
// The per-user folders the agent keeps its files in.
#include <expected>
#include <filesystem>
#include <string>

namespace qp::platform {

// The roaming settings folder: $XDG_CONFIG_HOME, else ~/.config.
std::expected<std::filesystem::path, std::string> roaming_app_data_folder();

// The temporary folder: $TMPDIR, else /tmp.
std::filesystem::path temporary_folder();

}  // namespace qp::platform
