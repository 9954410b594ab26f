/*
 * Tests read_update_info, which parses an update record whose levels may each be a JSON object or
 * an array of fields in a fixed order. It converts back to JSON with sorted keys and null for an
 * absent platform. Unknown keys are ignored, while duplicate known fields, wrong types and
 * malformed JSON are refused. Each refusal gives a fixed message ending in "at line L column C".
 */
#include "shell/update_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qp::shell {
namespace {

using nlohmann::json;

// One complete download object with all eight fields; its field order is the one the array form
// uses.
const std::string kWindows =
    R"({"filename":"setup.exe","size":"12 MB","sizeBytes":12345678,"url":"https://h/setup.exe",)"
    R"("platform":"windows","architecture":"x64","version":"2.1.0","app":"qp"})";

// Builds a full record around the given downloads and checksums texts; by default only the windows
// checksum is present.
std::string record(const std::string& downloads, const std::string& checksums = R"({"windows":"abc"})") {
  return R"({"app":"qp","version":"2.1.0","releaseDate":"2025-01-02","downloads":)" + downloads +
         R"(,"checksums":)" + checksums + "}";
}

// Puts value into sizeBytes as raw text, so strings, fractions and out-of-range numbers can be
// tried; the fixed prefix makes the reported columns repeatable.
std::string with_size_bytes(const std::string& value) {
  return record(R"({"windows":{"filename":"a","size":"b","sizeBytes":)" + value +
                R"(,"url":"u","platform":"p","architecture":"x","version":"v","app":"a"}})");
}

TEST(UpdateInfoReader, ReadsBothFormsAndWritesEveryFieldSorted) {
  auto info = read_update_info(record(R"({"windows":)" + kWindows + "}"));
  ASSERT_TRUE(info) << info.error();
  // The conversion writes every field, so the absent macos download and checksum come out as null.
  const json written = *info;
  EXPECT_EQ(written.dump(),
            R"({"app":"qp","checksums":{"macos":null,"windows":"abc"},)"
            R"("downloads":{"macos":null,"windows":{"app":"qp","architecture":"x64","filename":"setup.exe",)"
            R"("platform":"windows","size":"12 MB","sizeBytes":12345678,"url":"https://h/setup.exe",)"
            R"("version":"2.1.0"}},"releaseDate":"2025-01-02","version":"2.1.0"})");

  // Array forms at every level, optional fields as null; the same record comes out.
  auto arrays = read_update_info(
      R"( ["qp","2.1.0","2025-01-02",[null,["setup.exe","12 MB",12345678,"https://h/setup.exe",)"
      R"("windows","x64","2.1.0","qp"]],[null,"abc"]] )");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(json(*arrays), written);
}

// Unknown keys are skipped at any depth, even when repeated, while sizeBytes accepts the whole u64
// range from 0 to 2^64-1.
TEST(UpdateInfoReader, AcceptsWhatTheRecordAllows) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty downloads and checksums", record("{}", "{}")},
      {"null downloads members", record(R"({"macos":null,"windows":null})", R"({"macos":null})")},
      {"unknown keys at every level, even repeated",
       R"({"x":1,"x":[{"deep":[1,2,{"a":null}]}],"app":"qp","version":"1.0.0","releaseDate":"d",)"
       R"("downloads":{"linux":{},"windows":null},"checksums":{"sha":"x","macos":"m"},"extra":true})"},
      {"sizeBytes 0", with_size_bytes("0")},
      {"sizeBytes 2^64-1", with_size_bytes("18446744073709551615")},
      {"blanks around", " \t\r\n" + record("{}") + "\n\t \r"},
      {"escapes in strings",
       R"({"app":"q\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","version":"1.0.0","releaseDate":"d",)"
       R"("downloads":{},"checksums":{}})"},
  };
  for (const auto& [name, text] : cases) {
    auto info = read_update_info(text);
    EXPECT_TRUE(info) << name << ": " << (info ? "" : info.error());
  }
  auto escaped = read_update_info(cases.back().second);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->app, "q\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  // The largest u64 is kept exactly, with no trip through a floating point number.
  EXPECT_EQ(read_update_info(with_size_bytes("18446744073709551615"))->downloads.windows->size_bytes,
            18446744073709551615ull);
}

