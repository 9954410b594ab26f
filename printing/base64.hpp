#pragma once
// Strict standard base64 (RFC 4648 alphabet, "=" padding required, canonical last symbol).
#include <expected>
#include <string>
#include <string_view>

#include "printing/share_printing.hpp"

namespace qp {

// The error is one of "Invalid symbol {byte}, offset {offset}.", "Invalid last symbol {byte}, offset
// {offset}.", "Invalid input length: {n}" or "Invalid padding".
std::expected<Bytes, std::string> decode_base64(std::string_view text);

}  // namespace qp
