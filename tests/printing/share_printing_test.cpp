/*
 * Tests how printing writes a job to a temporary file and has the host copy it to the printer's
 * local share with cmd's copy /b. print_text_via_share first wraps the text with build_text_frame,
 * while print_raw_to_printer sends its bytes as given. Both refuse unsafe printer names, write a
 * uniquely named file under TMPDIR, call the host's copy_to_share and remove the file once the
 * copy has run. A failed text copy is classified into a marked repair message, while a failed raw
 * copy keeps the raw error. The host records each copy together with the file bytes it saw.
 */
#include "printing/share_printing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "printing/log_buffer.hpp"
#include "support/fake_printer_host.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_lines.hpp"

namespace qp {
namespace {
using namespace std::string_literals;

using testing::FakePrinter;
using testing::ScopedFakeHost;

using testing::as_string;

class SharePrinting : public ::testing::Test {
 protected:
  // Each test gets its own temp folder, named by process id and test name, and TMPDIR points there
  // so the print functions' files can be inspected and checked for leftovers. The log buffer is
  // cleared so logged_messages sees only this test.
  void SetUp() override {
    log_buffer_testing::clear();
    tmp_ = std::filesystem::temp_directory_path() /
           ("qp-share-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  // TMPDIR is unset rather than restored, and the folder is removed with whatever the test left in
  // it.
  void TearDown() override {
    unsetenv("TMPDIR");
    std::filesystem::remove_all(tmp_);
  }
  bool temp_folder_empty() { return std::filesystem::is_empty(tmp_); }
  std::filesystem::path tmp_;
};

TEST_F(SharePrinting, TextFrameWrapsTheContentBytesUnchanged) {
  struct Case {
    std::string content;
    std::string expected;
  };
  // The s suffix keeps all eight bytes in the std::string; a plain literal would end at its first
  // zero byte. Empty content gives just head and tail, and UTF-8, CR LF and escape bytes in the
  // content pass through untouched.
  const std::string head = "\x1B\x40\x1B\x61\x00\x1B\x21\x00"s;
  const std::string tail = "\n\n\n\x1B\x69";
  for (const auto& c : std::vector<Case>{{"", head + tail},
                                         {"\xC3\x84", head + "\xC3\x84" + tail},
                                         {"a\r\n\x1B", head + "a\r\n\x1B" + tail}})
    EXPECT_EQ(as_string(build_text_frame(c.content)), c.expected);
}

// Hello is copied once from a print_*.bin file directly in TMPDIR. The interpreter gets the file
// and share as separate unquoted arguments, while command_line is the quoted form used for display
// and logging. The logged length 5 counts the text's bytes, not the framed file's, and the file is
// gone afterwards.
TEST_F(SharePrinting, TextPrintCopiesOneTempFileToTheShareAndRemovesIt) {
  ScopedFakeHost host({{"Kitchen 1"}});
  ASSERT_TRUE(print_text_via_share("Kitchen 1", "Hello").has_value());

  auto copies = host->copies();
  ASSERT_EQ(copies.size(), 1u);
  const auto& copy = copies[0].copy;
  EXPECT_EQ(copies[0].bytes, as_string(build_text_frame("Hello")));
  EXPECT_EQ(copy.share_path, "\\\\localhost\\Kitchen 1");
  EXPECT_EQ(copy.interpreter_args,
            (std::vector<std::string>{"/c", "copy", "/b", copy.file.string(), "\\\\localhost\\Kitchen 1"}));
  EXPECT_EQ(copy.command_line, "cmd /c copy /b \"" + copy.file.string() + "\" \"\\\\localhost\\Kitchen 1\"");
  EXPECT_EQ(copy.file.parent_path(), tmp_);
  const auto name = copy.file.filename().string();
  EXPECT_TRUE(name.starts_with("print_") && name.ends_with(".bin")) << name;
  EXPECT_TRUE(temp_folder_empty());
  EXPECT_EQ(testing::logged_messages(),
            (std::vector<std::string>{
                "Printing to printer: Kitchen 1", "Content length: 5",
                "Running command: copy /b \"" + copy.file.string() + "\" \"\\\\localhost\\Kitchen 1\"",
                "✅ Windows print completed successfully"}));
}

// The folder name holds a byte that is not UTF-8. The copy still uses the real path, but the
// command line and log show it with the replacement character, so the JSON dump of the logs, which
// throws on invalid UTF-8, still works.
TEST_F(SharePrinting, TemporaryFolderThatIsNotTextStillPrintsAndLogsText) {
  const auto odd = tmp_ / "caf\xFF";
  std::filesystem::create_directories(odd);
  setenv("TMPDIR", odd.c_str(), 1);
  ScopedFakeHost host({{"Kitchen 1"}});
  ASSERT_TRUE(print_text_via_share("Kitchen 1", "Hello").has_value());
  auto copies = host->copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].bytes, as_string(build_text_frame("Hello")));  // the real path was used
  EXPECT_EQ(copies[0].copy.file.parent_path(), odd);
  const std::string shown = (tmp_ / "caf\uFFFD").string() + "/" + copies[0].copy.file.filename().string();
  EXPECT_EQ(copies[0].copy.command_line, "cmd /c copy /b \"" + shown + "\" \"\\\\localhost\\Kitchen 1\"");
  const auto logged = testing::logged_messages();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[2], "Running command: copy /b \"" + shown + "\" \"\\\\localhost\\Kitchen 1\"");
  EXPECT_NO_THROW((void)get_latest_logs().dump());
}

// A failed copy (exit 1) is sorted by its standard error. A missing network name gives
// SHARING_ERROR and wins when access denied also appears. Access denied gives ACCESS_ERROR in
// capitalised or lower-case form, but not in all capitals. An invalid path gives PATH_ERROR.
// Anything else yields Print failed with stderr and stdout trimmed.
TEST_F(SharePrinting, FailedTextCopyIsClassifiedByItsStandardError) {
  struct Case {
    std::string standard_error;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"The network name cannot be found.\r\n",
       "SHARING_ERROR:PRINTER SHARING ERROR: The network name cannot be found."},
      {"Access is denied.\r\n", "ACCESS_ERROR:PRINTER ACCESS ERROR: Access is denied."},
      {"x access is denied", "ACCESS_ERROR:PRINTER ACCESS ERROR"},
      {"The specified path is invalid.", "PATH_ERROR:PRINTER PATH ERROR: The specified path is invalid."},
      {"Access is denied. network name cannot be found", "SHARING_ERROR:"},
      {"  Zugriff verweigert \r\n", "Print failed. Stderr: Zugriff verweigert, Stdout: 0 file(s) copied."},
      {"ACCESS IS DENIED", "Print failed. Stderr: ACCESS IS DENIED, Stdout:"},
  };
  ScopedFakeHost host;
  for (const auto& c : cases) {
    host->on_copy([&](const platform::ShareCopy&, const std::string&) {
      return platform::ProcessOutput{1, "        0 file(s) copied.\r\n", c.standard_error};
    });
    auto r = print_text_via_share("Kitchen 1", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.expected_prefix)) << r.error();
  }
  // The temp file is removed after failed copies too.
  EXPECT_TRUE(temp_folder_empty());
}

