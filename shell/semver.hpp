#pragma once
// Semantic versions (SemVer 2.0.0): strict parsing and the order the update check ranks them by.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qp::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"
};

// The whole text must be a version: no blanks, no leading "v", no leading zeros in numbers.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence (numbers, then pre-release), and build metadata only when precedence is equal:
// none ranks below any, then identifier by identifier.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace qp::shell
