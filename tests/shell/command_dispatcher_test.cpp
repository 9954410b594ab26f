/*
 * Tests for the shell's command dispatcher. Each test sends a command call (a name plus JSON or
 * byte arguments) through dispatch_command or dispatch_command_in with a RecordingResponder, then
 * checks the answer that comes back. Most tests use the real command_table against a RecordingApp.
 * Others build small tables of CommandRow whose bodies record their arguments, block, throw or
 * answer twice, so argument parsing, threading and the one-answer rule can be checked apart from
 * the real handlers. Config files are written under mkdtemp folders, which are removed at the end
 * of each test.
 */
#include "shell/command_dispatcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "printing/config.hpp"
#include "printing/json_depth.hpp"
#include "recording_app.hpp"
#include "recording_responder.hpp"
#include "shell/command_table.hpp"
#include "shell/tray.hpp"
#include "stdout_capture.hpp"
#include "support/fake_printer_host.hpp"
#include "support/log_lines.hpp"
#include "support/nested_json.hpp"
#include "support/read_file.hpp"

namespace qp::shell {
namespace {

using nlohmann::json;
using qp::testing::Answer;
using qp::testing::call_command;
using qp::testing::nested_arrays;
using qp::testing::RecordingApp;
using qp::testing::RecordingResponder;

// Outcome of one dispatch: whether the table held the name, the answer waited for, and whether an
// answer was already recorded when the dispatcher returned. The last field is how a synchronous
// reply is told apart from one a task sends later.
struct Dispatched {
  bool found;
  Answer answer;
  bool answered_before_return;
};

// Runs one call against a chosen table, so tests can pass a copy with a swapped body. For a name
// that is not found it returns without waiting, because no answer will ever arrive.
Dispatched dispatch(App& app, const std::vector<CommandRow>& table, CommandCall call) {
  auto responder = std::make_shared<RecordingResponder>();
  bool found = dispatch_command_in(table, app, std::move(call), responder);
  // Read before wait(): only answers sent before dispatch_command_in returned count as early.
  // Reading after the wait would mark every call as early.
  bool early = !responder->answers().empty();
  if (!found) return {false, {}, early};
  return {true, responder->wait(), early};
}

class DispatcherTest : public qp::testing::LogClearingTest {
 protected:
  // The polling flag is set through a free function rather than through the fixture's app, so it
  // would carry over into the next test unless it is reset to false here.
  void TearDown() override {
    set_polling_status(false);
    LogClearingTest::TearDown();
  }
  RecordingApp app;
};

// Order matters as well as content: the rows are compared index by index with the expected list.
// SCOPED_TRACE names the failing command.
TEST_F(DispatcherTest, TableHoldsEveryCommandWithItsModeAndArgumentsInReadingOrder) {
  struct Row {
    const char* name;
    CommandMode mode;
    std::vector<std::string> keys;
  };
  const auto S = CommandMode::Sync, A = CommandMode::Async;
  const std::vector<Row> expected = {
      {"greet", S, {"name"}},
      {"get_config", S, {"configPath"}},
      {"save_config", S, {"configPath", "config"}},
      {"get_config_path_command", S, {}},
      {"get_environment_domain_url", S, {}},
      {"save_printer_mappings", S, {"configPath", "printerMappings"}},
      {"list_printers", S, {}},
      {"check_printer_availability", S, {"printerName"}},
      {"check_printer_sharing", S, {"printerName"}},
      {"get_printer_troubleshooting_info", S, {"printerName"}},
      {"get_latest_logs", S, {}},
      {"get_app_version", S, {}},
      {"open_downloads_folder", S, {}},
      {"set_polling_status", S, {"isActive"}},
      {"get_polling_status", S, {}},
      {"update_tray_status", S, {"app"}},
      {"fetch_printers", A, {"domainUrl", "key"}},
      {"test_connection", A, {"domainUrl", "key", "configPath"}},
      {"poll_print_jobs", A, {"domainUrl", "key"}},
      {"test_print", A, {"printerName"}},
      {"test_batched_print", A, {"printerName", "jobs"}},
      {"print_image_to_thermal", A, {"printerName", "pngBase64"}},
      {"print_image_to_thermal_printer", A, {"printerName", "base64Image"}},
      {"print_image_to_80mm_fast_printer", A, {"printerName", "base64Image"}},
      {"print_image_from_url", A, {"printerName", "imageUrl"}},
      {"cut_paper", A, {"printerName", "pinValue"}},
      {"open_drawer", A, {"printerName", "pinValue"}},
      {"clear_printer_jobs", A, {"printerName"}},
      {"check_for_updates", A, {"username", "baseUrl"}},
      {"download_update", A, {"downloadUrl", "filename"}},
      {"show_from_tray", A, {"app"}},
      {"minimize_to_tray", A, {"app"}},
      {"force_refresh_dock_icon", A, {"app"}},
      {"enable_autostart", A, {"app"}},
      {"disable_autostart", A, {"app"}},
      {"is_autostart_enabled", A, {"app"}},
  };
  const auto& table = command_table();
  // Stops early on a size mismatch, because the loop below indexes expected by table position.
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(table[i].name, expected[i].name);
    EXPECT_EQ(table[i].mode, expected[i].mode);
    std::vector<std::string> keys;
    for (const auto& arg : table[i].args) {
      keys.emplace_back(arg.key);
      // An argument has kind App exactly when its key is "app". The handle is supplied by the
      // dispatcher, never parsed from the call's JSON.
      EXPECT_EQ(arg.kind == ArgKind::App, arg.key == "app") << "the handle is never read from JSON";
    }
    EXPECT_EQ(keys, expected[i].keys);
  }
}

// A name matches only when every byte is equal. Case, dashes for underscores, surrounding spaces,
// prefixes, suffixes and an embedded NUL byte after "greet" all fail.
TEST_F(DispatcherTest, NamesMatchWholeAndByteForByte) {
  struct Case {
    std::string name;
    bool found;
  };
  const std::vector<Case> cases = {
      {"get_app_version", true},
      {"get-app-version", false},
      {"Get_Config", false},
      {"get_config ", false},
      {" get_config", false},
      {"get_app_versio", false},
      {"get_app_version2", false},
      {"", false},
      {std::string("greet\0", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto responder = std::make_shared<RecordingResponder>();
    // dispatch_command returns false for an unknown name and sends nothing, so answering is left
    // to the caller.
    EXPECT_EQ(dispatch_command(app, {c.name, json::object()}, responder), c.found);
    if (!c.found) {
      EXPECT_TRUE(responder->answers().empty()) << "the channel answers a name that is not found";
    }
  }
  // Confirms that the one matching spelling really runs its body and answers with JSON text.
  EXPECT_EQ(call_command(app, "get_app_version").text, "\"2.0.0\"");
}

// A rejection reads "invalid args `key` for command `command`: " followed by the reason. Keys are
// checked in row order, so the first bad or missing key is the one named. When a key fails,
// nothing further runs and nothing is printed or logged.
TEST_F(DispatcherTest, ArgumentRejectionsNameTheFirstFailingKeyAndRunNoBody) {
  std::vector<unsigned char> bytes{1, 2, 3};
  const json bad_config = {{"domainUrl", 5}, {"key", "k"}};
  struct Case {
    std::string command;
    std::variant<json, std::vector<unsigned char>> args;
    std::string rejection;
  };
  // Builds the fixed start of every argument rejection, for example "invalid args `name` for
  // command `greet`: ".
  auto prefix = [](const std::string& key, const std::string& command) {
    return "invalid args `" + key + "` for command `" + command + "`: ";
  };
  // Builds the full text for an absent key. The command and key names appear twice: once in the
  // prefix and once in the reason.
  auto missing = [&](const std::string& key, const std::string& command) {
    return prefix(key, command) + "command " + command + " missing required key " + key;
  };
  // A JSON array counts as having no keys, so greet with ["Ann"] reports name as missing. Lookup
  // is case-sensitive, so "PrinterName" does not satisfy printerName. A byte payload fails at the
  // row's first key. Type errors name the received kind and, for scalars, its value.
  const std::vector<Case> cases = {
      {"get_config", json::object(), missing("configPath", "get_config")},
      {"save_config", json::object(), missing("configPath", "save_config")},
      {"save_config", json{{"configPath", "/x"}}, missing("config", "save_config")},
      {"save_config", json{{"configPath", "/x"}, {"config", bad_config}},
       prefix("config", "save_config") + qp::config_from_json(bad_config).error()},
      {"save_config", json{{"configPath", "/x"}, {"config", "text"}},
       prefix("config", "save_config") + qp::config_from_json("text").error()},
      {"set_polling_status", json{{"isActive", "true"}},
       prefix("isActive", "set_polling_status") + "invalid type: string \"true\", expected a boolean"},
      {"set_polling_status", json{{"isActive", 1}},
       prefix("isActive", "set_polling_status") + "invalid type: integer `1`, expected a boolean"},
      {"greet", json{{"name", nullptr}}, prefix("name", "greet") + "invalid type: null, expected a string"},
      {"greet", json{{"name", true}},
       prefix("name", "greet") + "invalid type: boolean `true`, expected a string"},
      {"greet", json{{"name", -7}},
       prefix("name", "greet") + "invalid type: integer `-7`, expected a string"},
      {"greet", json{{"name", 1.5}},
       prefix("name", "greet") + "invalid type: floating point `1.5`, expected a string"},
      {"greet", json{{"name", json::array({1})}},
       prefix("name", "greet") + "invalid type: sequence, expected a string"},
      {"greet", json{{"name", json::object()}},
       prefix("name", "greet") + "invalid type: map, expected a string"},
      {"greet", json::array({"Ann"}), missing("name", "greet")},
      {"greet", bytes,
       prefix("name", "greet") +
           "command greet expected a value for key name but the IPC call used a bytes payload"},
      {"check_printer_sharing", json{{"PrinterName", "p"}}, missing("printerName", "check_printer_sharing")},
      {"save_printer_mappings", json{{"configPath", "/x"}},
       missing("printerMappings", "save_printer_mappings")},
      // Asynchronous: the rejection comes from the task.
      {"fetch_printers", bytes,
       prefix("domainUrl", "fetch_printers") +
           "command fetch_printers expected a value for key domainUrl but the IPC call used a bytes payload"},
      {"fetch_printers", json{{"domainUrl", "http://127.0.0.1:1"}}, missing("key", "fetch_printers")},
      {"test_connection", json{{"domainUrl", "http://127.0.0.1:1"}, {"key", "k"}},
       missing("configPath", "test_connection")},
      {"test_batched_print", json{{"printerName", "p"}, {"jobs", json::object()}},
       prefix("jobs", "test_batched_print") + "invalid type: map, expected a sequence"},
      {"test_batched_print", json{{"printerName", "p"}}, missing("jobs", "test_batched_print")},
      {"cut_paper", json{{"printerName", "p"}, {"pinValue", "1"}},
       prefix("pinValue", "cut_paper") + "invalid type: string \"1\", expected a boolean"},
      {"check_for_updates", json{{"username", "u"}, {"baseUrl", 5}},
       prefix("baseUrl", "check_for_updates") + "invalid type: integer `5`, expected a string or null"},
      {"check_for_updates", json{{"baseUrl", "http://127.0.0.1:1"}},
       missing("username", "check_for_updates")},
      {"download_update", json{{"filename", "setup.exe"}}, missing("downloadUrl", "download_update")},
      {"print_image_from_url", json{{"printerName", "p"}, {"imageUrl", nullptr}},
       prefix("imageUrl", "print_image_from_url") + "invalid type: null, expected a string"},
  };
  // Captures stdout for the whole loop, so any body that ran and printed would show up in the
  // check below.
  qp::testing::StdoutCapture out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.rejection);
    // The answer is expected to be a rejection with the exact text, whether it was sent
    // synchronously or from an async task.
    auto answer = call_command(app, c.command, c.args);
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.text, c.rejection);
  }
  // Empty stdout and an empty log show that no handler body ran for any of the rejected calls.
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(qp::testing::logged_messages().empty());
}

