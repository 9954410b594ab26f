/*
 * Tests the image, cash-drawer, paper-cut, job-clearing and test-print commands against a fake
 * printer host, checking each JSON answer, the messages logged and the bytes that reached the
 * printer. Every test installs a ScopedFakeHost with named printers, where copies to "Closed" fail
 * with a network-name error, and reads back the copies and queries it recorded. Table-driven tests
 * call reset_records and build a fresh Channels before each case, so copy counts and log lists
 * cover that case alone. Expected print streams are rebuilt through the same decode and bitmap
 * functions the commands use.
 */
#include <gtest/gtest.h>

#include <span>
#include <stdexcept>

#include "jobs/command_result.hpp"
#include "jobs/drawer_commands.hpp"
#include "jobs/image_commands.hpp"
#include "jobs/test_print_commands.hpp"
#include "jobs_fixture.hpp"
#include "printing/escpos_commands.hpp"
#include "printing/image_decode.hpp"
#include "printing/image_printing.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_printer_host.hpp"
#include "support/log_lines.hpp"

namespace qp {
namespace {

using nlohmann::json;
using testing::Channels;
using testing::ScopedFakeHost;

// Turns Bytes into a std::string so expected streams compare directly with the bytes the fake host
// recorded.
std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A 16x3 checkerboard: 16 pixels of 3 bytes give a 48-byte row, already a multiple of 4, so the
// BMP has no row padding and is 54 + 144 = 198 bytes long.
const std::string kPicture = testing::make_bmp(16, 3, [](int x, int y) { return (x + y) % 2 == 0; });

// Builds the stream a picture should produce: decode as RGB, convert to a bitmap, then to ESC/POS
// bytes. EXPECT_TRUE is used because gtest's ASSERT macros only compile in functions returning
// void.
std::string bitmap_stream(const std::string& picture) {
  auto image = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()),
                            PixelLayout::rgb);
  EXPECT_TRUE(image) << image.error();
  return as_string(bitmap_to_escpos(image_to_bitmap(*image)));
}

// A host whose copies throw, as an unexpected internal failure inside a blocking task would.
void make_copies_throw(testing::FakePrinterHost& host) {
  // The return type is spelled out because a lambda whose body only throws would otherwise be
  // deduced as returning void, which does not match the callback the host expects.
  host.on_copy([](const platform::ShareCopy&,
                  const std::string&) -> std::expected<platform::ProcessOutput, std::string> {
    throw std::runtime_error("printer host crashed");
  });
}

