#pragma once
// How deep JSON may nest: copying and writing a value recurse once per level, so outside
// text (back-end answers, the settings file) and values (page call arguments) are bounded before
// anything copies them.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace qp {

inline constexpr int MAX_JSON_DEPTH = 128;

// The offset of the first bracket that opens a level deeper than `max_depth`, strings skipped;
// nothing when the text stays within it.
std::optional<std::size_t> find_too_deep_bracket(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// Whether `value` holds more than `levels` nested arrays and objects, itself counted. Walks without
// recursion and no deeper than the bound, so a value of any depth is safe to measure.
bool nests_deeper_than(const nlohmann::json& value, int levels = MAX_JSON_DEPTH);

}  // namespace qp
