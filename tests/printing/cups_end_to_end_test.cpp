// Share printing and printer queries against a real CUPS scheduler with raw socket queues.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/printer_host.hpp"
#include "platform/process.hpp"
#include "printing/printer_queries.hpp"
#include "printing/share_printing.hpp"
#include "support/cups_server.hpp"

namespace qp {
namespace {

using testing::CupsServer;

class CupsEndToEnd : public ::testing::Test {
 protected:
  // Skipping before the host is set means a machine without a scheduler never installs the CUPS
  // host; the server's failure text goes into the skip message.
  void SetUp() override {
    if (!server().available()) GTEST_SKIP() << "no CUPS scheduler: " << server().failure();
    platform::set_printer_host(platform::make_cups_printer_host());
  }
  static CupsServer& server() { return CupsServer::instance(); }
};

// Turns received bytes into a string so EXPECT_EQ can compare them with frames and jobs and print
// them on failure.
std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(CupsEndToEnd, TextAndRawPrintsReachThePrinterByteForByte) {
  auto& kitchen = server().add_queue("Kitchen");
  // The content ends with a two-byte UTF-8 character, so the check also covers bytes above 0x7F
  // passing through unchanged.
  const std::string content = "Table 4\n2x Soup \xC3\x84\n";
  ASSERT_TRUE(print_text_via_share("Kitchen", content).has_value());
  // The expected bytes come from build_text_frame on the same content, so the queue must receive
  // that frame exactly, not the bare text.
  const std::string frame = as_string(build_text_frame(content));
  EXPECT_EQ(kitchen.wait_for_bytes(frame.size()), frame);

  const Bytes raw = {0x1B, 0x70, 0x01, 0x19, 0xFA};
  ASSERT_TRUE(print_raw_to_printer("Kitchen", raw).has_value());
  // Waiting for two jobs before reading jobs() keeps the comparison from racing the second
  // delivery; the expected order is the text frame first, then the raw bytes.
  ASSERT_TRUE(kitchen.wait_for_jobs(2));
  EXPECT_EQ(kitchen.jobs(), (std::vector<std::string>{frame, as_string(raw)}));
}

TEST_F(CupsEndToEnd, UnknownPrinterGivesTheSharingRepairText) {
  // Both print paths report the same missing-share cause, each in its own form: a tagged repair
  // text for the share path, "Print failed:" plus CRLF for raw.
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
  // The queue exists but refuses jobs, which must map to the access-denied text rather than the
  // not-found text.
  server().reject_jobs("Closed_Queue");
  auto text = print_text_via_share("Closed_Queue", "hello");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().starts_with("ACCESS_ERROR:PRINTER ACCESS ERROR: Access is denied.\n"))
      << text.error();
  EXPECT_EQ(print_raw_to_printer("Closed_Queue", {0x1B, 0x40}).error(),
            "Print failed: Access is denied.\r\n");
  // The refused jobs must leave nothing at the queue's socket.
  EXPECT_TRUE(closed.received().empty());
}

TEST_F(CupsEndToEnd, UnsharedQueueHasNoShareAndPrintsNothing) {
  // The second argument false adds the queue without sharing, so share printing must treat it as
  // absent.
  auto& back_room = server().add_queue("Back_Room", false);
  auto text = print_text_via_share("Back_Room", "hello");
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(
      text.error().starts_with("SHARING_ERROR:PRINTER SHARING ERROR: The network name cannot be found.\n"))
      << text.error();
  EXPECT_EQ(print_raw_to_printer("back_room", {0x1B, 0x40}).error(),
            "Print failed: The network name cannot be found.\r\n");
  // lpstat -o lists the queue's pending jobs; empty output shows no job was held in the scheduler
  // either, beyond nothing reaching the socket.
  auto queued = platform::run_process("lpstat", {"-o", "Back_Room"});
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->standard_output, "");
  EXPECT_TRUE(back_room.received().empty());
}