// The access text names the printer and its share path. The returned error is the marker plus that
// text, while the log gets the same text after ❌ and without the marker. The suggested share name
// in the path text is the printer name with its spaces removed, so POS 80 Printer gives
// POS80Printer. The sharing text holds 14 line breaks.
TEST_F(SharePrinting, RepairTextsNameThePrinterAndTheShare) {
  ScopedFakeHost host;
  host->on_copy([](const platform::ShareCopy&, const std::string&) {
    return platform::ProcessOutput{1, "", "Access is denied.\r\n"};
  });
  const std::string access =
      "PRINTER ACCESS ERROR: Access is denied.\n\n"
      "This means the printer 'Kitchen 1' is shared but you don't have permission to access it.\n\n"
      "TO FIX THIS:\n1. Open 'Control Panel' > 'Devices and Printers'\n"
      "2. Right-click on 'Kitchen 1' and select 'Printer properties'\n3. Go to 'Security' tab\n"
      "4. Make sure 'Everyone' has 'Print' permissions\n"
      "5. If not, click 'Edit' and add 'Everyone' with 'Print' permissions\n6. Click 'Apply' and 'OK'\n\n"
      "Current share path: \\\\localhost\\Kitchen 1";
  EXPECT_EQ(print_text_via_share("Kitchen 1", "x").error(), "ACCESS_ERROR:" + access);
  EXPECT_EQ(testing::logged_messages().back(), "❌ " + access);

  auto path = classify_copy_failure("POS 80 Printer", "path is invalid", "");
  EXPECT_EQ(path.marker, "PATH_ERROR:");
  EXPECT_NE(path.text.find("\n4. Change the share name to something simple like 'POS80Printer'\n"),
            std::string::npos);
  EXPECT_TRUE(path.text.ends_with(
      "\nCurrent share path: \\\\localhost\\POS 80 Printer\nRecommended share name: POS80Printer"));

  auto sharing = classify_copy_failure("Bar", "network name cannot be found", "");
  EXPECT_EQ(std::count(sharing.text.begin(), sharing.text.end(), '\n'), 14);
  EXPECT_TRUE(sharing.text.ends_with("Current share path: \\\\localhost\\Bar\nExpected share name: Bar"));
}

// Success rests on exit code 0 alone, so an access-denied message on stderr next to it is ignored.
TEST_F(SharePrinting, ExitCodeAloneDecidesSuccess) {
  ScopedFakeHost host;
  host->on_copy([](const platform::ShareCopy&, const std::string&) {
    return platform::ProcessOutput{0, "", "Access is denied.\r\n"};
  });
  EXPECT_TRUE(print_text_via_share("P", "x").has_value());
  EXPECT_TRUE(print_raw_to_printer("P", {1, 2}).has_value());
}