// Keys come back in the object's iteration order; nlohmann::json objects keep keys sorted, so
// expected key lists are written alphabetically.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Three commands take the picture as base64 and the fourth fetches it from the fake backend by
// URL; each must answer with exactly a message and success, log a fixed first and last line, and
// send one copy.
TEST(ImageCommands, OutcomesOfTheFourCommands) {
  ScopedFakeHost host({{"Kitchen 1"}, {"Closed", false}});
  testing::FakeBackend backend;
  backend.serve_file("/logo.bmp", kPicture, "image/bmp");
  const std::string picture64 = testing::base64_encode(kPicture);
  const std::string url = backend.url() + "/logo.bmp";

  struct Case {
    std::string name;
    std::function<json()> run;
    json answer;
    std::string first_log, last_log;
  };
  std::vector<Case> cases = {
      {"base64", [&] { return print_image_to_thermal_printer("Kitchen 1", picture64); },
       command_success("Image printed successfully to Kitchen 1"),
       "Printing base64 image to thermal printer: Kitchen 1",
       "✅ Base64 image printed successfully to thermal printer: Kitchen 1"},
      {"any format as pngBase64", [&] { return print_image_to_thermal("Kitchen 1", picture64); },
       command_success("Image printed successfully"), "Printing image to thermal printer: Kitchen 1",
       "✅ Image printed successfully"},
      {"80 mm", [&] { return print_image_to_80mm_fast_printer("Kitchen 1", picture64); },
       command_success("Image printed successfully to 80mm fast printer Kitchen 1"),
       "Printing base64 image to 80mm fast printer: Kitchen 1",
       "✅ Base64 image printed successfully to 80mm fast printer: Kitchen 1"},
      {"url", [&] { return print_image_from_url("Kitchen 1", url); },
       command_success("Image from URL printed successfully to Kitchen 1"),
       "Printing image from URL to thermal printer: Kitchen 1",
       "✅ Image from URL printed successfully to thermal printer: Kitchen 1"},
  };
  // Constructing Channels inside the loop clears the log buffer, so front() is this command's
  // opening message rather than a previous case's.
  for (const auto& c : cases) {
    host->reset_records();
    Channels channels;
    const json answer = c.run();
    channels.stop();
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"message", "success"})) << c.name;
    ASSERT_FALSE(channels.logs().empty());
    EXPECT_EQ(channels.logs().front(), c.first_log) << c.name;
    EXPECT_EQ(channels.logs().back(), c.last_log) << c.name;
    EXPECT_EQ(host->copies().size(), 1u) << c.name;
  }
  // Separately checks that the base64 command prints exactly the decoded picture's bitmap stream,
  // not just some single copy.
  host->reset_records();
  print_image_to_thermal_printer("Kitchen 1", picture64);
  ASSERT_EQ(host->copies().size(), 1u);
  EXPECT_EQ(host->copies()[0].bytes, bitmap_stream(kPicture));
}

// Routine failures keep the error text from the layer that produced it, while an exception inside
// the blocking task becomes an error naming the task.
TEST(ImageCommands, RoutineErrorsAreAnsweredUnchangedAndTaskFailuresNamed) {
  ScopedFakeHost host({{"Kitchen 1"}, {"Closed", false}});
  testing::FakeBackend backend;
  backend.serve_file("/logo.bmp", kPicture, "image/bmp");
  const std::string picture64 = testing::base64_encode(kPicture);

  Channels channels;
  // The space and "!" are outside the base64 alphabet, so decoding fails before any copy is
  // attempted.
  const json bad = print_image_to_thermal_printer("Kitchen 1", "not base64!");
  const json closed = print_image_from_url("Closed", backend.url() + "/logo.bmp");
  channels.stop();
  ASSERT_EQ(bad["success"], false);
  const std::string bad_error = bad["error"];
  EXPECT_TRUE(bad_error.starts_with("Failed to decode base64 image: ")) << bad_error;
  EXPECT_TRUE(channels.logged("❌ Failed to print base64 image to thermal printer: " + bad_error));
  const std::string closed_error = closed["error"];
  // The URL command wraps the copy error as "Failed to print image from URL: " around the host's
  // "Print failed: ..." text, and the log line repeats the whole answer.
  EXPECT_TRUE(closed_error.starts_with("Failed to print image from URL: Print failed: ")) << closed_error;
  EXPECT_EQ(channels.logs().back(), "❌ Failed to print image from URL to thermal printer: " + closed_error);
  EXPECT_EQ(keys_of(closed), (std::vector<std::string>{"error", "success"}));

  // From here every copy throws; the answer still comes back as JSON, and with_task_numbers_hidden
  // masks the task number so the expectation does not depend on how many tasks ran before.
  make_copies_throw(*host);
  Channels crashed;
  const json failed = print_image_to_80mm_fast_printer("Kitchen 1", picture64);
  crashed.stop();
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(testing::with_task_numbers_hidden(failed["error"]),
            "Image processing task failed: task N failed: printer host crashed");
  EXPECT_EQ(testing::with_task_numbers_hidden(crashed.logs().back()),
            "❌ Base64 image processing task failed: task N failed: printer host crashed");
}

