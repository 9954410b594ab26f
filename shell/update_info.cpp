/*
 * Reads the update description from JSON text into UpdateInfo and writes it back as JSON. A
 * hand-written Reader walks the text byte by byte. Field tables give each record's keys, whether
 * each is required, and a function that stores the value; read_record applies a table to an object
 * or an array. Every error is thrown as a ReadError carrying a line and column, and only
 * read_update_info catches it and returns it as the unexpected value.
 */
#include "shell/update_info.hpp"

#include <array>
#include <bitset>
#include <cstdio>
#include <limits>

#include "printing/json_depth.hpp"
#include "printing/text_util.hpp"

namespace qp::shell {
namespace {

using nlohmann::json;

// Nesting deeper than this is refused, so skipped values cannot exhaust the stack.

struct ReadError {
  // The full message, position suffix included.
  std::string message;
};

// A pull reader over the raw text: it sees each number's own spelling and every repeated key,
// which a parse into a JSON tree would hide.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Fails at the bytes read so far.
  [[noreturn]] void fail(const std::string& message) const { throw ReadError{message + position(pos_)}; }
  // Fails at the byte about to be read.
  [[noreturn]] void fail_at_next(const std::string& message) const {
    // At the end there is no next byte, so the position stays at the bytes already read.
    throw ReadError{message + position(at_end() ? pos_ : pos_ + 1)};
  }

  void enter() {
    // Each opened object or array counts one level, in skip_value and read_record alike; leave
    // follows each close.
    if (++depth_ > MAX_JSON_DEPTH) fail_at_next("recursion limit exceeded");
  }
  void leave() { --depth_; }

  std::string read_string_token() {
    advance();  // the opening quote
    std::string out;
    for (;;) {
      std::size_t run = pos_;
      // Plain bytes are taken as one run and checked for UTF-8 as a whole, so a multi-byte
      // character is never split; the run stops at a quote, a backslash or a control byte.
      while (!at_end() && peek() != '"' && peek() != '\\' && static_cast<unsigned char>(peek()) >= 0x20)
        ++pos_;
      std::string_view raw = text_.substr(run, pos_ - run);
      if (!is_valid_utf8(raw)) fail("invalid unicode code point");
      out.append(raw);
      if (at_end()) fail("EOF while parsing a string");
      const char c = peek();
      advance();
      if (c == '"') return out;
      if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
      read_escape(out);
    }
  }

  // Validates a number and answers its text.
  std::string_view read_number_token() {
    const std::size_t start = pos_;
    // The grammar is JSON's: "-", "01", "1." and "1e" fail, while "-0", "0.5" and "1E+3" pass; the
    // returned view points into the input text.
    if (peek() == '-') advance();
    if (at_end() || !is_digit(peek())) fail_at_next("invalid number");
    if (peek() == '0') {
      advance();
      if (!at_end() && is_digit(peek())) fail_at_next("invalid number");
    } else {
      while (!at_end() && is_digit(peek())) advance();
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (at_end() || !is_digit(peek())) fail_at_next("invalid number");
      while (!at_end() && is_digit(peek())) advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || !is_digit(peek())) fail_at_next("invalid number");
      while (!at_end() && is_digit(peek())) advance();
    }
    return text_.substr(start, pos_ - start);
  }

  void read_keyword(std::string_view word) {
    // Letters are checked one by one, so "tru" at the end fails with EOF and "trux" with expected
    // ident; whatever follows the word is left to the caller.
    for (char expected : word) {
      if (at_end()) fail("EOF while parsing a value");
      if (peek() != expected) fail_at_next("expected ident");
      advance();
    }
  }

