/*
 * Two depth checks for JSON: one scans raw text for the first bracket past a limit, the other
 * measures a parsed value with an explicit stack, so neither recurses.
 */
#include "printing/json_depth.hpp"

#include <utility>
#include <vector>

namespace qp {

std::optional<std::size_t> find_too_deep_bracket(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // With max_depth 2, "[[[" returns 2, the offset of the third bracket. Closers at depth 0 are
      // ignored.
      if (++depth > max_depth) return i;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

bool nests_deeper_than(const nlohmann::json& value, int levels) {
  if (!value.is_structured()) return false;
  if (levels <= 0) return true;
  // One entry per open level: the next child to look at and the end of that level.
  std::vector<std::pair<nlohmann::json::const_iterator, nlohmann::json::const_iterator>> open;
  open.emplace_back(value.cbegin(), value.cend());
  while (!open.empty()) {
    auto& [next, end] = open.back();
    if (next == end) {
      open.pop_back();
      continue;
    }
    const nlohmann::json& child = *next;
    // next is advanced before emplace_back, which may reallocate and leave next and end dangling.
    ++next;
    if (!child.is_structured()) continue;
    if (static_cast<int>(open.size()) >= levels) return true;
    open.emplace_back(child.cbegin(), child.cend());
  }
  return false;
}

}  // namespace qp
