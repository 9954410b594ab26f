/*
 * Checks how the printer queries turn a printer name into a PowerShell script and how they read
 * the host's answers. Each query goes through the host installed by ScopedFakeHost, which records
 * the query kind, printer name and script and returns whatever ProcessOutput the test gives it
 * through on_query. Listing and availability yield plain values, while sharing and troubleshooting
 * yield JSON objects. A nonzero exit code is still an answer; only a script that cannot be run
 * becomes an error.
 */
#include "printing/printer_queries.hpp"

#include <gtest/gtest.h>

#include "support/fake_printer_host.hpp"

namespace qp {
namespace {

using platform::PrinterQuery;
using platform::PrinterQueryKind;
using platform::ProcessOutput;
using testing::ScopedFakeHost;

// Availability puts the name in a single-quoted string, where every ASCII or typographic single
// quote is doubled, so Joe's becomes 'Joe''s'. Sharing puts the name in a filter literal inside a
// double-quoted string. There, apostrophes and backslashes get a backslash, while double quotes
// (ASCII or typographic), $ and backticks get a backtick. So \\srv\p' becomes \\\\srv\\p\' and
// $env:x stays literal as `$env:x.
TEST(PrinterQueryScripts, NamesAreEscapedSoTheScriptKeepsItsShape) {
  struct Case {
    std::string name;
    std::string availability;
    std::string sharing;
  };
  const std::vector<Case> cases = {
      {"POS 80", "Get-Printer -Name 'POS 80'",
       "Get-WmiObject -Class Win32_Printer -Filter \"Name='POS 80'\" | Select-Object Name, ShareName"},
      {"Joe's", "Get-Printer -Name 'Joe''s'",
       "Get-WmiObject -Class Win32_Printer -Filter \"Name='Joe\\'s'\" | Select-Object Name, ShareName"},
      {"Joe\u2019s \u2018x\u201A\u201B",
       "Get-Printer -Name 'Joe\u2019\u2019s \u2018\u2018x\u201A\u201A\u201B\u201B'",
       "Get-WmiObject -Class Win32_Printer -Filter \"Name='Joe\u2019s \u2018x\u201A\u201B'\" | Select-Object "
       "Name, "
       "ShareName"},
      {"a\"b\u201Cc\u201Dd\u201E", "Get-Printer -Name 'a\"b\u201Cc\u201Dd\u201E'",
       "Get-WmiObject -Class Win32_Printer -Filter \"Name='a`\"b`\u201Cc`\u201Dd`\u201E'\" | Select-Object "
       "Name, "
       "ShareName"},
      {"$env:x `y`", "Get-Printer -Name '$env:x `y`'",
       "Get-WmiObject -Class Win32_Printer -Filter \"Name='`$env:x ``y``'\" | Select-Object Name, ShareName"},
      {"\\\\srv\\p'", "Get-Printer -Name '\\\\srv\\p'''",
       "Get-WmiObject -Class Win32_Printer -Filter \"Name='\\\\\\\\srv\\\\p\\''\" | Select-Object Name, "
       "ShareName"},
  };
  // Each name is streamed into the failure message, so a broken case shows which name it was.
  for (const auto& c : cases) {
    EXPECT_EQ(availability_script(c.name), c.availability) << c.name;
    EXPECT_EQ(sharing_script(c.name), c.sharing) << c.name;
  }
  EXPECT_EQ(list_printers_script(),
            "Get-WmiObject -Class Win32_Printer | Select-Object -ExpandProperty Name");
}

// The host is seeded with one printer so all three calls succeed, and the recorded queries come
// back in call order, one per call.
TEST(PrinterQueries, EachQueryTellsTheHostWhatItAsksAndRunsTheScript) {
  ScopedFakeHost host({{"Joe's"}});
  ASSERT_TRUE(list_printers().has_value());
  ASSERT_TRUE(check_printer_availability("Joe's").has_value());
  ASSERT_TRUE(check_printer_sharing("Joe's").has_value());
  auto queries = host->queries();
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0].kind, PrinterQueryKind::list_names);
  EXPECT_EQ(queries[0].script, list_printers_script());
  EXPECT_EQ(queries[1].kind, PrinterQueryKind::printer_details);
  EXPECT_EQ(queries[1].printer_name, "Joe's");
  EXPECT_EQ(queries[1].script, "Get-Printer -Name 'Joe''s'");
  EXPECT_EQ(queries[2].kind, PrinterQueryKind::sharing_table);
  EXPECT_EQ(queries[2].script, sharing_script("Joe's"));
}