  // Reads any value and describes it the way a type error names what it found.
  std::string read_and_describe() {
    skip_blanks();
    if (at_end()) fail("EOF while parsing a value");
    switch (peek()) {
      case '"':
        // A string is echoed in JSON form with invalid UTF-8 replaced; a container is named by its
        // bracket alone and nothing inside it is read, since the caller fails at once.
        return "string " + json(read_string_token()).dump(-1, ' ', false, json::error_handler_t::replace);
      case '{':
        return "map";
      case '[':
        return "sequence";
      case 't':
        read_keyword("true");
        return "boolean `true`";
      case 'f':
        read_keyword("false");
        return "boolean `false`";
      case 'n':
        read_keyword("null");
        return "null";
      default:
        break;
    }
    if (peek() == '-' || is_digit(peek())) {
      std::string_view number = read_number_token();
      const bool is_float = number.find_first_of(".eE") != std::string_view::npos;
      return std::string(is_float ? "floating point `" : "integer `") + std::string(number) + "`";
    }
    fail_at_next("expected value");
  }

  // A container is refused at its opening bracket, a scalar once it is read.
  [[noreturn]] void invalid_type(const std::string& expected) {
    std::string found = read_and_describe();
    const bool container = found == "map" || found == "sequence";
    const std::string message = "invalid type: " + found + ", expected " + expected;
    container ? fail_at_next(message) : fail(message);
  }

  void skip_value() {
    skip_blanks();
    if (at_end()) fail("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      read_string_token();
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      // Depth is counted before descending, so nesting past the limit fails before the recursion
      // goes deeper.
      enter();
      advance();
      skip_blanks();
      if (!at_end() && peek() == close) {
        advance();
      } else {
        for (;;) {
          // Object members need a key and colon before their value; array elements do not.
          if (c == '{') {
            read_key();
          }
          skip_value();
          if (!next_member(close)) break;
        }
      }
      leave();
    } else if (c == 't') {
      read_keyword("true");
    } else if (c == 'f') {
      read_keyword("false");
    } else if (c == 'n') {
      read_keyword("null");
    } else if (c == '-' || is_digit(c)) {
      read_number_token();
    } else {
      fail_at_next("expected value");
    }
  }

  // A member name and its colon.
  std::string read_key() {
    skip_blanks();
    if (at_end()) fail("EOF while parsing an object");
    if (peek() != '"') fail_at_next("key must be a string");
    std::string key = read_string_token();
    skip_blanks();
    if (at_end()) fail("EOF while parsing an object");
    if (peek() != ':') fail_at_next("expected `:`");
    advance();
    return key;
  }

  // After a member or element: true when another follows, false once the container is closed.
  bool next_member(char close) {
    skip_blanks();
    if (at_end()) fail(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
    if (peek() == close) {
      advance();
      return false;
    }
    if (peek() != ',') fail_at_next(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    advance();
    skip_blanks();
    if (!at_end() && peek() == close) fail_at_next("trailing comma");
    return true;
  }

  bool next_is_null() {
    skip_blanks();
    // Only the first byte is checked; read_keyword then requires the whole word.
    return !at_end() && peek() == 'n';
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  unsigned read_hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail("EOF while parsing a string");
      const char c = peek();
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      } else {
        fail_at_next("invalid escape");
      }
      advance();
      value = value * 16 + digit;
    }
    return value;
  }

  void read_escape(std::string& out) {
    if (at_end()) fail("EOF while parsing a string");
    const char c = peek();
    advance();
    switch (c) {
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case '/':
        out += '/';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        fail("invalid escape");
    }
    unsigned code = read_hex4();
    // A low surrogate is accepted only straight after a high one.
    if (code >= 0xDC00 && code <= 0xDFFF) fail("invalid unicode code point");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
      pos_ += 2;
      const unsigned low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    qp::append_utf8(out, code);
  }

  // Line counted from 1; column = bytes of that line read so far.
  std::string position(std::size_t offset) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i)
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---- Field readers ----------------------------------------------------------------------------

std::string read_string(Reader& r) {
  r.skip_blanks();
  if (r.at_end()) r.fail("EOF while parsing a value");
  // Any other value is described and refused, e.g. "invalid type: integer `5`, expected a string".
  if (r.peek() != '"') r.invalid_type("a string");
  return r.read_string_token();
}

