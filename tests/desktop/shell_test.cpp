// The real shell under a display and a session bus: the fixture binary serves a test page that
// drives the bridge and reports back on standard output.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "support/read_file.hpp"
#include "platform/process.hpp"
#include "shell/startup.hpp"

// Passed to posix_spawnp so background children inherit this process's display and bus variables.
extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Both variables are needed: the fixture opens an X window and talks to the session bus.
bool has_desktop() { return std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

// Expands to a bare if statement, so it must stand as its own statement in a test body; GTEST_SKIP
// then returns from the test.
#define REQUIRE_DESKTOP()                                         \
  if (!has_desktop())                                             \
  GTEST_SKIP() << "needs a display and a session bus: run under " \
                  "dbus-run-session -- xvfb-run -a"

// What one run left behind. exit_code stays -1 when the process could not be run. report holds the
// last REPORT line parsed, or null if there was none. opened holds each OPENER line in order.
struct ProgramRun {
  int exit_code = -1;
  std::string out, err;
  json report;
  std::vector<std::string> opened;
};

// Runs the program under timeout: TERM after 90 s, KILL 5 s later, so a hung window cannot stall
// the suite. For example, program P with args a b runs "timeout --kill-after=5 90 P a b".
ProgramRun run_program(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), {"--kill-after=5", "90", program});
  auto result = qp::platform::run_process("timeout", args);
  ProgramRun run;
  if (!result) {
    run.err = result.error();
    return run;
  }
  run.exit_code = result->exit_code;
  run.out = result->standard_output;
  run.err = result->standard_error;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // substr(7) drops the seven-character prefix. A later REPORT line replaces an earlier one, and
    // a line that is not JSON throws from json::parse.
    if (line.starts_with("REPORT ")) run.report = json::parse(line.substr(7));
    if (line.starts_with("OPENER ")) run.opened.push_back(line.substr(7));
  }
  return run;
}

ProgramRun run_fixture(std::vector<std::string> args) {
  return run_program(QP_SHELL_FIXTURE, std::move(args));
}

