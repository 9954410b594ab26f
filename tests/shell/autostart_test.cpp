/*
 * Tests the start-at-login service that keeps a desktop autostart entry. desktop_exec_value quotes
 * the program and its arguments for the Exec line, and autostart_entry_text builds the whole entry
 * from that. The service from register_autostart_service writes, reads and deletes the entry in an
 * autostart folder it finds from the environment on each call. The fixture gives every test a
 * fresh home and config folder and restores both variables afterwards. Command tests run through a
 * recording app that captures the answer, the printed lines and the log.
 */
#include "shell/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "recording_app.hpp"
#include "recording_responder.hpp"
#include "stdout_capture.hpp"
#include "support/log_lines.hpp"

namespace qp::shell {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A file that cannot be opened reads as an empty string, which the polling loop further down
// relies on while the record is not yet written.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A temporary home and config folder, restored afterwards.
class AutostartTest : public qp::testing::LogClearingTest {
 protected:
  // mkdtemp fills in the XXXXXX template with a unique folder. XDG_CONFIG_HOME and HOME are saved
  // before being pointed inside it, so the entry lands under root_/config/autostart.
  void SetUp() override {
    LogClearingTest::SetUp();
    char folder_template[] = "/tmp/qp-autostart-XXXXXX";
    root_ = ::mkdtemp(folder_template);
    save("XDG_CONFIG_HOME");
    save("HOME");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  // Each saved variable gets its old value back, or is unset if it had none, before the folder is
  // removed.
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    fs::remove_all(root_);
    LogClearingTest::TearDown();
  }
  void save(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  fs::path entry() const { return root_ / "config" / "autostart" / "com.quorlemint.printer.desktop"; }
  // Registers a service with --hidden and the given program, and fails the test if registration is
  // refused.
  std::shared_ptr<AutostartService> service(
      const std::string& program = "/opt/quorlemint/quorlemint-printer") {
    auto registered = register_autostart_service(app_.context(), {"--hidden"}, program);
    EXPECT_TRUE(registered.has_value()) << registered.error();
    return *registered;
  }
  // Replaces the enabled=true line that enable writes, so enable must have run just before. 31 is
  // that line's length including its newline, so the given text takes its place whole.
  void set_switch(const std::string& line) {
    std::string text = read_all(entry());
    text.replace(text.find("X-GNOME-Autostart-enabled=true\n"), 31, line);
    std::ofstream(entry()) << text;
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  qp::testing::RecordingApp app_;
};

// A word is written bare unless it holds a space or a character such as ' ; | & $, in which case
// it goes in double quotes; % is always doubled. Inside quotes, a double quote, $, backtick or
// backslash gets a backslash, and the entry's string escaping then doubles every backslash. So a
// bare $ ends up written as two backslashes and $. Tab and newline become backslash-t and
// backslash-n. Other control characters are refused by hex code, and bytes that are not UTF-8 are
// refused too, in the program path or an argument.
TEST(AutostartEntry, ExecQuotesArgumentsByTheDesktopEntryRules) {
  struct Case {
    std::string program;
    std::expected<std::string, std::string> exec;
  };
  auto refused = [](const char* code) {
    return std::unexpected("the program path holds the control character " + std::string(code) +
                           ", which an autostart entry cannot hold");
  };
  const auto not_utf8 = std::unexpected(
      std::string("the program path holds bytes that are not UTF-8, which an autostart entry cannot hold"));
  const std::vector<Case> cases = {
      {"/usr/bin/quorlemint-printer", "/usr/bin/quorlemint-printer --hidden"},
      {"/opt/My Apps/printer", "\"/opt/My Apps/printer\" --hidden"},
      {"/opt/100%/printer", "/opt/100%%/printer --hidden"},
      {"/opt/a b%/p", "\"/opt/a b%%/p\" --hidden"},
      {"/opt/a\"b/p", "\"/opt/a\\\\\"b/p\" --hidden"},
      {"/opt/$x`y\\z", "\"/opt/\\\\$x\\\\`y\\\\\\\\z\" --hidden"},
      {"/opt/it's", "\"/opt/it's\" --hidden"},
      {"/opt/a;b|c&d", "\"/opt/a;b|c&d\" --hidden"},
      {"/opt/tab\there", "\"/opt/tab\\there\" --hidden"},
      {"/opt/line\nbreak", "\"/opt/line\\nbreak\" --hidden"},
      // The format has no written form for any other control character.
      {"/opt/bell\a/p", refused("0x07")},
      {"/opt/\x1B[31m/p", refused("0x1B")},
      {"/opt/del\x7F", refused("0x7F")},
      {std::string("/opt/nul\0p", 10), refused("0x00")},
      {"/opt/caf\xC3\xA9/\xE5\x8D\xB0", "/opt/caf\xC3\xA9/\xE5\x8D\xB0 --hidden"},
      // Nor for bytes that are not UTF-8: stray, overlong, a surrogate, cut short.
      {"/opt/latin1-caf\xE9/p", not_utf8},
      {"/opt/\xC0\xAF/p", not_utf8},
      {"/opt/\xED\xA0\x80/p", not_utf8},
      {"/opt/cut\xE2\x82", not_utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(desktop_exec_value({c.program, "--hidden"}), c.exec);
  }
  EXPECT_EQ(desktop_exec_value({"/opt/p", "--name=\xFF"}),
            std::unexpected(std::string(
                "a launch argument holds bytes that are not UTF-8, which an autostart entry cannot hold")));
}

// The keys come in a fixed order, ending with Terminal=false and the enabled switch. The
// application name is refused for control characters the same way.
TEST(AutostartEntry, EntryTextNamesTheProductAndStartsHidden) {
  AutostartEntry entry{
      "Quorlemint Printer", "com.quorlemint.printer", "/opt/q/quorlemint-printer", {"--hidden"}};
  EXPECT_EQ(autostart_entry_text(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorlemint Printer\n"
            "Exec=/opt/q/quorlemint-printer --hidden\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  entry.app_name = "Quorlemint\x01Printer";
  EXPECT_EQ(
      autostart_entry_text(entry),
      std::unexpected(std::string(
          "the application name holds the control character 0x01, which an autostart entry cannot hold")));
}

// When the program path holds %, Exec starts /bin/sh -c with a script that execs $0 with the
// remaining arguments, and the program path becomes $0. The script's quotes and $ carry the same
// two layers of escaping as any quoted word. A % in an argument alone is only doubled, and a bad
// path is still reported as the program path.
TEST(AutostartEntry, AProgramPathWithPercentIsStartedThroughTheShell) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string exec;
  };
  const std::string runner = R"(/bin/sh -c "exec \\"\\$0\\" \\"\\$@\\"" )";
  const std::vector<Case> cases = {
      {"/opt/100%/printer", {"--hidden"}, runner + "/opt/100%%/printer --hidden"},
      {"/opt/100% sure/printer", {"--hidden"}, runner + "\"/opt/100%% sure/printer\" --hidden"},
      {"/opt/%s/printer", {"--hidden", "50%"}, runner + "/opt/%%s/printer --hidden 50%%"},
      // Only the program word needs it: `%` in an argument is written as usual.
      {"/opt/q/printer", {"--hidden", "50%"}, "/opt/q/printer --hidden 50%%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto text = autostart_entry_text({"Quorlemint Printer", "com.quorlemint.printer", c.program, c.args});
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_NE(text->find("\nExec=" + c.exec + "\n"), std::string::npos) << *text;
  }
  EXPECT_EQ(
      autostart_entry_text({"Quorlemint Printer", "com.quorlemint.printer", "/opt/100%\xFF/p", {"--hidden"}}),
      std::unexpected(std::string(
          "the program path holds bytes that are not UTF-8, which an autostart entry cannot hold")))
      << "refused under the program's own name, not as the shell's argument";
}

// With no folder yet the entry counts as off. enable writes the exact entry text with mode 0644
// and may be repeated. Each switch line then replaces the enabled line in a freshly written entry.
// A false or 0 value, with spaces around = allowed, or Hidden set to true or 1 in the entry's own
// group switches it off. An unknown value, a missing key, or a key under another group leaves it
// on.
TEST_F(AutostartTest, EnableSwitchOffAndDisableFollowTheEntry) {
  auto autostart = service();
  EXPECT_EQ(autostart->is_enabled(), false) << "no folder yet";
  ASSERT_TRUE(autostart->enable().has_value());
  ASSERT_TRUE(autostart->enable().has_value()) << "enabling twice rewrites the entry";
  EXPECT_EQ(read_all(entry()), autostart_entry_text({"Quorlemint Printer",
                                                     "com.quorlemint.printer",
                                                     "/opt/quorlemint/quorlemint-printer",
                                                     {"--hidden"}}));
  struct stat info;
  ASSERT_EQ(::stat(entry().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(autostart->is_enabled(), true);

  // The desktop's start-up settings switch the entry off; anything unreadable leaves it on.
  struct Switch {
    std::string line;
    bool enabled;
  };
  const std::vector<Switch> switches = {
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"X-GNOME-Autostart-enabled = 0\n", false},
      {"X-GNOME-Autostart-enabled=true\n", true},
      {"X-GNOME-Autostart-enabled=maybe\n", true},
      {"", true},
      {"[Other]\nX-GNOME-Autostart-enabled=false\n", true},
      // XFCE's and LXQt's settings switch an entry off this way.
      {"X-GNOME-Autostart-enabled=true\nHidden=true\n", false},
      {"Hidden = 1\n", false},
      {"Hidden=false\n", true},
      {"[Other]\nHidden=true\n", true},
  };
  for (const auto& s : switches) {
    SCOPED_TRACE(s.line);
    ASSERT_TRUE(autostart->enable().has_value());
    set_switch(s.line);
    EXPECT_EQ(autostart->is_enabled(), s.enabled);
  }
  ASSERT_TRUE(autostart->enable().has_value());
  set_switch("X-GNOME-Autostart-enabled=false\n");
  ASSERT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->enable().has_value());
  EXPECT_EQ(autostart->is_enabled(), true) << "enabling switches it back on";
  set_switch("X-GNOME-Autostart-enabled=true\nHidden=true\n");
  ASSERT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->enable().has_value());
  EXPECT_EQ(read_all(entry()).find("Hidden"), std::string::npos);
  EXPECT_EQ(autostart->is_enabled(), true) << "enabling drops the desktop's switch-off key";

  // Disabling deletes the entry; a second disable fails with the system's message followed by the
  // path in brackets.
  ASSERT_TRUE(autostart->disable().has_value());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(autostart->is_enabled(), false);
  auto again = autostart->disable();
  ASSERT_FALSE(again.has_value()) << "disabling with no entry is an error";
  EXPECT_EQ(again.error(), "No such file or directory (" + entry().string() + ")");
}

// An absolute XDG_CONFIG_HOME is used as given, while an unset, empty or relative one falls back
// to HOME/.config. Each round disables again so the next one starts clean.
TEST_F(AutostartTest, TheEntryFolderFollowsTheEnvironmentOnEveryCall) {
  auto autostart = service();
  struct Case {
    std::optional<std::string> xdg_config_home;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {(root_ / "elsewhere").string(), root_ / "elsewhere" / "autostart"},
      {std::nullopt, root_ / "home" / ".config" / "autostart"},
      {"", root_ / "home" / ".config" / "autostart"},
      {"relative/config", root_ / "home" / ".config" / "autostart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    c.xdg_config_home ? ::setenv("XDG_CONFIG_HOME", c.xdg_config_home->c_str(), 1)
                      : ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(autostart->enable().has_value());
    EXPECT_TRUE(fs::exists(c.folder / "com.quorlemint.printer.desktop"));
    EXPECT_EQ(autostart->is_enabled(), true);
    ASSERT_TRUE(autostart->disable().has_value());
  }
}

// A plain file where the autostart folder should be makes all three calls fail, with the system's
// message and the folder path in brackets.
TEST_F(AutostartTest, AFolderThatCannotBeOpenedIsAnError) {
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "autostart") << "not a folder";
  auto autostart = service();
  std::string expected = "Not a directory (" + (root_ / "config" / "autostart").string() + ")";
  auto enabled = autostart->is_enabled();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error(), expected);
  EXPECT_FALSE(autostart->enable().has_value());
  EXPECT_FALSE(autostart->disable().has_value());
}

// A symlink already at the entry path is replaced by a regular file. The file it pointed to keeps
// its contents, and the folder holds only the entry afterwards.
TEST_F(AutostartTest, ASymlinkAtTheEntryIsReplacedNotFollowed) {
  fs::create_directories(entry().parent_path());
  fs::path outside = root_ / "outside.txt";
  std::ofstream(outside) << "keep me";
  fs::create_symlink(outside, entry());
  ASSERT_TRUE(service()->enable().has_value());
  EXPECT_FALSE(fs::is_symlink(entry()));
  EXPECT_EQ(read_all(outside), "keep me");
  Lines leftovers;
  for (const auto& file : fs::directory_iterator(entry().parent_path()))
    leftovers.push_back(file.path().filename().string());
  EXPECT_EQ(leftovers, Lines{"com.quorlemint.printer.desktop"}) << "no temporary file is left";
}

// A program path with an escape byte, or with a byte that is not UTF-8, makes enable_autostart
// reject with its Failed to enable text, printed and logged once. Not even the config folder is
// created, so the status still answers enabled false.
TEST_F(AutostartTest, AProgramPathNoEntryCanHoldIsRefusedAndNothingIsWritten) {
  struct Case {
    std::string program;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/opt/quorlemint\x1B/quorlemint-printer",
       "Failed to enable autostart: the program path holds the control character 0x1B, which an "
       "autostart entry cannot hold"},
      // An entry is UTF-8 text; the desktop reads no Exec from one that is not.
      {"/opt/quorlemint\xFF/quorlemint-printer",
       "Failed to enable autostart: the program path holds bytes that are not UTF-8, which an "
       "autostart entry cannot hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    log_buffer_testing::clear();
    app_.set_autostart(service(c.program));
    qp::testing::StdoutCapture out;
    auto answer = qp::testing::call_command(app_, "enable_autostart");
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.text, c.text);
    EXPECT_EQ(out.lines(), Lines{c.text});
    EXPECT_EQ(qp::testing::logged_messages(), Lines{c.text});
    EXPECT_FALSE(fs::exists(root_ / "config")) << "neither the folder nor the entry is written";
    qp::testing::StdoutCapture status_out;
    auto status = qp::testing::call_command(app_, "is_autostart_enabled");
    EXPECT_EQ(status.text, R"({"enabled":false,"success":true})");
  }
}

// Without an explicit program the service uses the running executable as /proc/self/exe names it.
// An empty identifier, .., one with a slash, or a relative program path makes registration fail.
TEST_F(AutostartTest, RegistrationUsesTheRunningProgramAndRefusesUnsafeSettings) {
  auto running = register_autostart_service(app_.context(), {"--hidden"});
  ASSERT_TRUE(running.has_value());
  ASSERT_TRUE((*running)->enable().has_value());
  std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(read_all(entry()).find("Exec=" + desktop_exec_value({self, "--hidden"}).value() + "\n"),
            std::string::npos);

  struct Case {
    std::string identifier;
    std::string program;
  };
  for (const auto& c :
       std::vector<Case>{{"", "/opt/p"}, {"..", "/opt/p"}, {"a/b", "/opt/p"}, {"id", "bin/p"}}) {
    SCOPED_TRACE(c.identifier + " " + c.program);
    web::AppContext context = app_.context();
    context.identifier = c.identifier;
    EXPECT_FALSE(register_autostart_service(context, {"--hidden"}, c.program).has_value());
  }
}

// Each program is a shell script that writes its $0 and arguments to started.txt, one per line.
// After enable, gio launch starts the entry the way the desktop would. The loop then polls up to
// 500 times at 10 ms for the record. The record must hold exactly the program path and --hidden,
// so the quoting survives the launcher. The second path holds %, so it also passes through the
// /bin/sh runner.
TEST_F(AutostartTest, TheDesktopStartsTheEntryWithItsProgramAndHidden) {
  // Programs whose paths need every kind of quoting record how they were started.
  const std::vector<fs::path> programs = {
      root_ / "dir with space" / "run $me \"q\" `b` \\x.sh",
      root_ / "100% sure dir" / "run %s $me \"q\" `b` \\x %%.sh",
  };
  for (const auto& program : programs) {
    SCOPED_TRACE(program);
    fs::path record = root_ / "started.txt";
    fs::remove(record);
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << record.string() << "'\n";
    // owner_all lets the owner execute the script.
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_TRUE(service(program.string())->enable().has_value());
    auto launched = platform::run_process("gio", {"launch", entry().string()});
    ASSERT_TRUE(launched.has_value()) << launched.error();
    ASSERT_EQ(launched->exit_code, 0) << launched->standard_error;
    for (int i = 0; i < 500 && read_all(record).find("--hidden\n") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_all(record), program.string() + "\n--hidden\n");
  }
}

// The steps share one service and run in order, so each one depends on the state the previous ones
// left behind: a failing disable first, then two enables, then a disable. A status check prints
// its result but logs nothing, while the other commands print and log the same line. A failure
// rejects the command with its text as the answer.
TEST_F(AutostartTest, CommandsPrintLogAndAnswer) {
  app_.set_autostart(service());
  struct Step {
    std::string command;
    bool resolved;
    std::string answer;
    Lines printed;
    Lines logged;
  };
  const std::string missing =
      "Failed to disable autostart: No such file or directory (" + entry().string() + ")";
  const std::vector<Step> steps = {
      {"is_autostart_enabled", true, R"({"enabled":false,"success":true})", {"Autostart enabled: false"}, {}},
      {"disable_autostart", false, missing, {missing}, {missing}},
      {"enable_autostart",
       true,
       R"({"message":"Autostart enabled successfully","success":true})",
       {"Autostart enabled successfully"},
       {"Autostart enabled successfully"}},
      {"enable_autostart",
       true,
       R"({"message":"Autostart enabled successfully","success":true})",
       {"Autostart enabled successfully"},
       {"Autostart enabled successfully"}},
      {"is_autostart_enabled", true, R"({"enabled":true,"success":true})", {"Autostart enabled: true"}, {}},
      {"disable_autostart",
       true,
       R"({"message":"Autostart disabled successfully","success":true})",
       {"Autostart disabled successfully"},
       {"Autostart disabled successfully"}},
      {"is_autostart_enabled", true, R"({"enabled":false,"success":true})", {"Autostart enabled: false"}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    log_buffer_testing::clear();
    qp::testing::StdoutCapture out;
    auto answer = qp::testing::call_command(app_, s.command);
    EXPECT_EQ(answer.resolved, s.resolved);
    EXPECT_EQ(answer.text, s.answer);
    EXPECT_EQ(out.lines(), s.printed);
    EXPECT_EQ(qp::testing::logged_messages(), s.logged);
  }
}

// No service is set on the app, so each command fails with the same reason; only the status
// check's failure goes unlogged.
TEST_F(AutostartTest, CommandsWithoutARegisteredServiceFail) {
  const std::string reason = "the start-at-login service is not registered";
  struct Case {
    std::string command;
    std::string text;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"enable_autostart", "Failed to enable autostart: " + reason, true},
      {"disable_autostart", "Failed to disable autostart: " + reason, true},
      {"is_autostart_enabled", "Failed to check autostart status: " + reason, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    log_buffer_testing::clear();
    qp::testing::StdoutCapture out;
    auto answer = qp::testing::call_command(app_, c.command);
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.text, c.text);
    EXPECT_EQ(out.lines(), Lines{c.text});
    EXPECT_EQ(qp::testing::logged_messages(), c.logged ? Lines{c.text} : Lines{});
  }
}

}  // namespace
}  // namespace qp::shell
