/*
 * Turns a response body into UTF-8 text: a leading byte-order mark picks UTF-16 or UTF-8 and is
 * cut off, otherwise the first charset parameter of the Content-Type picks UTF-16 little or big
 * endian, a Latin-1 family label decoded with the Windows-1252 table, or UTF-8 for any other label
 * or none.
 */
#include "jobs/response_text.hpp"

#include <cctype>
#include <cstdint>

#include "printing/text_util.hpp"

namespace qp {
namespace {

enum class Encoding { utf8, utf16le, utf16be, windows1252 };

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // Goes through unsigned char because std::tolower on a negative char is undefined; only ASCII
  // letters change.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Example: `text/html; Charset="UTF-8"` yields `utf-8`, since the parameter name matches
// case-insensitively and spaces, tabs and one pair of quotes are dropped. The first charset
// parameter wins, and none gives an empty label.
std::string charset_label(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ascii(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && lower_ascii(trim_ascii(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ascii(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return lower_ascii(value);
    }
    // `next` counts from `rest`, which starts one past `pos`, so the following semicolon sits at
    // pos + 1 + next.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

Encoding encoding_for_label(const std::string& label) {
  // A bare utf-16 label with no byte-order mark reads as little endian; an unknown or empty label
  // falls through to UTF-8.
  if (label == "utf-16le" || label == "utf-16") return Encoding::utf16le;
  if (label == "utf-16be") return Encoding::utf16be;
  for (const char* latin :
       {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii", "windows-1252", "cp1252", "x-cp1252",
        "cp819", "ibm819", "iso_8859-1", "iso-ir-100", "csisolatin1"})
    if (label == latin) return Encoding::windows1252;
  return Encoding::utf8;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  constexpr std::uint32_t replacement = 0xFFFD;
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<std::uint32_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    std::uint32_t u = unit(i);
    // A high surrogate combines only when a whole second unit follows and is a low surrogate; e.g.
    // D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // An unpaired surrogate of either half becomes U+FFFD.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? replacement : u);
  }
  // An odd trailing byte becomes one U+FFFD.
  if (i < bytes.size()) append_utf8(out, replacement);
  return out;
}

std::string decode_windows1252(std::string_view bytes) {
  // 0x80..0x9F differ from Latin-1; 0 marks the five bytes that map to their C1 control.
  static constexpr std::uint16_t high[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                             0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                             0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                             0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    std::uint32_t cp = c;
    // Every byte maps to exactly one code point, so this decoding never fails; bytes outside
    // 0x80..0x9F keep their own value.
    if (c >= 0x80 && c <= 0x9F && high[c - 0x80] != 0) cp = high[c - 0x80];
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace

std::string response_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), true);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), false);
  switch (encoding_for_label(charset_label(content_type))) {
    case Encoding::utf16le:
      return decode_utf16(body, true);
    case Encoding::utf16be:
      return decode_utf16(body, false);
    case Encoding::windows1252:
      return decode_windows1252(body);
    case Encoding::utf8:
      break;
  }
  return utf8_lossy(body);
}

std::string response_text(const platform::HttpResponse& response) {
  return response_text(response.body, response.header("content-type").value_or(""));
}

}  // namespace qp
