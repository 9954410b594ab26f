/*
 * Tests match_printers, which pairs each back-end printer record with a suggested local printer,
 * and extract_printer_name. Each result holds the whole record, the suggestion or null, the match
 * type and the full local list. The cases show case-insensitive comparison with full Unicode
 * lower-casing, tried in order: exact name, then share_name, then containment either way, where
 * the first local hit in list order wins.
 */
#include "printing/printer_matching.hpp"

#include <gtest/gtest.h>

namespace qp {
namespace {

using nlohmann::json;

struct MatchCase {
  const char* what;
  json api_printer;
  std::vector<std::string> locals;
  // A null here stands for no suggestion, which goes with match type "none".
  json suggested;
  std::string match_type;
};

TEST(MatchPrinters, PicksByExactThenShareNameThenPartial) {
  // An exact hit beats a partial one earlier in the list, and a share_name hit does as well.
  // Spaces count, so "Ba r" is not found in "Bar". A missing, null or numeric name takes the first
  // local printer as a partial hit, like a name every local name contains. A share_name of 7 is
  // not turned into "7", and a record that is not an object behaves like a missing name.
  const std::vector<MatchCase> cases = {
      {"exact beats an earlier partial hit",
       {{"name", "Kitchen"}},
       {"Kitchen Printer", "KITCHEN"},
       "KITCHEN",
       "exact"},
      {"share name",
       {{"name", "Bar"}, {"share_name", "POS-BAR"}},
       {"Front", "pos-bar"},
       "pos-bar",
       "share_name"},
      {"share name beats an earlier partial hit",
       {{"name", "Bar"}, {"share_name", "POS-BAR"}},
       {"Bar 2", "POS-BAR"},
       "POS-BAR",
       "share_name"},
      {"back-end name contains the local one",
       {{"name", "EPSON TM-T20II Receipt"}},
       {"Epson TM-T20II"},
       "Epson TM-T20II",
       "partial"},
      {"local name contains the back-end one",
       {{"name", "bar"}},
       {"Front", "Main BAR 1"},
       "Main BAR 1",
       "partial"},
      {"earliest partial hit wins", {{"name", "Bar"}}, {"Bar A", "Bar B"}, "Bar A", "partial"},
      {"spaces are not removed", {{"name", "Ba r"}}, {"Bar"}, nullptr, "none"},
      {"no hit", {{"name", "Bar"}, {"share_name", "X"}}, {"Kitchen"}, nullptr, "none"},
      {"missing name takes the first printer", json::object(), {"A", "B"}, "A", "partial"},
      {"null name", {{"name", nullptr}, {"share_name", ""}}, {"A"}, "A", "partial"},
      {"number name", {{"name", 5}}, {"A"}, "A", "partial"},
      {"missing name, empty list", json::object(), {}, nullptr, "none"},
      {"share name that is not a string is ignored",
       {{"name", "Bar"}, {"share_name", 7}},
       {"7"},
       nullptr,
       "none"},
      {"record that is not an object", json::array({1}), {"A"}, "A", "partial"},
      {"full Unicode lower-casing", {{"name", "KÜCHE ΣΑΛΑ"}}, {"küche σαλα"}, "küche σαλα", "exact"},
      {"non-ASCII partial", {{"name", "Drucker KÜCHE"}}, {"Küche"}, "Küche", "partial"},
  };
  for (const auto& c : cases) {
    auto matches = match_printers({c.api_printer}, c.locals);
    ASSERT_EQ(matches.size(), 1u) << c.what;
    const json expected = {{"apiPrinter", c.api_printer},
                           {"suggestedLocalPrinter", c.suggested},
                           {"matchType", c.match_type},
                           {"allLocalOptions", c.locals}};
    EXPECT_EQ(matches[0], expected) << c.what;
  }
}

TEST(MatchPrinters, OneRecordPerPrinterInOrderWithTheWholeRecordAndList) {
  const json kitchen = {{"name", "Kitchen"}, {"kot_details", {{"copies", 2}}}, {"printing_choice", "kot"}};
  const json bar = {{"name", "Bar"}};
  // Duplicate records are kept: there is one result per record, in input order.
  auto matches = match_printers({kitchen, bar, kitchen}, {"bar", "Kitchen"});
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0]["apiPrinter"], kitchen);
  EXPECT_EQ(matches[1]["suggestedLocalPrinter"], "bar");
  EXPECT_EQ(matches[2]["suggestedLocalPrinter"], "Kitchen");
  for (const auto& m : matches) EXPECT_EQ(m["allLocalOptions"], json({"bar", "Kitchen"}));
  // nlohmann objects keep keys sorted, so the dump lists allLocalOptions, apiPrinter, matchType
  // and suggestedLocalPrinter in that order.
  EXPECT_EQ(
      matches[0].dump(),
      R"({"allLocalOptions":["bar","Kitchen"],"apiPrinter":{"kot_details":{"copies":2},"name":"Kitchen",)"
      R"("printing_choice":"kot"},"matchType":"exact","suggestedLocalPrinter":"Kitchen"})");
}

TEST(MatchPrinters, EmptyLocalListGivesNoneEverywhere) {
  // With no local printers every record gets "none" and null, and with no records the result is
  // empty.
  auto matches = match_printers({{{"name", "A"}}, {{"name", ""}}}, {});
  ASSERT_EQ(matches.size(), 2u);
  for (const auto& m : matches) {
    EXPECT_EQ(m["matchType"], "none");
    EXPECT_TRUE(m["suggestedLocalPrinter"].is_null());
    EXPECT_EQ(m["allLocalOptions"], json::array());
  }
  EXPECT_TRUE(match_printers({}, {"A"}).empty());
}

TEST(ExtractPrinterName, ReadsAStringOrThePrinterNameMember) {
  // A string is returned as it is, and an object yields its printerName only when that is a
  // string; every other shape gives "".
  const std::vector<std::pair<json, std::string>> cases = {
      {"POS80", "POS80"},
      {"", ""},
      {{{"printerName", "POS80"}}, "POS80"},
      {{{"printerName", "POS80"}, {"other", 1}}, "POS80"},
      {{{"printerName", 80}}, ""},
      {{{"printerName", nullptr}}, ""},
      {{{"name", "POS80"}}, ""},
      {nullptr, ""},
      {true, ""},
      {80, ""},
      {json::array({"POS80"}), ""},
  };
  for (const auto& [mapping, expected] : cases)
    EXPECT_EQ(extract_printer_name(mapping), expected) << mapping.dump();
}

}  // namespace
}  // namespace qp