TEST_F(CupsEndToEnd, QueriesAnswerFromTheScheduler) {
  server().add_queue("Bar_Printer", true);
  server().add_queue("Back-Office", false);

  auto names = list_printers();
  ASSERT_TRUE(names.has_value());
  EXPECT_NE(std::find(names->begin(), names->end(), "Bar_Printer"), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), "Back-Office"), names->end());

  EXPECT_EQ(check_printer_availability("Bar_Printer"), true);
  // Availability ignores case: "bar_printer" finds "Bar_Printer".
  EXPECT_EQ(check_printer_availability("bar_printer"), true);
  EXPECT_EQ(check_printer_availability("Missing"), false);

  struct Case {
    std::string name;
    bool shared;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{"Bar_Printer", true, "Printer is properly shared"},
                         {"bar_printer", true, "Printer is properly shared"},
                         {"Back-Office", false, "Printer is not shared. Please enable sharing."},
                         {"back-office", false, "Printer is not shared. Please enable sharing."},
                         {"Missing", false, "Could not determine sharing status"}}) {
    auto report = check_printer_sharing(c.name);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["is_shared"], c.shared) << c.name;
    EXPECT_EQ((*report)["message"], c.message) << c.name;
    // The "steps" key is expected only in the not-shared report, so a missing printer gets
    // is_shared false and the fallback message with no steps.
    EXPECT_EQ(report->contains("steps"), c.message.starts_with("Printer is not shared")) << c.name;
  }
}

// A port that refuses connections, and one whose listener accepts and never answers.
class DeadSchedulers {
 public:
  // Both sockets bind to loopback with port 0, so the kernel picks free ports, read back with
  // getsockname. Closing one after binding leaves a port nobody listens on, so connects are
  // refused; the other listens, so connects complete in the kernel but no reply ever comes.
  DeadSchedulers() {
    for (int* fd : {&closed_, &silent_}) {
      *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      ::bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length);
      (fd == &closed_ ? closed_port_ : silent_port_) = ntohs(address.sin_port);
    }
    ::listen(silent_, 16);  // the kernel accepts; nobody ever reads or answers
    ::close(closed_);
  }
  // Only silent_ is closed here; closed_ was already closed in the constructor.
  ~DeadSchedulers() { ::close(silent_); }
  std::string closed() const { return "127.0.0.1:" + std::to_string(closed_port_); }
  std::string silent() const { return "127.0.0.1:" + std::to_string(silent_port_); }

 private:
  int closed_ = -1, silent_ = -1;
  int closed_port_ = 0, silent_port_ = 0;
};

TEST(CupsHost, SchedulerThatCannotBeReachedIsNamedWithTheCause) {
  using namespace std::chrono_literals;
  DeadSchedulers dead;
  // The parent directory does not exist, so connecting to this socket path fails with "No such
  // file or directory".
  const std::string missing = "/nonexistent-qp-folder/cups.sock";
  struct Case {
    std::string server;
    std::string text;  // the clear text every call gives
  };
  // The current host is saved and put back after the loop so later tests see the host they had
  // before.
  auto previous = platform::printer_host();
  for (const auto& c : std::vector<Case>{
           {missing, "The CUPS scheduler at " + missing + " cannot be reached: No such file or directory"},
           {dead.closed(),
            "The CUPS scheduler at " + dead.closed() + " cannot be reached: Connection refused"},
           {dead.silent(),
            "The CUPS scheduler at " + dead.silent() + " did not answer within 0.3 seconds"}}) {
    // The 300 ms timeout is what the silent case reports as "0.3 seconds".
    platform::set_printer_host(platform::make_cups_printer_host({c.server, 300ms}));
    // A success becomes "no error", so an unexpected success shows as a mismatch instead of
    // reading error() from a value.
    auto error_of = [](const auto& result) {
      return result ? std::string("no error") : std::string(result.error());
    };
    EXPECT_EQ(error_of(list_printers()), c.text);
    EXPECT_EQ(error_of(check_printer_availability("Kitchen")), c.text);
    EXPECT_EQ(error_of(check_printer_sharing("Kitchen")), c.text);
    // Raw printing wraps the same scheduler text in "Print failed: " and a trailing CRLF.
    EXPECT_EQ(error_of(print_raw_to_printer("Kitchen", {0x1B, 0x40})), "Print failed: " + c.text + "\r\n");
  }
  platform::set_printer_host(previous);
}

}  // namespace
}  // namespace qp
