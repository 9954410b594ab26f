#pragma once
// Walks an ESC/POS stream the way a receipt printer would, accepting only the commands a test
// expects, checking every raster header against its data, and rebuilding the printed dots.
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qp::testing {

using DotRows = std::vector<std::vector<bool>>;  // true = black

struct EscposReading {
  // In stream order: "ESC @", "ESC a 0", "ESC d 3", "ESC p 1 25 250", "ESC i", "GS V 0", "LF",
  // "GS v 0 x=3 y=24" (x bytes per row, y rows), "TEXT <printable run>".
  std::vector<std::string> commands;
  DotRows rows;               // every raster row, top to bottom, 8 * x dots wide
  std::size_t row_bytes = 0;  // x of the raster commands (all must agree)
};

// `allowed` holds command kinds without arguments: "ESC @", "ESC a", "ESC l", "ESC Q", "ESC !", "ESC d",
// "ESC p", "ESC i", "GS V", "GS v 0", "LF", "TEXT". Anything else, or a truncated command, is an error.
std::expected<EscposReading, std::string> read_escpos(std::string_view stream,
                                                      const std::set<std::string>& allowed);

// Consecutive equal commands folded into one entry with " *n" appended.
std::vector<std::string> fold_repeats(const std::vector<std::string>& commands);

// Rows of '#' (black) and '.' (white), padded with white to `width` dots.
DotRows dots_from_art(const std::vector<std::string>& art, std::size_t width);

}  // namespace qp::testing