std::uint64_t read_u64(Reader& r) {
  r.skip_blanks();
  if (r.at_end()) r.fail("EOF while parsing a value");
  // Text that starts like a number is always read as one first, so "-1" and "1.5" are refused by
  // the checks below rather than as other types.
  if (r.peek() != '-' && (r.peek() < '0' || r.peek() > '9')) r.invalid_type("u64");
  std::string_view number = r.read_number_token();
  // A sign, fraction or exponent makes fits false before the loop, which then stops at once.
  const bool whole = number.find_first_of("-.eE") == std::string_view::npos;
  std::uint64_t value = 0;
  bool fits = whole;
  for (char c : number) {
    if (!fits) break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The same overflow test as the version parser, so "18446744073709551616" is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
    value = value * 10 + digit;
  }
  if (!fits) {
    const bool is_float = number.find_first_of(".eE") != std::string_view::npos;
    // The error points just past the number, e.g. "invalid type: integer `-1`, expected u64".
    r.fail(std::string("invalid type: ") + (is_float ? "floating point `" : "integer `") +
           std::string(number) + "`, expected u64");
  }
  return value;
}

template <class T, class ReadFn>
std::optional<T> read_optional(Reader& r, ReadFn read) {
  // A null value and an absent key both leave the optional empty.
  if (r.next_is_null()) {
    r.read_keyword("null");
    return std::nullopt;
  }
  return read(r);
}

template <class Record>
struct Field {
  const char* key;
  bool required;
  // Captureless lambdas in the tables convert to this pointer.
  void (*read)(Reader&, Record&);
};

// A record as an object (members by name, in any order) or as an array (fields in declared order).
template <class Record, std::size_t N>
Record read_record(Reader& r, const char* name, const std::array<Field<Record>, N>& fields) {
  const std::string expected = std::string("struct ") + name;
  r.skip_blanks();
  if (r.at_end()) r.fail("EOF while parsing a value");
  // Value-initialized, so optional fields that never appear stay empty.
  Record record{};
  if (r.peek() == '{') {
    r.enter();
    r.advance();
    std::bitset<N> seen;
    r.skip_blanks();
    if (!r.at_end() && r.peek() == '}') {
      r.advance();
    } else {
      do {
        const std::string key = r.read_key();
        std::size_t index = N;
        for (std::size_t i = 0; i < N; ++i)
          if (key == fields[i].key) index = i;
        if (index == N) {
          // Unknown keys are skipped together with their values, and only known keys are checked
          // for duplicates.
          r.skip_value();
          // In a do-while, continue jumps to the condition, so next_member still runs after a
          // skipped member.
          continue;
        }
        if (seen[index]) r.fail("duplicate field `" + key + "`");
        seen[index] = true;
        fields[index].read(r, record);
      } while (r.next_member('}'));
    }
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !seen[i]) r.fail(std::string("missing field `") + fields[i].key + "`");
    r.leave();
    return record;
  }
  if (r.peek() == '[') {
    r.enter();
    r.advance();
    const std::string length_text = ", expected " + expected + " with " + std::to_string(N) + " elements";
    r.skip_blanks();
    std::size_t count = 0;
    bool open = true;
    if (!r.at_end() && r.peek() == ']') {
      r.advance();
      open = false;
    }
    // Elements fill fields in table order; an array shorter than the table closes early and leaves
    // count below N.
    while (open && count < N) {
      fields[count++].read(r, record);
      open = r.next_member(']');
    }
    if (open) {  // more elements than fields: count them for the message
      do {
        r.skip_value();
        ++count;
      } while (r.next_member(']'));
    }
    // [null] read as UpdateDownloads gives "invalid length 1, expected struct UpdateDownloads with
    // 2 elements", reported after the closing bracket.
    if (count != N) r.fail("invalid length " + std::to_string(count) + length_text);
    r.leave();
    return record;
  }
  // Neither an object nor an array, so the value is refused as the wrong type.
  r.invalid_type(expected);
}

UpdateDownload read_download(Reader& r);

