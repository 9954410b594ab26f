#pragma once
// The version record the update host serves, read strictly: exact types, no repeated field,
// unknown keys skipped, and each record also accepted as an array of its fields in order.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qp::shell {

struct UpdateDownload {
  std::string filename;
  std::string size;  // display text
  std::uint64_t size_bytes = 0;
  std::string url;
  std::string platform;
  std::string architecture;
  std::string version;
  std::string app;
};

struct UpdateDownloads {
  std::optional<UpdateDownload> macos;
  std::optional<UpdateDownload> windows;
};

struct UpdateChecksums {
  std::optional<std::string> macos;
  std::optional<std::string> windows;
};

struct UpdateInfo {
  std::string app;
  std::string version;
  std::string release_date;
  UpdateDownloads downloads;
  UpdateChecksums checksums;
};

// The whole text is one record, only blanks around it. The error names the fault, the record it
// expected ("struct UpdateInfo", ...) where it has one, and ends " at line L column C".
std::expected<UpdateInfo, std::string> read_update_info(std::string_view text);

// The written form: every field, absent ones as null, `sizeBytes` as an integer, keys sorted.
void to_json(nlohmann::json& out, const UpdateDownload& download);
void to_json(nlohmann::json& out, const UpdateDownloads& downloads);
void to_json(nlohmann::json& out, const UpdateChecksums& checksums);
void to_json(nlohmann::json& out, const UpdateInfo& info);

}  // namespace qp::shell
