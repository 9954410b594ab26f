#pragma once
// Text helpers for outside text: process output, printer names, back-end values.
#include <cstdint>
#include <string>
#include <string_view>

namespace qp {

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// Removes Unicode white space (the White_Space property) at both ends; the input is UTF-8.
std::string trim_unicode(std::string_view text);

// Full Unicode lower-casing, independent of locale; the input is UTF-8.
std::string to_lower_unicode(std::string_view text);

}  // namespace qp