// Every download field is required; sizeBytes is the only number and goes through read_u64, while
// size stays text.
const std::array<Field<UpdateDownload>, 8> kDownloadFields = {{
    {"filename", true, [](Reader& r, UpdateDownload& d) { d.filename = read_string(r); }},
    {"size", true, [](Reader& r, UpdateDownload& d) { d.size = read_string(r); }},
    {"sizeBytes", true, [](Reader& r, UpdateDownload& d) { d.size_bytes = read_u64(r); }},
    {"url", true, [](Reader& r, UpdateDownload& d) { d.url = read_string(r); }},
    {"platform", true, [](Reader& r, UpdateDownload& d) { d.platform = read_string(r); }},
    {"architecture", true, [](Reader& r, UpdateDownload& d) { d.architecture = read_string(r); }},
    {"version", true, [](Reader& r, UpdateDownload& d) { d.version = read_string(r); }},
    {"app", true, [](Reader& r, UpdateDownload& d) { d.app = read_string(r); }},
}};

UpdateDownload read_download(Reader& r) { return read_record(r, "UpdateDownload", kDownloadFields); }

// Either platform may be absent or null.
const std::array<Field<UpdateDownloads>, 2> kDownloadsFields = {{
    {"macos", false,
     [](Reader& r, UpdateDownloads& d) { d.macos = read_optional<UpdateDownload>(r, read_download); }},
    {"windows", false,
     [](Reader& r, UpdateDownloads& d) { d.windows = read_optional<UpdateDownload>(r, read_download); }},
}};

const std::array<Field<UpdateChecksums>, 2> kChecksumsFields = {{
    {"macos", false,
     [](Reader& r, UpdateChecksums& c) { c.macos = read_optional<std::string>(r, read_string); }},
    {"windows", false,
     [](Reader& r, UpdateChecksums& c) { c.windows = read_optional<std::string>(r, read_string); }},
}};

const std::array<Field<UpdateInfo>, 5> kInfoFields = {{
    {"app", true, [](Reader& r, UpdateInfo& i) { i.app = read_string(r); }},
    {"version", true, [](Reader& r, UpdateInfo& i) { i.version = read_string(r); }},
    {"releaseDate", true, [](Reader& r, UpdateInfo& i) { i.release_date = read_string(r); }},
    {"downloads", true,
     [](Reader& r, UpdateInfo& i) { i.downloads = read_record(r, "UpdateDownloads", kDownloadsFields); }},
    {"checksums", true,
     [](Reader& r, UpdateInfo& i) { i.checksums = read_record(r, "UpdateChecksums", kChecksumsFields); }},
}};

// An empty optional becomes JSON null, so the written form always carries both platform keys.
json optional_json(const auto& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

std::expected<UpdateInfo, std::string> read_update_info(std::string_view text) {
  Reader reader(text);
  try {
    UpdateInfo info = read_record(reader, "UpdateInfo", kInfoFields);
    reader.skip_blanks();
    // Trailing blanks are allowed; any other byte after the record fails.
    if (!reader.at_end()) reader.fail_at_next("trailing characters");
    return info;
  } catch (const ReadError& error) {
    return std::unexpected(error.message);
  }
}

// The keys are those of kDownloadFields.
void to_json(json& out, const UpdateDownload& d) {
  out = json{{"filename", d.filename},    {"size", d.size},
             {"sizeBytes", d.size_bytes}, {"url", d.url},
             {"platform", d.platform},    {"architecture", d.architecture},
             {"version", d.version},      {"app", d.app}};
}

void to_json(json& out, const UpdateDownloads& d) {
  out = json{{"macos", optional_json(d.macos)}, {"windows", optional_json(d.windows)}};
}

void to_json(json& out, const UpdateChecksums& c) {
  out = json{{"macos", optional_json(c.macos)}, {"windows", optional_json(c.windows)}};
}

void to_json(json& out, const UpdateInfo& i) {
  out = json{{"app", i.app},
             {"version", i.version},
             {"releaseDate", i.release_date},
             {"downloads", i.downloads},
             {"checksums", i.checksums}};
}

}  // namespace qp::shell
