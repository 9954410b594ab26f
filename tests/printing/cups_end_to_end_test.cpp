// Share printing and printer queries against a real CUPS scheduler with raw socket queues.
#include <gtest/gtest.h>

#include "platform/printer_host.hpp"
#include "printing/printer_queries.hpp"
#include "printing/share_printing.hpp"
#include "support/cups_server.hpp"

namespace qp {
namespace {

using testing::CupsServer;

class CupsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server().available()) GTEST_SKIP() << "no CUPS scheduler: " << server().failure();
    platform::set_printer_host(platform::make_cups_printer_host());
  }
  static CupsServer& server() { return CupsServer::instance(); }
};

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(CupsEndToEnd, TextAndRawPrintsReachThePrinterByteForByte) {
  auto& kitchen = server().add_queue("Kitchen");
  const std::string content = "Table 4\n2x Soup \xC3\x84\n";
  ASSERT_TRUE(print_text_via_share("Kitchen", content).has_value());
  const std::string frame = as_string(build_text_frame(content));
  EXPECT_EQ(kitchen.wait_for_bytes(frame.size()), frame);

  const Bytes raw = {0x1B, 0x70, 0x01, 0x19, 0xFA};
  ASSERT_TRUE(print_raw_to_printer("Kitchen", raw).has_value());
  ASSERT_TRUE(kitchen.wait_for_jobs(2));
  EXPECT_EQ(kitchen.jobs(), (std::vector<std::string>{frame, as_string(raw)}));
}

TEST_F(CupsEndToEnd, UnknownPrinterGivesTheSharingRepairText) {
  auto text = print_text_via_share("No Such Printer", "hello");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(
      text.error().starts_with("SHARING_ERROR:PRINTER SHARING ERROR: The network name cannot be found.\n"))
      << text.error();

  auto raw = print_raw_to_printer("No Such Printer", {0x1D, 0x56, 0x00});
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error(), "Print failed: The network name cannot be found.\r\n");
}

TEST_F(CupsEndToEnd, QueueThatRefusesJobsGivesTheAccessRepairText) {
  auto& closed = server().add_queue("Closed_Queue");
  server().reject_jobs("Closed_Queue");
  auto text = print_text_via_share("Closed_Queue", "hello");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().starts_with("ACCESS_ERROR:PRINTER ACCESS ERROR: Access is denied.\n"))
      << text.error();
  EXPECT_EQ(print_raw_to_printer("Closed_Queue", {0x1B, 0x40}).error(),
            "Print failed: Access is denied.\r\n");
  EXPECT_TRUE(closed.received().empty());
}

TEST_F(CupsEndToEnd, QueriesAnswerFromTheScheduler) {
  server().add_queue("Bar_Printer", true);
  server().add_queue("Back-Office", false);

  auto names = list_printers();
  ASSERT_TRUE(names.has_value());
  EXPECT_NE(std::find(names->begin(), names->end(), "Bar_Printer"), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), "Back-Office"), names->end());

  EXPECT_EQ(check_printer_availability("Bar_Printer"), true);
  EXPECT_EQ(check_printer_availability("bar_printer"), true);
  EXPECT_EQ(check_printer_availability("Missing"), false);

  struct Case {
    std::string name;
    bool shared;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{"Bar_Printer", true, "Printer is properly shared"},
                         {"Back-Office", false, "Printer is not shared. Please enable sharing."},
                         {"Missing", false, "Could not determine sharing status"}}) {
    auto report = check_printer_sharing(c.name);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["is_shared"], c.shared) << c.name;
    EXPECT_EQ((*report)["message"], c.message) << c.name;
  }
}

}  // namespace
}  // namespace qp