// Raw bytes, zero and 0xFF included, reach a thermal_print_ file unchanged, and only one line is
// logged. A raw failure is not classified: its error is Print failed: plus the untrimmed stderr,
// with CR LF kept.
TEST_F(SharePrinting, RawPrintSendsBytesAsTheyAreAndKeepsTheRawErrorText) {
  ScopedFakeHost host({{"POS80"}});
  const Bytes bytes = {0x1D, 0x56, 0x00, 0xFF, 0x00};
  ASSERT_TRUE(print_raw_to_printer("POS80", bytes).has_value());
  ASSERT_EQ(host->copies().size(), 1u);
  EXPECT_EQ(host->copies()[0].bytes, as_string(bytes));
  EXPECT_TRUE(host->copies()[0].copy.file.filename().string().starts_with("thermal_print_"));
  EXPECT_EQ(testing::logged_messages(), (std::vector<std::string>{"Printing raw data to printer: POS80"}));

  host->on_copy([](const platform::ShareCopy&, const std::string&) {
    return platform::ProcessOutput{1, "", "Access is denied.\r\n"};
  });
  EXPECT_EQ(print_raw_to_printer("POS80", bytes).error(), "Print failed: Access is denied.\r\n");
  EXPECT_TRUE(temp_folder_empty());
}

// Double quotes, %, control characters (tab, NUL and newline among them) and both path separators
// are refused before any temp file is written or copy made. The embedded NUL needs the length
// argument, since a plain literal would stop there.
TEST_F(SharePrinting, UnsafePrinterNamesAreRefusedBeforeAnythingIsWritten) {
  ScopedFakeHost host;
  for (std::string name : std::vector<std::string>{"a\"b", "100%", "a\x01", "tab\there", "..\\x", "a/b",
                                                   std::string("a\0b", 3), "line\n"}) {
    auto text = print_text_via_share(name, "x");
    auto raw = print_raw_to_printer(name, {1});
    ASSERT_FALSE(text.has_value()) << name;
    ASSERT_FALSE(raw.has_value()) << name;
    EXPECT_TRUE(text.error().starts_with("Invalid printer name")) << text.error();
  }
  EXPECT_TRUE(host->copies().empty());
  EXPECT_TRUE(temp_folder_empty());
  // Spaces, apostrophes and non-ASCII names are fine.
  for (std::string name : {"Kitchen 1", "Joe's", "Küche \xE2\x80\x99"})
    EXPECT_FALSE(refuse_printer_name(name)) << name;
}

// When the host cannot start the interpreter, the error carries its reason and the temp file stays
// behind, so the two calls leave two files. This test installs its own host, so it restores the
// previous one by hand before counting.
TEST_F(SharePrinting, InterpreterThatCannotStartLeavesTheTempFile) {
  struct NoInterpreter : testing::FakePrinterHost {
    std::expected<platform::CopyOutput, std::string> copy_to_share(const platform::ShareCopy&) override {
      return std::unexpected(std::string("No such file or directory"));
    }
  };
  auto previous = platform::printer_host();
  platform::set_printer_host(std::make_shared<NoInterpreter>());
  EXPECT_EQ(print_text_via_share("P", "x").error(),
            "Failed to execute copy command: No such file or directory");
  EXPECT_EQ(print_raw_to_printer("P", {1}).error(),
            "Failed to execute copy command: No such file or directory");
  platform::set_printer_host(previous);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_), {}), 2);
}

// A TMPDIR that does not exist makes writing the file fail with the system's error text before any
// copy is tried.
TEST_F(SharePrinting, UnwritableTempFolderIsReported) {
  ScopedFakeHost host({{"P"}});
  setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
  auto r = print_raw_to_printer("P", {1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to write temp file: No such file or directory");
  EXPECT_TRUE(host->copies().empty());
}

// Sixteen threads print at once, odd ones text and even ones raw, and each copy sleeps 20 ms so
// the copies overlap. Every job must get its own file name and its own contents (job i, or 100
// bytes of value i), and all files must be gone afterwards.
TEST_F(SharePrinting, PrintsStartedTogetherNeverShareATempFile) {
  ScopedFakeHost host({{"P"}});
  host->on_copy([](const platform::ShareCopy&, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // overlap the copies
    return platform::ProcessOutput{0, "", ""};
  });
  constexpr int kPrints = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kPrints; ++i)
    threads.emplace_back([i] {
      if (i % 2)
        ASSERT_TRUE(print_text_via_share("P", "job " + std::to_string(i)).has_value());
      else
        ASSERT_TRUE(print_raw_to_printer("P", Bytes(100, static_cast<std::uint8_t>(i))).has_value());
    });
  for (auto& t : threads) t.join();
  auto copies = host->copies();
  ASSERT_EQ(copies.size(), static_cast<size_t>(kPrints));
  std::set<std::string> files, contents;
  for (const auto& c : copies) {
    files.insert(c.copy.file.string());
    contents.insert(c.bytes);
  }
  EXPECT_EQ(files.size(), static_cast<size_t>(kPrints));
  EXPECT_EQ(contents.size(), static_cast<size_t>(kPrints));
  EXPECT_TRUE(temp_folder_empty());
}

}  // namespace
}  // namespace qp