// A background process ended by its pid when the test is done.
class Background {
 public:
  // argv is held by value while the spawn uses pointers into its strings. The first element is
  // looked up on PATH. A failed spawn leaves pid -1, which the destructor skips.
  explicit Background(std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (posix_spawnp(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) pid_ = -1;
  }
  // Sends TERM and reaps the child so no zombie outlives the test; a child that ignores TERM makes
  // waitpid block here.
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Polls done every 50 ms until the limit passes, then asks once more, so a condition that turned
// true during the last sleep still counts. It runs no main loop while waiting.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

using qp::testing::read_file;

// Each test gets its own fresh folder under the system temp directory; mkdtemp fills the XXXXXX in
// place.
std::filesystem::path temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qp-shell-test-XXXXXX").string();
  return mkdtemp(pattern.data());
}

TEST(ShellBridge, EveryCallIsAnsweredAndEventsAndNotificationsArrive) {
  REQUIRE_DESKTOP();
  // A notification server on the session bus, and a monitor that records what reaches it.
  auto dir = temp_dir();
  std::string monitor_log = (dir / "monitor.txt").string();
  // exec replaces the shell, so the pid Background holds is dbus-monitor's own and the
  // destructor's TERM reaches it. Only Notify calls are written to the log.
  Background monitor(
      {"sh", "-c",
       "exec dbus-monitor --session \"interface='org.freedesktop.Notifications',member='Notify'\" > " +
           monitor_log});
  // dunst takes the notification name; the wait below asks the bus daemon every 50 ms, for up to
  // 10 s, whether that name has an owner.
  Background server({"dunst"});
  ASSERT_TRUE(wait_until(
      [] {
        auto owner = qp::platform::run_process(
            "dbus-send",
            {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"});
        return owner && owner->standard_output.find("boolean true") != std::string::npos;
      },
      10s))
      << "dunst did not take the notification name";

  ProgramRun run = run_fixture({"bridge"});
  EXPECT_EQ(run.exit_code, 0) << run.err;  // the page ends with a close request
  ASSERT_FALSE(run.report.is_null()) << run.out << run.err;
  const json& r = run.report;

  using namespace std::string_literals;
  // The s suffix makes a std::string that keeps the embedded NUL; a plain literal would end at it.
  EXPECT_EQ(r["sync"]["resolved"],
            (json{{"text", "é \0 ok"s}, {"list", {1, 2, 3}}}));  // NUL survives both ways
  // Every rejection arrives as a plain string.
  const std::map<std::string, std::string> rejections = {
      {"failing", "the body said no"},
      {"throwing", "the body threw"},
      {"unknown", "Command get-app-version not found"},
      {"refused_plugin", "Command plugin:fs|read_file not found"},  // own commands never meet the table
  };
  for (const auto& [name, text] : rejections) {
    EXPECT_EQ(r["rejections"][name]["type"], "string") << name;
    EXPECT_EQ(r["rejections"][name]["rejected"], text) << name;
  }
  EXPECT_EQ(r["async_rejected"]["rejected"], "the task failed");
  EXPECT_EQ(r["async_rejected"]["type"], "string");

  // Plugin commands outside the table are refused with a text that names them.
  for (const auto& [name, command] :
       std::map<std::string, std::string>{{"fs", "plugin:fs|read_file"},
                                          {"emit", "plugin:event|emit"},
                                          {"listen_suffix", "plugin:event|listen "}}) {
    // Each refused plugin call reports ok false, and its error must contain the full command text,
    // including the trailing space of listen_suffix.
    EXPECT_EQ(r["plugins"][name]["ok"], false) << name;
    EXPECT_NE(r["plugins"][name]["error"].get<std::string>().find(command), std::string::npos) << name;
  }
  EXPECT_EQ(r["plugins"]["no_kind"]["ok"], false);

  // One hundred asynchronous calls each answer their own index in order. max_in_flight counts how
  // many were pending at the same moment.
  ASSERT_EQ(r["async"].size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(r["async"][i]["index"], i);
  EXPECT_EQ(r["max_in_flight"], 100);  // all one hundred ran at once

  EXPECT_EQ(r["event"], (json{{"event", "check-for-updates"}, {"payload", nullptr}}));

  EXPECT_EQ(r["window"]["visible"], true);
  // The xwininfo text must show the window title and a 1200x900 size; the position after the + is
  // not checked.
  const std::string window = r["window"]["xwininfo"].get<std::string>();
  EXPECT_NE(window.find("\"Quorlemint Printer\""), std::string::npos) << window;
  EXPECT_NE(window.find(" 1200x900+"), std::string::npos) << window;

  // Notifications reach the monitor asynchronously, so the log is polled for up to 20 s for the
  // receipt text before the other strings are looked for.
  ASSERT_TRUE(
      wait_until([&] { return read_file(monitor_log).find("Receipt 12 printed") != std::string::npos; }, 20s))
      << read_file(monitor_log);
  std::string notified = read_file(monitor_log);
  EXPECT_NE(notified.find("string \"Fixture notice\""), std::string::npos) << notified;
  EXPECT_NE(notified.find("string \"sound-name\""), std::string::npos) << notified;
  EXPECT_NE(notified.find("string \"default\""), std::string::npos) << notified;
  std::filesystem::remove_all(dir);
}

// levels=5000 nests an argument far past the 128-level limit. For each of three commands the
// fixture calls the dispatcher directly and through the bridge, then calls get_app_version to show
// the agent still answers.
TEST(ShellBridge, DeeplyNestedArgumentsAreRefusedAndTheAgentGoesOn) {
  REQUIRE_DESKTOP();
  auto dir = temp_dir();
  const std::string config_path = (dir / "config.json").string();
  const std::string stored =
      "{\n  \"domainUrl\": \"http://shop\",\n  \"key\": \"0123456789abcdef\",\n"
      "  \"printerName\": \"POS80\",\n  \"printerMappings\": {\n    \"7\": \"Kitchen\"\n  },\n"
      "  \"openDrawerAfterPrint\": false,\n  \"drawerPin\": false\n}";
  std::ofstream(config_path) << stored;

  ProgramRun run = run_fixture({"deep", "levels=5000", "configPath=" + config_path});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_FALSE(run.report.is_null()) << run.out << run.err;
  const std::map<std::string, std::string> keys = {{"save_printer_mappings", "printerMappings"},
                                                   {"save_config", "config"},
                                                   {"test_batched_print", "jobs"}};
  ASSERT_EQ(run.report["results"].size(), keys.size()) << run.report;
  for (const json& result : run.report["results"]) {
    const std::string cmd = result["cmd"];
    SCOPED_TRACE(cmd);
    // The same refusal text must come back both ways. For save_config it reads "invalid args
    // `config` for command `save_config`: recursion limit exceeded: more than 128 nested arrays or
    // objects".
    const std::string refused = "invalid args `" + keys.at(cmd) + "` for command `" + cmd +
                                "`: recursion limit exceeded: more than 128 nested arrays or objects";
    EXPECT_EQ(result["direct"]["resolved"], (json{{"ok", false}, {"error", refused}}));
    EXPECT_EQ(result["bridged"]["rejected"], refused);
    EXPECT_EQ(result["after"]["resolved"], "2.0.0");
  }
  // The config file is unchanged byte for byte, so the refused save_config and
  // save_printer_mappings wrote nothing.
  EXPECT_EQ(read_file(config_path), stored);
  std::filesystem::remove_all(dir);
}

TEST(ShellBridge, ATaskStillRunningAfterTheLoopEndedFindsTheApplicationIntact) {
  REQUIRE_DESKTOP();
  // The fixture prints a LATE line from a task that outlived the event loop. The task must have
  // read application state at least once with none of its reads counted wrong, and emitting to the
  // closed window must fail with the given text.
  ProgramRun run = run_fixture({"outlive"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::optional<json> late;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("LATE ")) late = json::parse(line.substr(5));
  ASSERT_TRUE(late.has_value()) << run.out << run.err;
  EXPECT_GT((*late)["reads"], 0);
  EXPECT_EQ((*late)["wrong"], 0);
  EXPECT_EQ((*late)["window_gone"], true);
  EXPECT_EQ((*late)["emit"], "the window `main` is closed");
}

TEST(ShellBridge, PageFetchesHttpAndHttpsBackEndsThatAllowItsOrigin) {
  REQUIRE_DESKTOP();
  auto dir = temp_dir();
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  auto made = qp::platform::run_process(
      "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->standard_error : made.error());

  std::mutex mutex;
  std::vector<std::string> origins;
  // Both servers get the same routes. OPTIONS answers the preflight, allowing the page origin and
  // the key header. GET records the Origin and echoes the key header back. The /closed route sends
  // no Allow-Origin, so the page must fail to read it.
  auto serve = [&](httplib::Server& server) {
    server.Options("/api/test-connection", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "quorlemint://localhost");
      res.set_header("Access-Control-Allow-Headers", "X-QUORLEMINT-KEY");
      res.status = 204;
    });
    server.Get("/api/test-connection", [&](const httplib::Request& req, httplib::Response& res) {
      // Both servers' handler threads append to origins, so each append is done under the mutex.
      std::lock_guard lock(mutex);
      origins.push_back(req.get_header_value("Origin"));
      res.set_header("Access-Control-Allow-Origin", "quorlemint://localhost");
      res.set_content(json{{"key", req.get_header_value("X-QUORLEMINT-KEY")}}.dump(), "application/json");
    });
    server.Get("/closed/api/test-connection", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
  };
  httplib::Server plain;
  httplib::SSLServer secure(cert.c_str(), key.c_str());
  serve(plain);
  serve(secure);
  // Binding first picks a free port for each server so the URLs can be built. listen_after_bind
  // then blocks, so each server runs on its own thread.
  int plain_port = plain.bind_to_any_port("127.0.0.1");
  int secure_port = secure.bind_to_any_port("127.0.0.1");
  std::thread plain_thread([&] { plain.listen_after_bind(); });
  std::thread secure_thread([&] { secure.listen_after_bind(); });

  ProgramRun run = run_fixture({"fetch", "http=http://127.0.0.1:" + std::to_string(plain_port),
                                "https=https://127.0.0.1:" + std::to_string(secure_port),
                                "--trust=" + cert + "@127.0.0.1"});
  // Stopped and joined before any assertion: an ASSERT return would otherwise leave joinable
  // threads, and std::thread's destructor would terminate the process.
  plain.stop();
  secure.stop();
  plain_thread.join();
  secure_thread.join();
  std::filesystem::remove_all(dir);

  ASSERT_FALSE(run.report.is_null()) << run.out << run.err;
  for (const char* side : {"http", "https"}) {
    EXPECT_EQ(run.report[side]["status"], 200) << side << " " << run.report.dump();
    EXPECT_EQ(run.report[side]["body"]["key"], "0123456789abc") << side;
  }
  // CORS is really checked: a back end that does not allow the origin is not readable.
  EXPECT_TRUE(run.report["denied"].contains("error")) << run.report.dump();
  // Exactly two GETs reached the open route, one per server, both from the page's origin; the
  // closed route records nothing.
  EXPECT_EQ(origins, (std::vector<std::string>{"quorlemint://localhost", "quorlemint://localhost"}));
}

TEST(ShellNavigation, LeavingThePageIsRefusedAndWebLinksGoToTheOpener) {
  REQUIRE_DESKTOP();
  struct Case {
    std::string target;
    std::vector<std::string> opened;
  } cases[] = {
      {"https://example.com/elsewhere", {"https://example.com/elsewhere"}},  // a location change
      {"link", {"https://example.com/from-a-link"}},
      {"window.open", {"mailto:shop@example.com"}},
      {"file:///etc/hostname", {}},  // what a dropped file asks for
      {"quorlemint://other/index.html", {}},
      {"data:text/html,<p>replaced</p>", {}},
  };
  // Each target runs in a fresh fixture. The page must still be at index.html, and opened must
  // list exactly the targets given to the opener. In these cases those are the http, https and
  // mailto ones, and none for file, other-host or data targets.
  for (const Case& c : cases) {
    ProgramRun run = run_fixture({"navigate", "target=" + c.target});
    EXPECT_EQ(run.exit_code, 0) << c.target << run.err;
    EXPECT_EQ(run.report["page"], "quorlemint://localhost/index.html") << c.target << run.out;
    EXPECT_EQ(run.opened, c.opened) << c.target;
  }
}

TEST(AgentStartup, RegistersServicesHookAndCommandsInOrder) {
  // The builder must record the opener, fs and notification services, then the setup hook, then
  // the command handler, in exactly this order.
  EXPECT_EQ(qp::shell::agent_shell_builder().registrations(),
            (std::vector<std::string>{"opener", "fs", "notification", "setup", "invoke"}));
}

TEST(AgentStartup, StartUpFailuresEndWith101AndALineOnStandardError) {
  testing::internal::CaptureStderr();
  // A context factory that throws must make run_shell return 101 and print one line naming the
  // thrown text.
  int code = qp::shell::run_shell(qp::platform::ShellBuilder{},
                                  []() -> qp::web::AppContext { throw std::runtime_error("broken icon"); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err, "The generated application context failed during creation: broken icon\n");

  // env -u removes both display variables, so the real agent has no display to open.
  ProgramRun headless =
      run_program("env", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", QP_AGENT_EXECUTABLE, "--hidden"});
  EXPECT_EQ(headless.exit_code, 101);
  EXPECT_EQ(headless.err, "error while running Quorlemint Printer: cannot open a display\n");

  // The setup failure needs a display; returning here instead of skipping keeps the two checks
  // above counted.
  if (!has_desktop()) return;
  ProgramRun setup = run_fixture({"setup_fails"});
  EXPECT_EQ(setup.exit_code, 101);
  EXPECT_NE(setup.err.find("setup failed: the tray menu could not be built\n"), std::string::npos)
      << setup.err;
}

TEST(AgentStartup, HiddenArgumentStillShowsTheWindow) {
  REQUIRE_DESKTOP();
  Background agent({QP_AGENT_EXECUTABLE, "--hidden", "--anything"});
  std::string line;
  // Looks for a window titled Quorlemint Printer whose _NET_WM_PID is this agent's pid, so windows
  // of other agents on the display are passed over. The window must be mapped and viewable.
  bool shown = wait_until(
      [&] {
        auto tree = qp::platform::run_process("xwininfo", {"-root", "-tree"});
        if (!tree) return false;
        std::istringstream lines(tree->standard_output);
        while (std::getline(lines, line)) {
          if (line.find("\"Quorlemint Printer\"") == std::string::npos) continue;
          // Cuts the window id, the 0x token up to the next space, out of the tree line.
          std::string id = line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"));
          auto pid = qp::platform::run_process("xprop", {"-id", id, "_NET_WM_PID"});
          if (pid &&
              pid->standard_output.find("= " + std::to_string(agent.pid()) + "\n") != std::string::npos) {
            auto state = qp::platform::run_process("xwininfo", {"-id", id});
            return state && state->standard_output.find("Map State: IsViewable") != std::string::npos;
          }
        }
        return false;
      },
      60s);  // a machine busy with other tests starts WebKit slowly
  ASSERT_TRUE(shown) << "the agent's window was not shown";
  // line still holds the matched tree line after the wait, and that line carries the window's
  // geometry.
  EXPECT_NE(line.find(" 1200x900+"), std::string::npos) << line;
}

}  // namespace