// Listing splits on LF or CRLF, trims each line, and drops lines left empty while keeping repeats
// such as the second Kitchen. Multibyte UTF-8 spaces at either end are trimmed too, and a byte
// that is not UTF-8 becomes the replacement character. A nonzero exit code still yields the parsed
// names.
TEST(PrinterQueries, ListTrimsAndSkipsBlankLinesKeepingOrderAndDuplicates) {
  struct Case {
    std::string output;
    int exit_code;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", 0, {}},
      {"  Kitchen \r\n\r\nBar\r\n\tKitchen\n  \nLast", 0, {"Kitchen", "Bar", "Kitchen", "Last"}},
      {"\xE3\x80\x80K\xC3\xBC"
       "che\xE2\x80\x83\r\n",
       0,
       {"K\xC3\xBC"
        "che"}},  // Unicode spaces trimmed
      {"Bad \xFF name\n", 0, {"Bad \xEF\xBF\xBD name"}},
      {"Only\n", 1, {"Only"}},  // the exit code is not looked at
  };
  ScopedFakeHost host;
  for (const auto& c : cases) {
    // Each case replaces the responder, so only its own output is seen.
    host->on_query([&](const PrinterQuery&) { return ProcessOutput{c.exit_code, c.output, "ignored"}; });
    EXPECT_EQ(list_printers(), c.expected) << c.output;
  }
}

// Availability is true only when the script exits with 0 and the name occurs anywhere in its
// output, ignoring case. So a fragment such as chen Pri matches, and case folding reaches beyond
// ASCII (Ä against ä). The same table with exit code 1 gives false.
TEST(PrinterQueries, AvailabilityIsACaseInsensitiveSearchOfTheOutput) {
  struct Case {
    std::string name;
    int exit_code;
    std::string output;
    bool expected;
  };
  const std::string table = "\r\nName Type\r\n---- ----\r\nKitchen Printer Local\r\n";
  const std::vector<Case> cases = {
      {"Kitchen Printer", 0, table, true},  {"KITCHEN printer", 0, table, true},
      {"chen Pri", 0, table, true},         {"Bar", 0, table, false},
      {"Kitchen Printer", 1, table, false}, {"\xC3\x84RGER", 0, "\xC3\xA4rger", true},
  };
  ScopedFakeHost host;
  for (const auto& c : cases) {
    host->on_query([&](const PrinterQuery&) { return ProcessOutput{c.exit_code, c.output, ""}; });
    EXPECT_EQ(check_printer_availability(c.name), c.expected) << c.name;
  }
}

// The table is read as fixed-width columns whose widths come from the header dashes; here Name is
// padded to 14 characters, so the share column starts at character 14. A nonzero exit, output
// without that header, no matching row, an empty or NULL share column, and a filled one each give
// a different message. The name is compared without regard to case, yet front deskXX does not
// match.
TEST(PrinterQueries, SharingOutcomes) {
  struct Case {
    int exit_code;
    std::string output;
    bool shared;
    std::string message;
  };
  const std::string head = "\r\nName          ShareName\r\n----          ---------\r\n";
  const std::vector<Case> cases = {
      {1, head + "Front Desk    FD\r\n", false, "Failed to check printer sharing status"},
      {0, "", false, "Could not determine sharing status"},
      {0, "Front Desk FD", false, "Could not determine sharing status"},
      {0, head + "Other         X\r\n", false, "Printer not found"},
      {0, head + "\r\n\r\n", false, "Printer not found"},
      {0, head + "Front Desk\r\n\r\n", false, "Printer is not shared. Please enable sharing."},
      {0, head + "Front Desk    NULL\r\n", false, "Printer is not shared. Please enable sharing."},
      {0, head + "Front Desk    FD\r\n\r\n", true, "Printer is properly shared"},
      {0, head + "front desk    FD\r\n", true, "Printer is properly shared"},
      // A row in other letter case, padded exactly to the share column or not padded at all.
      {0, head + "FRONT DESK    \r\n", false, "Printer is not shared. Please enable sharing."},
      {0, head + "front desk\r\n", false, "Printer is not shared. Please enable sharing."},
      {0, head + "front desk    NULL\r\n", false, "Printer is not shared. Please enable sharing."},
      {0, head + "front deskXX  FD\r\n", false, "Printer not found"},
  };
  ScopedFakeHost host;
  for (const auto& c : cases) {
    host->on_query([&](const PrinterQuery&) { return ProcessOutput{c.exit_code, c.output, ""}; });
    auto r = check_printer_sharing("Front Desk");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["is_shared"], c.shared) << c.output;
    EXPECT_EQ((*r)["message"], c.message) << c.output;
    EXPECT_EQ((*r)["printer_name"], "Front Desk");
    // Only the not-shared outcome carries the repair steps, and only the shared one carries
    // share_name, which holds the printer name asked for rather than the FD read from the table.
    EXPECT_EQ(r->contains("steps"), c.message == "Printer is not shared. Please enable sharing.") << c.output;
    if (c.shared) {
      EXPECT_EQ((*r)["share_name"], "Front Desk");
    }
    EXPECT_EQ(r->contains("share_name"), c.shared);
  }
  // The full dump pins the keys in alphabetical order and the six numbered steps.
  host->on_query([&](const PrinterQuery&) { return ProcessOutput{0, head + "Front Desk\r\n", ""}; });
  EXPECT_EQ(
      check_printer_sharing("Front Desk")->dump(),
      R"({"is_shared":false,"message":"Printer is not shared. Please enable sharing.","printer_name":"Front Desk",)"
      R"("steps":["1. Open 'Control Panel' > 'Devices and Printers'","2. Right-click on the printer and select )"
      R"('Printer properties'","3. Go to 'Sharing' tab","4. Check 'Share this printer' and give it a share name",)"
      R"("5. Make sure the share name matches the printer name","6. Click 'Apply' and 'OK'"]})");
}