// The drawer pulse is ESC p followed by a pin selector and two timing bytes: pin 1 (true) sends
// 0x01 and pin 2 (false) sends 0x00. The cut sends GS V 0. Clearing jobs for an unknown printer
// still succeeds and sends nothing.
TEST(DrawerCommands, PulseCutAndClear) {
  ScopedFakeHost host({{"Front Till"}, {"Closed", false}});
  struct Case {
    std::string name;
    std::function<json()> run;
    std::string bytes;  // what reached the printer
    json answer;
    std::vector<std::string> logs;
  };
  std::vector<Case> cases = {
      {"drawer pin 1",
       [] { return open_drawer("Front Till", true); },
       std::string("\x1B\x70\x01\x19\xFA", 5),
       command_success("Cash drawer opened successfully on printer Front Till"),
       {"Opening cash drawer on printer: Front Till (pin: 1)",
        "Opening cash drawer on printer: Front Till (pin: 1)", "Printing raw data to printer: Front Till",
        "✅ Cash drawer opened successfully on printer: Front Till"}},
      {"drawer pin 2",
       [] { return open_drawer("Front Till", false); },
       std::string("\x1B\x70\x00\x19\xFA", 5),
       command_success("Cash drawer opened successfully on printer Front Till"),
       {"Opening cash drawer on printer: Front Till (pin: 2)",
        "Opening cash drawer on printer: Front Till (pin: 2)", "Printing raw data to printer: Front Till",
        "✅ Cash drawer opened successfully on printer: Front Till"}},
      {"cut",
       [] { return cut_paper("Front Till", true); },
       std::string("\x1D\x56\x00", 3),
       command_success("Paper cut successfully on printer Front Till"),
       {"Cutting paper on printer: Front Till (pin: 1)", "Cutting paper on printer: Front Till (pin: 1)",
        "Printing raw data to printer: Front Till", "✅ Paper cut successfully on printer: Front Till"}},
      {"clear",
       [] { return clear_printer_jobs("No Such Printer"); },
       "",
       command_success("Successfully cleared print jobs for printer No Such Printer"),
       {"🧹 Clearing print jobs for printer: No Such Printer",
        "🧹 Clearing stuck print jobs for printer: No Such Printer"}},
  };
  for (const auto& c : cases) {
    host->reset_records();
    Channels channels;
    EXPECT_EQ(c.run(), c.answer) << c.name;
    channels.stop();
    EXPECT_EQ(channels.logs(), c.logs) << c.name;
    // An empty expected stream means the command must not reach the printer at all.
    if (c.bytes.empty()) {
      EXPECT_TRUE(host->copies().empty()) << c.name;
    } else {
      ASSERT_EQ(host->copies().size(), 1u) << c.name;
      EXPECT_EQ(host->copies()[0].bytes, c.bytes) << c.name;
    }
  }
}

// Drawer and cut failures are returned as error answers, never thrown, in both the routine and the
// crashing case.
TEST(DrawerCommands, FailuresAreAnsweredNotRejected) {
  ScopedFakeHost host({{"Front Till"}, {"Closed", false}});
  Channels channels;
  const json refused = open_drawer("Closed", true);
  channels.stop();
  const std::string error = refused["error"];
  // The host's output reaches the answer verbatim, trailing CRLF included.
  EXPECT_EQ(error, "Print failed: The network name cannot be found.\r\n");
  EXPECT_EQ(channels.logs().back(), "❌ Failed to open cash drawer on printer: " + error);

  make_copies_throw(*host);
  // The cut is asked with false here and still fails inside its task, with its own task name in
  // the error.
  const json drawer = open_drawer("Front Till", true), cut = cut_paper("Front Till", false);
  EXPECT_EQ(drawer["success"], false);
  EXPECT_EQ(testing::with_task_numbers_hidden(drawer["error"]),
            "Cash drawer task failed: task N failed: printer host crashed");
  EXPECT_EQ(cut["success"], false);
  EXPECT_EQ(testing::with_task_numbers_hidden(cut["error"]),
            "Paper cut task failed: task N failed: printer host crashed");
}

