/*
 * Checks an ESC/POS byte stream against an allowed set of command kinds and reads it into a list
 * of command strings and a grid of raster dots; a test helper folds runs of repeated commands and
 * builds expected dot rows from text art. read_escpos moves a cursor through the stream, takes
 * each command with its fixed number of parameter bytes, and stops at the first bad, cut-short or
 * disallowed command with a message naming its offset.
 */
#include "support/escpos_reader.hpp"

namespace qp::testing {
namespace {

// Parameters are shown in decimal, so 0x1B reads "27".
std::string byte_text(std::uint8_t b) { return std::to_string(static_cast<unsigned>(b)); }

}  // namespace

std::expected<EscposReading, std::string> read_escpos(std::string_view stream,
                                                      const std::set<std::string>& allowed) {
  EscposReading reading;
  std::size_t at = 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(stream[i]); };
  auto need = [&](std::size_t n, const std::string& what) -> std::expected<void, std::string> {
    // With at = 10 and n = 3, a 12-byte stream is cut short.
    if (at + n > stream.size())
      return std::unexpected(what + " at offset " + std::to_string(at) + " is cut short");
    return {};
  };
  auto accept = [&](const std::string& kind, const std::string& full) -> std::expected<void, std::string> {
    // The kind is checked against `allowed`; the recorded text also carries the parameters.
    if (!allowed.contains(kind))
      return std::unexpected("unexpected command " + full + " at offset " + std::to_string(at));
    reading.commands.push_back(full);
    return {};
  };

  while (at < stream.size()) {
    const std::uint8_t b = byte(at);
    std::expected<void, std::string> step;
    if (b == 0x0A) {
      step = accept("LF", "LF");
      at += 1;
    } else if (b == 0x1B) {
      if (auto ok = need(2, "ESC"); !ok) return std::unexpected(ok.error());
      const char c = stream[at + 1];
      const std::string kind = std::string("ESC ") + c;
      if (c == '@' || c == 'i') {
        step = accept(kind, kind);
        at += 2;
      } else if (c == 'a' || c == 'l' || c == 'Q' || c == '!' || c == 'd') {
        if (auto ok = need(3, kind); !ok) return std::unexpected(ok.error());
        step = accept(kind, kind + " " + byte_text(byte(at + 2)));
        at += 3;
      } else if (c == 'p') {
        if (auto ok = need(5, kind); !ok) return std::unexpected(ok.error());
        step = accept(kind, kind + " " + byte_text(byte(at + 2)) + " " + byte_text(byte(at + 3)) + " " +
                                byte_text(byte(at + 4)));
        at += 5;
      } else {
        return std::unexpected("unknown command ESC " + byte_text(static_cast<std::uint8_t>(c)) +
                               " at offset " + std::to_string(at));
      }
    } else if (b == 0x1D) {
      if (auto ok = need(2, "GS"); !ok) return std::unexpected(ok.error());
      const char c = stream[at + 1];
      if (c == 'V') {
        if (auto ok = need(3, "GS V"); !ok) return std::unexpected(ok.error());
        step = accept("GS V", "GS V " + byte_text(byte(at + 2)));
        at += 3;
      } else if (c == 'v') {
        if (auto ok = need(8, "GS v"); !ok) return std::unexpected(ok.error());
        // Only function '0' with mode 0 is read; any other is refused.
        if (stream[at + 2] != '0' || byte(at + 3) != 0)
          return std::unexpected("GS v with function " + byte_text(byte(at + 2)) + " and mode " +
                                 byte_text(byte(at + 3)) + " at offset " + std::to_string(at));
        // Little-endian counts: bytes 0x30 0x00 give x = 48 bytes per row, which is 384 dots.
        const std::size_t x = byte(at + 4) + 256u * byte(at + 5);
        const std::size_t y = byte(at + 6) + 256u * byte(at + 7);
        if (x == 0 || y == 0) return std::unexpected("empty raster at offset " + std::to_string(at));
        // Every raster must share one row width so the rows stack into one image.
        if (reading.row_bytes != 0 && reading.row_bytes != x)
          return std::unexpected("raster width changes from " + std::to_string(reading.row_bytes) + " to " +
                                 std::to_string(x) + " bytes at offset " + std::to_string(at));
        step = accept("GS v 0", "GS v 0 x=" + std::to_string(x) + " y=" + std::to_string(y));
        // Checked before the length, so a disallowed raster is reported as unexpected rather than
        // cut short.
        if (!step) return std::unexpected(step.error());
        if (auto ok = need(8 + x * y, "raster data"); !ok) return std::unexpected(ok.error());
        reading.row_bytes = x;
        at += 8;
        for (std::size_t r = 0; r < y; ++r) {
          std::vector<bool> row(8 * x);
          // Most significant bit first: dot i is bit 7 - i % 8 of byte i / 8, so byte 0x80 sets
          // only dot 0.
          for (std::size_t i = 0; i < 8 * x; ++i) row[i] = (byte(at + r * x + i / 8) >> (7 - i % 8)) & 1;
          reading.rows.push_back(std::move(row));
        }
        at += x * y;
      } else {
        return std::unexpected("unknown command GS " + byte_text(static_cast<std::uint8_t>(c)) +
                               " at offset " + std::to_string(at));
      }
    } else if (b >= 0x20) {
      std::size_t end = at;
      while (end < stream.size() && byte(end) >= 0x20 && byte(end) != 0x7F) ++end;
      if (end == at)
        return std::unexpected("control byte " + byte_text(b) + " at offset " + std::to_string(at));
      step = accept("TEXT", "TEXT " + std::string(stream.substr(at, end - at)));
      at = end;
    } else {
      // Control bytes other than LF, ESC and GS are refused.
      return std::unexpected("control byte " + byte_text(b) + " at offset " + std::to_string(at));
    }
    if (!step) return std::unexpected(step.error());
  }
  return reading;
}

// {"LF", "LF", "LF", "ESC @"} folds to {"LF *3", "ESC @"}; a single command keeps its text.
std::vector<std::string> fold_repeats(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < commands.size();) {
    std::size_t j = i;
    while (j < commands.size() && commands[j] == commands[i]) ++j;
    out.push_back(j - i == 1 ? commands[i] : commands[i] + " *" + std::to_string(j - i));
    i = j;
  }
  return out;
}

// '#' marks a dot; each line is padded with blanks to `width` and cut at it.
DotRows dots_from_art(const std::vector<std::string>& art, std::size_t width) {
  DotRows rows;
  for (const auto& line : art) {
    std::vector<bool> row(width, false);
    for (std::size_t i = 0; i < line.size() && i < width; ++i) row[i] = line[i] == '#';
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace qp::testing