// Arguments nested past MAX_JSON_DEPTH are refused with a recursion-limit rejection before any
// body can read them. At exactly the limit, the value passes argument checking and reaches the
// body.
TEST_F(DispatcherTest, ArgumentsNestedDeeperThanTheLimitAreRefusedBeforeAnythingCopiesThem) {
  char folder_template[] = "/tmp/qp-deep-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folder_template);
  const std::string config_path = (folder / "config.json").string();
  // Known config text, compared byte for byte at the end to show that no save body rewrote the
  // file.
  const std::string stored =
      "{\n  \"domainUrl\": \"http://shop\",\n  \"key\": \"0123456789abcdef\",\n  \"printerName\": "
      "\"POS80\",\n"
      "  \"printerMappings\": {\n    \"7\": \"Kitchen\"\n  },\n  \"openDrawerAfterPrint\": false,\n"
      "  \"drawerPin\": false\n}";
  std::ofstream(config_path) << stored;
  // A fake host with one printer named Kitchen. If test_batched_print's body ran, it could print
  // there, so an empty printed() list shows the rejection came first.
  qp::testing::ScopedFakeHost host({{"Kitchen"}});

  // A hundred thousand levels: enough to exhaust any thread's stack on a recursive copy.
  constexpr int kDeep = 100'000;
  struct Case {
    std::string command;
    std::string key;
    std::function<json()> args;  // built afresh: a copy of the deep value would itself overflow
  };
  const std::vector<Case> cases = {
      {"save_printer_mappings", "printerMappings",
       [&] {
         json args = json::object();
         args["configPath"] = config_path;
         args["printerMappings"] = nested_arrays(kDeep);
         return args;
       }},
      {"save_config", "config",
       [&] {
         json config = json::object();
         config["domainUrl"] = "http://shop";
         config["key"] = "0123456789abcdef";
         config["printerMappings"] = nested_arrays(kDeep);
         json args = json::object();
         args["configPath"] = config_path;
         args["config"] = std::move(config);
         return args;
       }},
      // Asynchronous: refused on the task's own thread.
      {"test_batched_print", "jobs",
       [] {
         json args = json::object();
         args["printerName"] = "Kitchen";
         args["jobs"] = nested_arrays(kDeep);
         return args;
       }},
      // One level past the limit is refused as a hundred thousand are.
      {"save_printer_mappings", "printerMappings",
       [&] {
         json args = json::object();
         args["configPath"] = config_path;
         args["printerMappings"] = nested_arrays(MAX_JSON_DEPTH + 1);
         return args;
       }},
  };
  // Each args() call builds the deep value afresh, and the value is moved into call_command rather
  // than copied.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call_command(app, c.command, c.args());
    EXPECT_FALSE(answer.resolved);
    // The same fixed message appears for one level past the limit and for a hundred thousand
    // levels.
    EXPECT_EQ(answer.text, "invalid args `" + c.key + "` for command `" + c.command +
                               "`: recursion limit exceeded: more than 128 nested arrays or objects");
    // The agent goes on answering.
    EXPECT_EQ(call_command(app, "get_app_version").text, "\"2.0.0\"");
  }
  // The config file is unchanged after both save commands were refused.
  EXPECT_EQ(qp::testing::read_file(config_path), stored);
  // Nothing reached the fake printer, so the batched print body never ran.
  EXPECT_TRUE(host->printed().empty());

  // At the limit the value reaches the body, which answers with its own words.
  json at_limit = json::object();
  // Points into a folder that does not exist, so the body fails on its own terms instead of
  // writing a file. The test only checks that the failure is not an argument rejection.
  at_limit["configPath"] = (folder / "missing" / "config.json").string();
  at_limit["printerMappings"] = nested_arrays(MAX_JSON_DEPTH);
  auto answer = call_command(app, "save_printer_mappings", std::move(at_limit));
  EXPECT_FALSE(answer.text.starts_with("invalid args")) << answer.text;
  std::filesystem::remove_all(folder);
}