// Ü takes two bytes but one column, so the first row's share column falls on its two trailing
// spaces and reads empty. That first matching row decides the answer even though the later küche
// row carries a share name.
TEST(PrinterQueries, SharingTableColumnsCountCharacters) {
  ScopedFakeHost host;
  const std::string table = "\r\nName   ShareName\r\n----   ---------\r\nKÜCHE  \r\nküche  KÜ\r\n";
  host->on_query([&](const PrinterQuery&) { return ProcessOutput{0, table, ""}; });
  auto r = check_printer_sharing("Küche");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["message"], "Printer is not shared. Please enable sharing.");
}

// With the seeded printer both checks pass and the report nests the sharing result. When every
// query exits with 1, both checks fail, so the report lists two issues, two matching solutions and
// eight detailed steps, and keeps the failed sharing result.
TEST(PrinterQueries, TroubleshootingReport) {
  ScopedFakeHost host({{"Kitchen"}});
  auto ok = get_printer_troubleshooting_info("Kitchen");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(
      ok->dump(),
      R"({"is_available":true,"message":"Printer appears to be properly configured","printer_name":"Kitchen",)"
      R"("sharing_info":{"is_shared":true,"message":"Printer is properly shared","printer_name":"Kitchen",)"
      R"("share_name":"Kitchen"},"status":"ok"})");

  host->on_query([](const PrinterQuery&) { return ProcessOutput{1, "", ""}; });
  auto bad = get_printer_troubleshooting_info("Gone");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ((*bad)["status"], "issues_found");
  EXPECT_EQ((*bad)["message"], "Printer configuration issues detected");
  EXPECT_EQ((*bad)["issues"],
            nlohmann::json({"Printer not found or not available", "Printer is not shared"}));
  EXPECT_EQ((*bad)["solutions"],
            nlohmann::json({"Make sure the printer is connected and turned on",
                            "Enable printer sharing in Control Panel > Devices and Printers"}));
  ASSERT_EQ((*bad)["detailed_steps"].size(), 8u);
  EXPECT_EQ((*bad)["detailed_steps"][5],
            "6. Go to 'Security' tab and ensure 'Everyone' has 'Print' permissions");
  EXPECT_EQ((*bad)["sharing_info"]["message"], "Failed to check printer sharing status");
}

// When the host cannot run the script at all, every query, the troubleshooting report included,
// returns the host's error text unchanged rather than folding it into an answer.
TEST(PrinterQueries, OnlyAFailedStartIsAnError) {
  ScopedFakeHost host;
  host->on_query([](const PrinterQuery&) -> std::expected<ProcessOutput, std::string> {
    return std::unexpected(std::string("program not found"));
  });
  EXPECT_EQ(list_printers().error(), "program not found");
  EXPECT_EQ(check_printer_availability("P").error(), "program not found");
  EXPECT_EQ(check_printer_sharing("P").error(), "program not found");
  EXPECT_EQ(get_printer_troubleshooting_info("P").error(), "program not found");
}

}  // namespace
}  // namespace qp