TEST(TestPrint, PageIsStampedInUtc) {
  // 2026-03-01 12:05:09 UTC, whatever the local zone says.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1772366709));
  const std::string page = test_page_text(when);
  EXPECT_EQ(page, "=== TEST PRINT ===\nPOS80 Thermal Printer\n2026-03-01 12:05:09\n==================");
  // 18 + 21 + 19 + 18 characters on four lines plus three newlines make 79; there is no trailing
  // newline.
  EXPECT_EQ(page.size(), 79u);
}

TEST(TestPrint, PrintsTheTestPageOrAnswersTheRouteError) {
  ScopedFakeHost host({{"Bar"}, {"Closed", false}});
  Channels channels;
  const json ok = test_print("Bar");
  const json closed = test_print("Closed");
  channels.stop();
  EXPECT_EQ(ok, command_success("Test print completed successfully"));
  // Both calls reach the host, including the one to "Closed", so two copies are recorded; the
  // first is the Bar page.
  ASSERT_EQ(host->copies().size(), 2u);
  const std::string sent = host->copies()[0].bytes;
  EXPECT_NE(sent.find("=== TEST PRINT ===\nPOS80 Thermal Printer\n"), std::string::npos);
  EXPECT_TRUE(channels.logged("Running test print on printer: Bar"));
  EXPECT_TRUE(channels.logged("✅ Test print completed successfully"));
  const std::string error = closed["error"];
  // The test print reports routing failures with a SHARING_ERROR prefix, unlike the drawer's
  // "Print failed:" text.
  EXPECT_TRUE(error.starts_with("SHARING_ERROR:PRINTER SHARING ERROR: The network name cannot be found."))
      << error;
  EXPECT_EQ(channels.logs().back(), "❌ Test print failed: " + error);
}

// Each job, whatever its JSON kind (object, string, number), becomes a numbered "Test job N
// content" text section carrying the job itself, and the whole batch goes out as one copy.
TEST(TestPrint, BatchedPrintAsksFirstThenPrintsOneSectionPerJob) {
  ScopedFakeHost host({{"Bar"}});
  const json jobs = json::parse(R"([{"id": 7}, "plain", 3])");
  auto answer = test_batched_print("Bar", jobs);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json({{"jobs_processed", 3},
                           {"message", "Batched print test completed on printer Bar"},
                           {"success", true}}));
  const std::vector<TestJob> sections = {{"Test job 1 content", jobs[0], "text"},
                                         {"Test job 2 content", jobs[1], "text"},
                                         {"Test job 3 content", jobs[2], "text"}};
  ASSERT_EQ(host->copies().size(), 1u);
  EXPECT_EQ(host->copies()[0].bytes, as_string(build_batch_test_stream(sections)));

  host->reset_records();
  auto empty = test_batched_print("Bar", json::array());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["jobs_processed"], 0);
  ASSERT_EQ(host->copies().size(), 1u);
  EXPECT_EQ(host->copies()[0].bytes, as_string(build_batch_test_stream({})));
  // One query before the copy, even for an empty batch: the printer is looked up first.
  EXPECT_EQ(host->queries().size(), 1u);

  host->reset_records();
  Channels channels;
  // An unavailable printer fails the expected with a plain message, sends nothing and logs only
  // the opening line.
  auto missing = test_batched_print("Nowhere", jobs);
  channels.stop();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Printer 'Nowhere' is not available");
  EXPECT_TRUE(host->copies().empty());
  EXPECT_EQ(channels.logs(), (std::vector<std::string>{"🧪 Testing batched print on printer: Nowhere"}));

  // When the lookup itself fails, that error is returned unchanged instead of being reported as an
  // unavailable printer.
  host->on_query([](const platform::PrinterQuery&) -> std::expected<platform::ProcessOutput, std::string> {
    return std::unexpected(std::string("Failed to execute PowerShell: missing"));
  });
  auto unknown = test_batched_print("Bar", jobs);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Failed to execute PowerShell: missing");
}

}  // namespace
}  // namespace qp
