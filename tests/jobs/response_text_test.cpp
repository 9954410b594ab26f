#include "jobs/response_text.hpp"

#include <gtest/gtest.h>

namespace qp {
namespace {

TEST(ResponseText, EncodingFromMarkThenCharsetThenUtf8) {
  using namespace std::string_literals;
  struct Case {
    std::string body, content_type, text;
  };
  for (const auto& c : std::vector<Case>{
           {"\xEF\xBB\xBF[1]", "application/json; charset=latin1", "[1]"},  // the mark wins over the label
           {"\xFF\xFE[\0\xAC\x20]\0"s, "", "[\u20AC]"},
           {"\xFE\xFF\0[\xD8\x3D\xDE\x00"s, "", "[\U0001F600"},  // a surrogate pair
           {"\xFE\xFF\xD8\x3D\0x"s, "", "\uFFFDx"},              // a lone high surrogate
           {"[\0]\0"s, "application/json;charset=\"UTF-16LE\"", "[]"},
           {"[\0]\0x"s, "application/json; charset=utf-16le", "[]\uFFFD"},  // an odd last byte
           {"\x80 caf\xE9", "text/plain; Charset=ISO-8859-1", "\u20AC caf\u00E9"},
           {"caf\xE9", "text/plain; charset=shift_jis", "caf\uFFFD"},  // other labels read as UTF-8
           {"caf\xC3\xA9", "application/json", "caf\u00E9"},
           {"", "", ""}})
    EXPECT_EQ(response_text(c.body, c.content_type), c.text) << c.content_type;
}

}  // namespace
}  // namespace qp
