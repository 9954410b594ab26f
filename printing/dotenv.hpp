#pragma once
// The `.env` file of the working directory or its nearest parent, read without touching the
// process environment.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qp {

// KEY=VALUE lines (optional `export`, # comments, single- or double-quoted values); the first
// definition of a name wins. Nothing when the text is malformed or not UTF-8.
std::optional<std::map<std::string, std::string>> parse_dotenv(std::string_view text);

// The first regular file named .env in `start` or one of its parents.
std::optional<std::filesystem::path> find_dotenv_file(const std::filesystem::path& start);

// The process environment's value of `name` if set (its bytes as they are); else the value a
// `.env` file gave on an earlier call, kept for the life of the process; else a fresh look at the
// `.env` file found from the working directory. A missing, unreadable or malformed file gives nothing.
std::optional<std::string> environment_or_dotenv_value(const std::string& name);

namespace dotenv_testing {
// Drops the values kept from earlier reads.
void forget_kept_values();
}  // namespace dotenv_testing

}  // namespace qp
