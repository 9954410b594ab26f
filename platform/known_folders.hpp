#pragma once
// The per-user folders the agent keeps its files in.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qp::platform {

// The roaming settings folder: $XDG_CONFIG_HOME, else ~/.config.
std::expected<std::filesystem::path, std::string> roaming_app_data_folder();

// The temporary folder: $TMPDIR, else /tmp.
std::filesystem::path temporary_folder();

// A folder of this user's own in the temporary folder, which all users share: "<name>-<user id>".
std::filesystem::path users_own_temporary_folder(const std::string& name);

// The user's runtime folder ($XDG_RUNTIME_DIR, when it is an absolute path): private to the user
// and shared by all of the user's processes on this machine, emptied at logout.
std::optional<std::filesystem::path> user_runtime_folder();

}  // namespace qp::platform