// Columns count the characters consumed when the fault is noticed: "" gives column 0, "   " gives
// 3, and "{}" reports the missing app at the closing brace, column 2. In the last case the prefix
// `{"x":` is five characters, so the limit is reported at the 128th "[", column 133. "-0" is
// refused as an integer and "012" as an invalid number.
TEST(UpdateInfoReader, RefusesWithTheFaultAndItsPlace) {
  const std::string macos_without_size_bytes =
      R"({"macos":{"filename":"a","size":"b","url":"u","platform":"p","architecture":"x","version":"v",)"
      R"("app":"a"}})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct UpdateInfo at line 1 column 4"},
      {R"("x")", R"(invalid type: string "x", expected struct UpdateInfo at line 1 column 3)"},
      {"{}", "missing field `app` at line 1 column 2"},
      {R"({"app":"qp","version":"1.0.0","releaseDate":"d","downloads":{}})",
       "missing field `checksums` at line 1 column 63"},
      {R"({"app":"qp","app":"qp"})", "duplicate field `app` at line 1 column 18"},
      {record(R"({"windows":null,"windows":null})"), "duplicate field `windows` at line 1 column 95"},
      {R"({"app":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"app":null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"app":true})", "invalid type: boolean `true`, expected a string at line 1 column 11"},
      {R"({"app":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {record("[]"), "invalid length 0, expected struct UpdateDownloads with 2 elements at line 1 column 71"},
      {record("[null,null,null]"),
       "invalid length 3, expected struct UpdateDownloads with 2 elements at line 1 column 85"},
      {record(R"({"windows":["a","b",1]})"),
       "invalid length 3, expected struct UpdateDownload with 8 elements at line 1 column 91"},
      {R"(["qp","1.0.0","d",{}])",
       "invalid length 4, expected struct UpdateInfo with 5 elements at line 1 column 21"},
      {record(R"({"windows":"setup.exe"})"),
       R"(invalid type: string "setup.exe", expected struct UpdateDownload at line 1 column 91)"},
      {record("{}", R"({"windows":7})"), "invalid type: integer `7`, expected a string at line 1 column 96"},
      {record("{}", "[]"),
       "invalid length 0, expected struct UpdateChecksums with 2 elements at line 1 column 86"},
      {record(macos_without_size_bytes), "missing field `sizeBytes` at line 1 column 173"},
      {with_size_bytes(R"("12")"), R"(invalid type: string "12", expected u64 at line 1 column 123)"},
      {with_size_bytes("12.5"), "invalid type: floating point `12.5`, expected u64 at line 1 column 123"},
      {with_size_bytes("1e3"), "invalid type: floating point `1e3`, expected u64 at line 1 column 122"},
      {with_size_bytes("-1"), "invalid type: integer `-1`, expected u64 at line 1 column 121"},
      {with_size_bytes("-0"), "invalid type: integer `-0`, expected u64 at line 1 column 121"},
      {with_size_bytes("18446744073709551616"),
       "invalid type: integer `18446744073709551616`, expected u64 at line 1 column 139"},
      {with_size_bytes("012"), "invalid number at line 1 column 121"},
      {record("{}") + " {}", "trailing characters at line 1 column 104"},
      {"{\n\"app\":\n 7}", "invalid type: integer `7`, expected a string at line 3 column 2"},
      {R"({"app":"a)", "EOF while parsing a string at line 1 column 9"},
      {R"({"app":"a)"
       "\x01"
       R"("})",
       R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 10)"},
      {R"({"app":"\x"})", "invalid escape at line 1 column 10"},
      {R"({"app":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 14"},
      {"{\"app\":\"\xC3\"}", "invalid unicode code point at line 1 column 9"},
      {R"({"app" "qp"})", "expected `:` at line 1 column 8"},
      {R"({"app":"qp",})", "trailing comma at line 1 column 13"},
      {R"({"app":"qp" "version"})", "expected `,` or `}` at line 1 column 13"},
      {R"({app:1})", "key must be a string at line 1 column 2"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded at line 1 column 133"},
  };
  // SCOPED_TRACE shows the input text, so a failure names the exact record that gave the wrong
  // message.
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto info = read_update_info(text);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), error);
  }
}

}  // namespace
}  // namespace qp::shell
