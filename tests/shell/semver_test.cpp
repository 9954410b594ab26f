/*
 * Table-driven checks of parse_semver and compare_semver. The tests cover which strings parse and
 * into which parts, the exact error text for each refused string, a total order that includes
 * build metadata, and which releases count as newer than a fixed current version.
 */
#include "shell/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qp::shell {
namespace {

TEST(SemVer, ParsesStrictSyntax) {
  // Each row holds the expected numeric parts, and the pre-release and build identifiers split on
  // dots. The last row is the largest value a std::uint64_t holds, and the next test refuses one
  // more than it.
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  const std::vector<Case> cases = {
      {"2.0.33", 2, 0, 33, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"10.20.30-alpha.1.x-y", 10, 20, 30, {"alpha", "1", "x-y"}, {}},
      {"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, {}},
      {"1.0.0+build.007", 1, 0, 0, {}, {"build", "007"}},
      {"1.0.0-rc.1+exp.sha.5114f85", 1, 0, 0, {"rc", "1"}, {"exp", "sha", "5114f85"}},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // ASSERT_TRUE ends the whole test at the first string that fails to parse and prints its
    // error, because the fields below cannot be read from an error value.
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
    EXPECT_EQ(v->build, c.build);
  }
}

TEST(SemVer, RefusesEverythingElse) {
  // Each error names the part being parsed and the first bad character, shown escaped when it is
  // not printable ASCII. The last row is built with an explicit length of 6 so the embedded NUL
  // survives, where a plain literal would end at it. A numeric pre-release identifier such as 01
  // is refused, while the alphanumeric 0A above is accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty string, expected a semver version"},
      {"v2.0.34", "unexpected character 'v' while parsing major version number"},
      {"2.0", "unexpected end of input after minor version number"},
      {"2", "unexpected end of input after major version number"},
      {"2.0.", "unexpected end of input while parsing patch version number"},
      {"02.0.0", "invalid leading zero in major version number"},
      {"2.00.1", "invalid leading zero in minor version number"},
      {"2.0.01", "invalid leading zero in patch version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
      {" 2.0.0", "unexpected character ' ' while parsing major version number"},
      {"2.0.0 ", "unexpected character ' ' after patch version number"},
      {"2.0.0.1", "unexpected character '.' after patch version number"},
      {"2.0.0-", "empty identifier segment in pre-release identifier"},
      {"2.0.0-a..b", "empty identifier segment in pre-release identifier"},
      {"2.0.0-a.+b", "empty identifier segment in pre-release identifier"},
      {"2.0.0-01", "invalid leading zero in pre-release identifier"},
      {"2.0.0-a_b", "unexpected character '_' while parsing pre-release identifier"},
      {"2.0.0+", "empty identifier segment in build metadata"},
      {"2.0.0+a+b", "unexpected character '+' while parsing build metadata"},
      {"2.0.0+\xC3\xA9", "unexpected character '\\xC3' while parsing build metadata"},
      {std::string("2.0.0\0", 6), "unexpected character '\\x00' after patch version number"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto v = parse_semver(text);
    // ASSERT_FALSE guards the read of error() on the next line, which is only valid on a failed
    // result.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), error);
  }
}

// Each row ranks strictly below the next one.
TEST(SemVer, OrdersByPrecedenceThenBuild) {
  // A pre-release ranks below its release. Numeric identifiers compare by value (2 below 11) and
  // rank below alphanumeric ones (alpha.1 below alpha.beta), and a shorter identifier list ranks
  // below a longer one with the same prefix. Build metadata breaks ties: no build ranks lowest,
  // numeric builds compare by value of any width, and equal values then compare by length.
  const std::vector<std::string> ascending = {
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.0+0",
      "1.0.0+00",  // equal value, more characters
      "1.0.0+1",
      "1.0.0+1.a",
      "1.0.0+9999999999999999999999",  // wider than 64 bits, still by value
      "1.0.0+a",
      "1.0.0+a.1",
      "1.0.0+ab",
      "1.0.1",
      "1.2.0",
      "1.10.0",
      "2.0.0",
      "10.0.0",
  };
  // Every pair i below j is compared both ways, and each row is compared with itself, so 21 rows
  // give 210 pairs. This checks that each row is below all later rows, not only the next one.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    auto a = parse_semver(ascending[i]);
    ASSERT_TRUE(a) << ascending[i];
    EXPECT_EQ(compare_semver(*a, *a), std::strong_ordering::equal) << ascending[i];
    for (std::size_t j = i + 1; j < ascending.size(); ++j) {
      auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(b) << ascending[j];
      EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::less) << ascending[i] << " < " << ascending[j];
      EXPECT_EQ(compare_semver(*b, *a), std::strong_ordering::greater)
          << ascending[j] << " > " << ascending[i];
    }
  }
}

// Build metadata takes part in ordering, so 2.0.33+7 counts as newer than 2.0.33. A pre-release of
// the current version is older, while 3.0.0-alpha is newer because its major number is higher.
TEST(SemVer, RanksAgainstTheAgentsVersion) {
  auto current = parse_semver("2.0.33");
  ASSERT_TRUE(current);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2.0.34", true},   {"2.1.0", true},          {"10.0.0", true},
      {"2.0.33+7", true}, {"2.0.33", false},        {"2.0.32", false},
      {"1.99.99", false}, {"2.0.33-beta.1", false}, {"3.0.0-alpha", true},
  };
  for (const auto& [text, newer] : cases) {
    auto latest = parse_semver(text);
    ASSERT_TRUE(latest) << text;
    EXPECT_EQ(compare_semver(*latest, *current) > 0, newer) << text;
  }
}

}  // namespace
}  // namespace qp::shell
