#pragma once
// How deep JSON text may nest: copying and writing a value recurse once per level, so outside
// text (back-end answers, the settings file) is bounded before it becomes a value.
#include <cstddef>
#include <optional>
#include <string_view>

namespace qp {

inline constexpr int MAX_JSON_DEPTH = 128;

// The offset of the first bracket that opens a level deeper than `max_depth`, strings skipped;
// nothing when the text stays within it.
std::optional<std::size_t> find_too_deep_bracket(std::string_view text, int max_depth = MAX_JSON_DEPTH);

}  // namespace qp
