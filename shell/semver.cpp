/*
 * Parses version text into SemVer and orders two versions. parse_semver runs a one-pass Parser
 * that moves a position through the text: three dot-separated numbers, then an optional "-"
 * pre-release list and an optional "+" build list. It stops at the first error and returns a
 * message naming the part and the offending character. compare_semver compares the numbers, then
 * the pre-release lists, then the build lists, and the first unequal step decides.
 */
#include "shell/semver.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace qp::shell {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Printable ASCII is shown as itself in quotes and anything else as a two-digit hex escape, so a
// tab gives '\x09' and a message never carries a raw control byte.
std::string quoted(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "'\\x%02X'", byte);
  return escaped;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<SemVer, std::string> parse() {
    if (text_.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
    SemVer version;
    auto major = number("major version number");
    if (!major) return std::unexpected(major.error());
    if (auto dot = separator("major version number"); !dot) return std::unexpected(dot.error());
    auto minor = number("minor version number");
    if (!minor) return std::unexpected(minor.error());
    if (auto dot = separator("minor version number"); !dot) return std::unexpected(dot.error());
    auto patch = number("patch version number");
    if (!patch) return std::unexpected(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    // Everything after the patch number is optional: "1.2.3" returns here, while "1.2.3-rc.1+b5"
    // goes through both branches below.
    if (at_end()) return version;
    if (peek() == '-') {
      ++pos_;
      auto pre = identifiers("pre-release identifier", true);
      if (!pre) return std::unexpected(pre.error());
      version.pre_release = std::move(*pre);
    }
    if (!at_end() && peek() == '+') {
      ++pos_;
      auto build = identifiers("build metadata", false);
      if (!build) return std::unexpected(build.error());
      version.build = std::move(*build);
    }
    // Both identifier lists stop only at the end of the text or, for the pre-release, at "+", so
    // any text left here directly follows the patch number; "1.2.3x" reports 'x' after the patch
    // version number.
    if (!at_end())
      return std::unexpected("unexpected character " + quoted(peek()) + " after " +
                             (version.build.empty() ? "patch version number" : "build metadata"));
    return version;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  std::expected<std::uint64_t, std::string> number(const char* what) {
    if (at_end()) return std::unexpected(std::string("unexpected end of input while parsing ") + what);
    if (!is_digit(peek()))
      return std::unexpected("unexpected character " + quoted(peek()) + " while parsing " + what);
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    bool overflow = false;
    // Digits are still consumed after an overflow, so the position ends past the whole number and
    // a leading zero is reported before an overflow.
    for (; !at_end() && is_digit(peek()); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Flags the case where value * 10 + digit would exceed the u64 maximum; dividing instead of
      // multiplying keeps the check itself from wrapping.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
    }
    // A single "0" passes, but "01" or "00" is refused because a run that starts with '0' is
    // longer than one digit.
    if (text_[start] == '0' && pos_ - start > 1)
      return std::unexpected(std::string("invalid leading zero in ") + what);
    if (overflow) return std::unexpected(std::string("value of ") + what + " exceeds u64::MAX");
    return value;
  }

  std::expected<void, std::string> separator(const char* after) {
    if (at_end()) return std::unexpected(std::string("unexpected end of input after ") + after);
    if (peek() != '.') return std::unexpected("unexpected character " + quoted(peek()) + " after " + after);
    ++pos_;
    return {};
  }

  // Ends at the end of the text, or at "+" when build metadata may follow.
  std::expected<std::vector<std::string>, std::string> identifiers(const char* what, bool pre_release) {
    std::vector<std::string> out;
    for (;;) {
      const std::size_t start = pos_;
      while (!at_end() && is_identifier_char(peek())) ++pos_;
      std::string_view identifier = text_.substr(start, pos_ - start);
      // An empty segment comes from input such as "1.2.3-", "1.2.3-a..b" or "1.2.3-+b"; any other
      // byte that is not an identifier character, such as '_', is reported as unexpected instead.
      if (identifier.empty()) {
        if (at_end() || peek() == '.' || (pre_release && peek() == '+'))
          return std::unexpected(std::string("empty identifier segment in ") + what);
        return std::unexpected("unexpected character " + quoted(peek()) + " while parsing " + what);
      }
      // Only all-digit pre-release identifiers are checked, so "1.2.3-01" is refused while
      // "1.2.3-0a" and the build "1.2.3+01" pass.
      if (pre_release && all_digits(identifier) && identifier.size() > 1 && identifier[0] == '0')
        return std::unexpected(std::string("invalid leading zero in ") + what);
      out.emplace_back(identifier);
      // In build metadata "+" is not an end, so "1.2.3+a+b" fails on the second '+'.
      if (at_end() || (pre_release && peek() == '+')) return out;
      if (peek() != '.')
        return std::unexpected("unexpected character " + quoted(peek()) + " while parsing " + what);
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Digit strings of any length by value; leading zeros are not counted.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  std::string_view x = strip(a), y = strip(b);
  // Once leading zeros are gone, a shorter digit string is the smaller value and equal lengths
  // compare byte by byte: "007" against "10" becomes "7" against "10", which is less. Nothing is
  // converted, so identifiers too long for u64 still compare.
  if (auto c = x.size() <=> y.size(); c != 0) return c;
  return x.compare(y) <=> 0;
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) { return a.compare(b) <=> 0; }

std::strong_ordering compare_pre_release(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  // An empty a against ["rc"] gives 1 <=> 0, which is greater; two empty lists are equal.
  if (a.empty() || b.empty()) return b.size() <=> a.size();  // a release ranks above its pre-releases
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_num = all_digits(a[i]), b_num = all_digits(b[i]);
    // Numeric identifiers rank below alphanumeric ones, and alphanumeric ones compare by bytes, so
    // "1" < "alpha" and "Beta" < "alpha".
    std::strong_ordering c = a_num && b_num ? compare_numeric(a[i], b[i])
                             : a_num        ? std::strong_ordering::less
                             : b_num        ? std::strong_ordering::greater
                                            : compare_bytes(a[i], b[i]);
    if (c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher, so "alpha" < "alpha.1".
  return a.size() <=> b.size();
}

std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_num = all_digits(a[i]), b_num = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (a_num && b_num) {
      c = compare_numeric(a[i], b[i]);
      // Numerically equal identifiers are split by length so that different texts never compare
      // equal: "1" ranks below "01".
      if (c == 0) c = a[i].size() <=> b[i].size();
    } else {
      c = a_num   ? std::strong_ordering::less
          : b_num ? std::strong_ordering::greater
                  : compare_bytes(a[i], b[i]);
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();  // also: no build metadata ranks below any
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) { return Parser(text).parse(); }

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (auto c = compare_pre_release(a.pre_release, b.pre_release); c != 0) return c;
  return compare_build(a.build, b.build);
}

}  // namespace qp::shell
