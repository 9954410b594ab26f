/*
 * Reads `.env` text with a one-pass cursor parser, finds the nearest `.env` by walking up from the
 * working directory, and answers a name from the process environment first, then from values kept
 * by earlier calls, then from a fresh read of the file. The kept map is shared by all threads
 * under one mutex. Only a name that was asked for and found is kept, so a name the file lacks
 * makes every later call read the file again.
 */
#include "printing/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "printing/text_util.hpp"

namespace qp {
namespace {

// '\r' counts as a blank, so CRLF files parse like LF files: the '\r' before each '\n' is skipped
// or trimmed from unquoted values.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// A hyphen or any other character ends the key; if '=' does not follow, the whole parse fails.
bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

class DotenvParser {
 public:
  explicit DotenvParser(std::string_view text) : text_(text) {}

  // One malformed line rejects the whole text rather than being skipped, so a caller sees either
  // every value or none.
  std::optional<std::map<std::string, std::string>> parse() {
    std::map<std::string, std::string> values;
    while (pos_ < text_.size()) {
      skip_blanks();
      if (at_line_end()) {
        skip_rest_of_line();
        continue;
      }
      if (peek() == '#') {
        skip_rest_of_line();
        continue;
      }
      // `export` is dropped only when a blank follows it, so "export=1" defines the key "export"
      // and "exportX=1" defines "exportX".
      if (text_.substr(pos_).starts_with("export") && pos_ + 6 < text_.size() && is_blank(text_[pos_ + 6])) {
        pos_ += 6;
        skip_blanks();
      }
      std::size_t key_start = pos_;
      while (pos_ < text_.size() && is_key_char(text_[pos_])) ++pos_;
      std::string key(text_.substr(key_start, pos_ - key_start));
      skip_blanks();
      // An empty key or a missing '=' rejects the file.
      if (key.empty() || peek() != '=') return std::nullopt;
      ++pos_;
      skip_blanks();
      auto value = parse_value();
      if (!value) return std::nullopt;
      // emplace never overwrites, so with "A=1" then "A=2" the map holds "1".
      values.emplace(std::move(key), std::move(*value));  // an earlier definition is kept
    }
    return values;
  }

 private:
  // Answers '\0' past the end, so checks against '=', '#' or a quote simply fail there.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_line_end() const { return pos_ >= text_.size() || text_[pos_] == '\n'; }
  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }
  // Also consumes the '\n', leaving the cursor at the next line's first character.
  void skip_rest_of_line() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    if (pos_ < text_.size()) ++pos_;
  }
  // After a quoted value only blanks and a comment may follow on its line.
  bool finish_line() {
    skip_blanks();
    // For 'a' b the trailing b makes this false and so rejects the file.
    if (!at_line_end() && peek() != '#') return false;
    skip_rest_of_line();
    return true;
  }

  // Quoted values may span lines: both the single-quote search and the double-quote loop run over
  // raw newlines. A single-quoted value takes its bytes literally, with no escapes.
  std::optional<std::string> parse_value() {
    if (peek() == '\'') {
      std::size_t end = text_.find('\'', pos_ + 1);
      if (end == std::string_view::npos) return std::nullopt;
      std::string value(text_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return finish_line() ? std::optional(value) : std::nullopt;
    }
    if (peek() == '"') {
      std::string value;
      for (++pos_; pos_ < text_.size(); ++pos_) {
        char c = text_[pos_];
        if (c == '"') {
          ++pos_;
          return finish_line() ? std::optional(value) : std::nullopt;
        }
        if (c != '\\') {
          value += c;
          continue;
        }
        // A backslash as the last byte of the text rejects the file.
        if (++pos_ >= text_.size()) return std::nullopt;
        switch (text_[pos_]) {
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          case '\\':
          case '"':
          case '\'':
          case '$':
            value += text_[pos_];
            break;
          // Any other escape, such as \x, rejects the file rather than being kept literally.
          default:
            return std::nullopt;
        }
      }
      return std::nullopt;
    }
    // In an unquoted value '#' starts a comment only after a blank: "a#b" stays "a#b", "abc #
    // note" gives "abc", and "#x" at the value's start stays "#x" because end > start fails.
    std::size_t start = pos_;
    std::size_t end = start;
    while (end < text_.size() && text_[end] != '\n' &&
           !(text_[end] == '#' && end > start && is_blank(text_[end - 1])))
      ++end;
    std::size_t value_end = end;
    while (value_end > start && is_blank(text_[value_end - 1])) --value_end;
    std::string value(text_.substr(start, value_end - start));
    // Resumes at the comment or newline, and skip_rest_of_line discards both.
    pos_ = end;
    skip_rest_of_line();
    return value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Held across the whole file read in environment_or_dotenv_value, so concurrent lookups wait for
// one another's disk I/O.
std::mutex kept_mutex;
std::map<std::string, std::string> kept_values;

}  // namespace

std::optional<std::map<std::string, std::string>> parse_dotenv(std::string_view text) {
  // Non-UTF-8 text gives nothing before any parsing.
  if (!is_valid_utf8(text)) return std::nullopt;
  return DotenvParser(text).parse();
}

std::optional<std::filesystem::path> find_dotenv_file(const std::filesystem::path& start) {
  // The error code is not checked, so a candidate that cannot be examined counts as absent. The
  // walk ends at the root, where parent_path returns the path itself, or when a relative path runs
  // out and becomes empty.
  for (std::filesystem::path dir = start; !dir.empty();) {
    std::error_code ec;
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    auto parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return std::nullopt;
}

std::optional<std::string> environment_or_dotenv_value(const std::string& name) {
  // A set variable wins over the file and is not kept, so a later change to it is seen.
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  std::lock_guard lock(kept_mutex);
  if (auto it = kept_values.find(name); it != kept_values.end()) return it->second;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  auto file = find_dotenv_file(cwd);
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto values = parse_dotenv(text);
  // A malformed file keeps nothing, so the next call reads it again.
  if (!values) return std::nullopt;
  auto it = values->find(name);
  if (it == values->end()) return std::nullopt;
  // Only the requested name is kept from this read; the other values are parsed again on a later
  // miss.
  return kept_values.emplace(name, it->second).first->second;
}

namespace dotenv_testing {
void forget_kept_values() {
  std::lock_guard lock(kept_mutex);
  kept_values.clear();
}
}  // namespace dotenv_testing

}  // namespace qp