// Setting the polling flag to true answers null. Every rejected set_polling_status call must leave
// the stored flag unchanged.
TEST_F(DispatcherTest, MistypedPollingFlagLeavesTheFlagAsItWas) {
  EXPECT_EQ(call_command(app, "set_polling_status", json{{"isActive", true}}).text, "null");
  // A string "true", null and integer 0 are each refused. After each one, get_polling_status still
  // reads true.
  for (const json& wrong : {json("true"), json(nullptr), json(0)}) {
    EXPECT_FALSE(call_command(app, "set_polling_status", json{{"isActive", wrong}}).resolved);
    EXPECT_EQ(call_command(app, "get_polling_status").text, "true");
  }
  // A missing isActive key is refused as well, before the valid false below sets the flag.
  EXPECT_FALSE(call_command(app, "set_polling_status", json::object()).resolved);
  EXPECT_EQ(call_command(app, "set_polling_status", json{{"isActive", false}}).text, "null");
  EXPECT_EQ(call_command(app, "get_polling_status").text, "false");
}

// baseUrl is an optional text argument: both an absent key and a JSON null reach the body as no
// value. A present string, even an empty one, is passed through unchanged.
TEST_F(DispatcherTest, OptionalBaseUrlReadsMissingAndNullAsNull) {
  // The real row's arguments with a body that only records what it was given.
  std::vector<CommandRow> table = command_table();
  std::mutex mutex;
  std::vector<json> seen;
  for (auto& row : table)
    if (row.name == "check_for_updates")
      row.body = [&](App&, const Args& a, const Reply& r) {
        std::lock_guard lock(mutex);
        // Index 1 is baseUrl in the row's argument order. A missing optional value is recorded as
        // JSON null.
        seen.push_back(a.optional_text(1) ? json(*a.optional_text(1)) : json());
        // Answers with argument 0 (username), so the test can check that the positional read is
        // correct too.
        r(write_answer(a.text(0)));
      };
  struct Case {
    json args;
    json base_url;
  };
  // The last case shows that an empty string is kept rather than read as null, and that the extra
  // member is ignored.
  const std::vector<Case> cases = {
      {{{"username", "ann"}}, nullptr},
      {{{"username", "ann"}, {"baseUrl", nullptr}}, nullptr},
      {{{"username", "ann"}, {"baseUrl", "http://127.0.0.1:9"}}, "http://127.0.0.1:9"},
      {{{"username", "ann"}, {"baseUrl", ""}, {"extra", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto result = dispatch(app, table, {"check_for_updates", c.args});
    ASSERT_TRUE(result.found);
    EXPECT_EQ(result.answer.text, "\"ann\"");
    // The answer arrived only after the body pushed to seen, so seen.back() is this case's value.
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.back(), c.base_url);
  }
}

// Members the row does not declare are ignored, even when their names or types would be wrong for
// other commands, and the real body still runs.
TEST_F(DispatcherTest, ExtraMembersAreIgnoredAndTheRealBodyRuns) {
  qp::testing::ScopedFakeHost host({{"Kitchen"}});
  // copies and name are not arguments of test_print, so a numeric name causes no rejection here.
  auto printed =
      call_command(app, "test_print", json{{"printerName", "Kitchen"}, {"copies", 3}, {"name", 1}});
  ASSERT_TRUE(printed.resolved) << printed.text;
  EXPECT_EQ(printed.value()["success"], true);

  // Nothing listens on port 1: the body's own connection error, not an argument rejection.
  auto fetched = call_command(app, "fetch_printers",
                              json{{"domainUrl", "http://127.0.0.1:1"}, {"key", "k"}, {"configPath", 7}});
  EXPECT_FALSE(fetched.resolved);
  // The failure must come from the body's connection attempt, not from argument checking.
  EXPECT_FALSE(fetched.text.starts_with("invalid args")) << fetched.text;
  EXPECT_FALSE(fetched.text.empty());
}

// Sync rows answer on the dispatching thread before the dispatcher returns, rejections included.
// Async rows answer from another thread, and for them even argument reading happens inside the
// task.
TEST_F(DispatcherTest, SyncCommandsAnswerOnTheCallingThreadAndAsyncOnesFromTheirTask) {
  struct Case {
    std::string command;
    json args;
    bool sync;
  };
  // get_config is missing configPath, yet its rejection is still synchronous. download_update is
  // missing downloadUrl, yet its rejection still comes from the task's thread.
  const std::vector<Case> cases = {
      {"greet", {{"name", "Ann"}}, true},
      {"get_polling_status", json::object(), true},
      {"get_config", json::object(), true},  // a rejection is sent before the dispatcher returns too
      {"force_refresh_dock_icon", json::object(), false},
      {"download_update", {{"filename", "setup.exe"}}, false},  // arguments are read in the task
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = dispatch(app, command_table(), {c.command, c.args});
    ASSERT_TRUE(result.found);
    if (c.sync) {
      EXPECT_TRUE(result.answered_before_return);
      EXPECT_EQ(result.answer.thread, std::this_thread::get_id());
    } else {
      // Only the thread is checked for async calls: answered_before_return may be true or false
      // depending on timing.
      EXPECT_NE(result.answer.thread, std::this_thread::get_id());
    }
  }
  EXPECT_TRUE(qp::testing::logged_messages().empty());
}

// A hundred async calls must all be running at once. A dispatcher that ran tasks one after
// another, or on a small pool, would leave the first body waiting for the rest.
TEST_F(DispatcherTest, AsyncCallsRunAtOnceAndAnswerAsTheyFinish) {
  // Every body waits until all have started: calls that queued behind one another would never finish.
  constexpr int kCalls = 100;
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  // A one-row table whose single argument n accepts any JSON value and is echoed back.
  std::vector<CommandRow> table = {{"wait_for_all",
                                    CommandMode::Async,
                                    {{"n", ArgKind::AnyValue}},
                                    [&](App&, const Args& a, const Reply& r) {
                                      std::unique_lock lock(mutex);
                                      ++started;
                                      all_started.notify_all();
                                      // The 30-second limit turns a dispatcher that runs the calls
                                      // one at a time into a wrong answer, "alone", instead of a
                                      // hung test.
                                      bool together = all_started.wait_for(lock, std::chrono::seconds(30),
                                                                           [&] { return started == kCalls; });
                                      // Answers with its own n only when all calls met, so call 7
                                      // answers the text "7".
                                      r(write_answer(together ? a.value(0) : json("alone")));
                                    }}};
  std::vector<std::shared_ptr<RecordingResponder>> responders;
  for (int i = 0; i < kCalls; ++i) {
    responders.push_back(std::make_shared<RecordingResponder>());
    ASSERT_TRUE(dispatch_command_in(table, app, {"wait_for_all", json{{"n", i}}}, responders.back()));
  }
  // Each responder must get its own call's n back, which also shows that answers are not crossed
  // between calls.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(responders[i]->wait().text, std::to_string(i));
}

TEST_F(DispatcherTest, AnswersAreWrittenAsJsonText) {
  char folder_template[] = "/tmp/qp-dispatch-XXXXXX";
  std::filesystem::path folder = ::mkdtemp(folder_template);
  std::string config_path = (folder / "config.json").string();
  // Written out of order; the answer comes back in the record's declared order.
  std::ofstream(config_path)
      << R"({"drawerPin":true,"printerMappings":{"b":1,"a":2},"key":"k","domainUrl":"http://d",)"
      << R"("openDrawerAfterPrint":null,"printerName":"POS"})";
  // Every answer is compact JSON text. A command returning nothing answers "null".
  struct Case {
    std::string command;
    json args;
    std::string answer;
  };
  // An invalid 0xff byte in a name comes back as the replacement character's UTF-8 bytes EF BF BD.
  // get_config answers in the record's declared field order, keeps the null, and sorts the mapping
  // keys, so a comes before b.
  const std::vector<Case> cases = {
      {"greet", {{"name", "Ann"}}, R"("Hello, Ann! You've been greeted from the native side!")"},
      {"greet", {{"name", ""}}, R"("Hello, ! You've been greeted from the native side!")"},
      {"greet", {{"name", "\xff"}}, "\"Hello, \xEF\xBF\xBD! You've been greeted from the native side!\""},
      {"get_config",
       {{"configPath", config_path}},
       R"({"domainUrl":"http://d","key":"k","printerName":"POS","printerMappings":{"a":2,"b":1},)"
       R"("openDrawerAfterPrint":null,"drawerPin":true})"},
      {"save_printer_mappings",
       {{"configPath", config_path}, {"printerMappings", {{"z", "Z"}, {"y", "Y"}}}},
       "null"},
      {"save_config",
       {{"configPath", (folder / "other.json").string()}, {"config", {{"domainUrl", "u"}, {"key", "k"}}}},
       R"({"success":true})"},
      {"force_refresh_dock_icon", json::object(),
       R"({"message":"Dock icon refresh completed","success":true})"},
      {"get_latest_logs", json::object(), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call_command(app, c.command, c.args);
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.text, c.answer);
  }
  std::filesystem::remove_all(folder);
}

// Whatever the body does, the responder sees exactly one answer, in both sync and async mode.
TEST_F(DispatcherTest, EveryCallIsAnsweredExactlyOnceWhateverTheBodyDoes) {
  // Every test row takes a single AnyValue argument n, so argument checking always passes and only
  // the body's behaviour differs.
  auto row = [](std::string name, CommandMode mode, CommandBody body) {
    return CommandRow{std::move(name), mode, {{"n", ArgKind::AnyValue}}, std::move(body)};
  };
  std::vector<CommandRow> table;
  for (auto mode : {CommandMode::Sync, CommandMode::Async}) {
    std::string suffix = mode == CommandMode::Sync ? "_sync" : "_async";
    table.push_back(row("throws" + suffix, mode,
                        [](App&, const Args&, const Reply&) { throw std::runtime_error("body failed"); }));
    table.push_back(row("throws_other" + suffix, mode, [](App&, const Args&, const Reply&) { throw 42; }));
    table.push_back(row("twice" + suffix, mode, [](App&, const Args&, const Reply& r) {
      r(std::string("1"));
      r(std::unexpected(std::string("second")));
    }));
    table.push_back(row("answers_then_throws" + suffix, mode, [](App&, const Args&, const Reply& r) {
      r(std::string("2"));
      throw std::runtime_error("after");
    }));
    table.push_back(row("silent" + suffix, mode, [](App&, const Args&, const Reply&) {}));
  }
  struct Case {
    std::string name;
    bool resolved;
    std::string text;
  };
  // A thrown std::exception becomes a rejection with its what() text. Any other thrown value
  // becomes "unknown error". A second reply is dropped. An answer sent before a throw stands. A
  // body that never replies gets a fixed rejection.
  const std::vector<Case> cases = {
      {"throws", false, "body failed"},
      {"throws_other", false, "unknown error"},
      {"twice", true, "1"},
      {"answers_then_throws", true, "2"},
      {"silent", false, "the command ended without an answer"},
  };
  for (const char* suffix : {"_sync", "_async"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + suffix);
      auto responder = std::make_shared<RecordingResponder>();
      // Each name gets a "_sync" or "_async" suffix so the same case runs against both modes'
      // rows.
      ASSERT_TRUE(dispatch_command_in(table, app, {c.name + suffix, json{{"n", 1}}}, responder));
      auto answer = responder->wait();
      EXPECT_EQ(answer.resolved, c.resolved);
      EXPECT_EQ(answer.text, c.text);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong second answer
      // The wait above returns on the first answer; this check catches any later duplicate.
      EXPECT_EQ(responder->answers().size(), 1u);
    }
  }
}

// Runs every command that receives the key, either as an argument or through a saved config, and
// checks that its text never appears on stdout or in any log line.
TEST_F(DispatcherTest, TheKeyNeverReachesStandardOutputOrTheLog) {
  const std::string key = "SECRET-KEY-7f3a";
  char folder_template[] = "/tmp/qp-secret-XXXXXX";
  std::filesystem::path folder = ::mkdtemp(folder_template);
  std::string config_path = (folder / "config.json").string();
  qp::testing::StdoutCapture out;
  struct Case {
    std::string command;
    json args;
  };
  // The network calls target a port where nothing listens, so they fail in the body. The last case
  // saves a config with a numeric drawerPin, so the rejection text is checked as well.
  const std::vector<Case> cases = {
      {"fetch_printers", {{"domainUrl", "http://127.0.0.1:1"}, {"key", key}}},
      {"test_connection", {{"domainUrl", "http://127.0.0.1:1"}, {"key", key}, {"configPath", config_path}}},
      {"poll_print_jobs", {{"domainUrl", "http://127.0.0.1:1"}, {"key", key}}},
      {"save_config", {{"configPath", config_path}, {"config", {{"domainUrl", "http://d"}, {"key", key}}}}},
      {"get_config", {{"configPath", config_path}}},
      {"save_config",
       {{"configPath", config_path},
        {"config", {{"domainUrl", "http://d"}, {"key", key}, {"drawerPin", 3}}}}},
  };
  // Answers are ignored: only what reached stdout and the log matters here.
  for (const auto& c : cases) (void)call_command(app, c.command, c.args);
  EXPECT_EQ(out.text().find(key), std::string::npos) << out.text();
  for (const auto& line : qp::testing::logged_messages())
    EXPECT_EQ(line.find(key), std::string::npos) << line;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qp::shell
