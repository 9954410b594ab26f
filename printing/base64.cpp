/*
 * Decodes standard base64 strictly. A compile-time table maps each alphabet byte to its six-bit
 * value and every other byte to INVALID. decode_base64 turns each whole four-symbol group before
 * the last one into three bytes. It then checks the final group's padding, length and unused bits
 * before emitting its one to three bytes.
 */
#include "printing/base64.hpp"

#include <array>
#include <cstdint>

namespace qp {
namespace {

constexpr std::uint8_t INVALID = 0xFF;
constexpr char PAD = '=';
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The table is indexed by the byte cast to unsigned char, so bytes above 127 land in it and read
// as INVALID.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(INVALID);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
  return table;
}
constexpr auto TABLE = make_table();

std::uint8_t value_of(char c) { return TABLE[static_cast<unsigned char>(c)]; }

std::string invalid_symbol(std::size_t offset, char c) {
  return "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
         std::to_string(offset) + ".";
}

}  // namespace

std::expected<Bytes, std::string> decode_base64(std::string_view text) {
  const std::size_t n = text.size();
  // A single leftover symbol can never be valid, but a trailing invalid byte is reported first:
  // "AAAA\n" gives "Invalid symbol 10, offset 4."
  const std::size_t rem = n % 4;
  // A stray last byte (a line break, say) is named before the length is.
  if (rem == 1 && text[n - 1] != PAD && value_of(text[n - 1]) == INVALID)
    return std::unexpected(invalid_symbol(n - 1, text[n - 1]));

  // Whole quads before the last one cannot hold padding; the last group may.
  std::size_t body = n - rem;
  // With no remainder, the last four symbols go to the tail loop because they may hold '='. With a
  // remainder of 2 or 3, the tail is those unpadded symbols, which the padding check refuses: "AA"
  // gives "Invalid padding".
  if (rem == 0 && body >= 4) body -= 4;

  Bytes out;
  // An upper bound on the output, so the vector does not grow while decoding.
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t quad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = value_of(text[i + k]);
      if (v == INVALID) return std::unexpected(invalid_symbol(i + k, text[i + k]));
      // Each symbol adds six bits; four symbols make 24 bits, which are emitted high byte first.
      quad = (quad << 6) | v;
    }
    out.push_back(static_cast<std::uint8_t>(quad >> 16));
    out.push_back(static_cast<std::uint8_t>(quad >> 8));
    out.push_back(static_cast<std::uint8_t>(quad));
  }

  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t morsel_count = 0;
  std::size_t pad_count = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  for (std::size_t i = body; i < n; ++i) {
    const char c = text[i];
    const std::size_t in_group = i - body;
    if (c == PAD) {
      // A '=' in the first two places of a group would leave too few bits for even one byte.
      if (in_group < 2) return std::unexpected(invalid_symbol(i, c));
      if (pad_count == 0) first_pad = i;
      ++pad_count;
      continue;
    }
    // A symbol after padding is blamed on the first '='.
    if (pad_count > 0) return std::unexpected(invalid_symbol(first_pad, PAD));
    std::uint8_t v = value_of(c);
    if (v == INVALID) return std::unexpected(invalid_symbol(i, c));
    last_symbol = c;
    morsels[morsel_count++] = v;
  }
  // Fewer than two symbols carry no whole byte: "AAAAA" gives "Invalid input length: 5", which
  // counts symbols without padding. Empty input passes every check and yields no bytes.
  if (n > 0 && morsel_count < 2)
    return std::unexpected("Invalid input length: " + std::to_string(body + morsel_count));
  // The tail must fill exactly four places: two symbols and two '=', three and one, or four and
  // none.
  if ((pad_count + morsel_count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::uint32_t bits = (std::uint32_t{morsels[0]} << 18) | (std::uint32_t{morsels[1]} << 12) |
                             (std::uint32_t{morsels[2]} << 6) | morsels[3];
  const std::size_t tail_bytes = morsel_count * 6 / 8;
  // The mask covers bits that no output byte uses. Two symbols keep 8 of their 12 bits, so the
  // mask 0xFFFF requires the second symbol's low four bits to be zero: "QQ==" passes, while "QR=="
  // fails at offset 1. Four symbols give a mask of 0.
  const std::uint32_t unused_mask = 0xFFFFFFu >> (tail_bytes * 8);
  if (morsel_count > 0 && (bits & unused_mask) != 0)
    return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(last_symbol)) +
                           ", offset " + std::to_string(body + morsel_count - 1) + ".");
  // Tail bytes are taken from bit 16 downward in steps of 8.
  for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (16 - 8 * k)));
  return out;
}

}  // namespace qp
