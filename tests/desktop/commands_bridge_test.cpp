// Every command of the agent's table called from the page through the real bridge, with the real
// dispatcher and bodies: back ends on 127.0.0.1, a private print server, a private home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "support/read_file.hpp"
#include "fixture/fixture_process.hpp"
#include "shell/command_table.hpp"
#include "support/cups_server.hpp"
#include "support/fake_backend.hpp"
#include "support/image_fixtures.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What one call must answer: the whole value or text, or the type and members of a value.
struct Expect {
  // Resolves compares the whole resolved value. ResolvesWith compares only the JSON type and, for
  // an object, each listed member. Rejects compares the rejection text. check() switches on this
  // kind.
  enum Kind { Resolves, ResolvesWith, Rejects } kind;
  // The value; for ResolvesWith its type and, for an object, the members it must hold; for a
  // rejection its text.
  json value;
};
// These build an Expect of each kind, so each row of the call table below reads as command,
// arguments, expectation.
Expect resolves(json v) { return {Expect::Resolves, std::move(v)}; }
Expect resolves_with(json v) { return {Expect::ResolvesWith, std::move(v)}; }
Expect rejects(std::string text) { return {Expect::Rejects, std::move(text)}; }

// One row of the sequence: the name and arguments the page sends, and what its result must be.
struct Call {
  std::string cmd;
  json args;
  Expect expect;
};

// Rebuilds the dispatcher's text for a bad argument. For example, configPath, get_config and
// "command get_config missing required key configPath" give "invalid args `configPath` for command
// `get_config`: command get_config missing required key configPath".
std::string invalid_args(const std::string& key, const std::string& command, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

// Compares one reported outcome with its row. An outcome is an object holding either resolved, or
// rejected together with type. The trace names the command and arguments, so a failure inside the
// long sequence points at its row.
void check(const Call& call, const json& outcome) {
  SCOPED_TRACE(call.cmd + " " + call.args.dump());
  const json& e = call.expect.value;
  switch (call.expect.kind) {
    case Expect::Resolves:
      ASSERT_TRUE(outcome.contains("resolved")) << outcome.dump();
      EXPECT_EQ(outcome["resolved"], e);
      break;
    case Expect::ResolvesWith:
      ASSERT_TRUE(outcome.contains("resolved")) << outcome.dump();
      // The types must match before any member is compared. Arrays and scalars stop here, as
      // get_latest_logs does. An object's extra members beyond the listed ones are ignored.
      ASSERT_EQ(outcome["resolved"].type(), e.type()) << outcome.dump();
      if (e.is_object()) {
        for (const auto& [key, value] : e.items()) EXPECT_EQ(outcome["resolved"][key], value) << key;
      }
      break;
    case Expect::Rejects:
      ASSERT_TRUE(outcome.contains("rejected")) << outcome.dump();
      // The page reports the rejected value's type, which must be a string rather than an object.
      EXPECT_EQ(outcome["type"], "string") << "a rejection is a plain string";
      EXPECT_EQ(outcome["rejected"], e);
      break;
  }
}

using qp::testing::read_file;

// The shell fixture opens a real window, so both a display and a session bus must be present, or
// the test is skipped.
TEST(CommandsThroughTheBridge, EveryCommandAnswersThePageWithItsTexts) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session -- xvfb-run -a";
  // Without a running scheduler the test is skipped, not failed; failure() says why it could not
  // start.
  auto& cups = qp::testing::CupsServer::instance();
  if (!cups.available()) GTEST_SKIP() << "no CUPS scheduler: " << cups.failure();
  cups.add_queue("Bridge_Kitchen");  // listed; nothing below prints to it

  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable buffer. The folder it
  // makes holds the private home, the config home and a bin folder that is put first on PATH for
  // the fixture.
  std::string pattern = (fs::temp_directory_path() / "qp-commands-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const fs::path home = dir / "home", config_home = dir / "config", bin = dir / "bin";
  fs::create_directories(home / "Downloads");
  fs::create_directories(config_home);
  fs::create_directories(bin);
  // The folder opener records what it was asked to open instead of opening it.
  const fs::path opened = dir / "opened.txt";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  qp::testing::FakeBackend backend;
  // The back end lists two printers, but fetch_printers is expected to answer with only the first,
  // id 7, whose directPrint choice differs from the second's.
  const json printers = json::array({{{"id", 7}, {"name", "Kitchen"}, {"printing_choice", "directPrint"}},
                                     {{"id", 8}, {"name", "Bar"}, {"printing_choice", "cloud"}}});
  backend.set_printers(qp::testing::FakeReply::with(200, printers.dump()));
  // The manifest is served at /updates/shop/version.json. check_for_updates builds that path from
  // baseUrl url + "/updates" and username shop. Its version 2.1.0 is compared against the agent's
  // 2.0.33, so has_update is expected true.
  const json release = {{"app", "Quorlemint Printer"},
                        {"version", "2.1.0"},
                        {"releaseDate", "2025-03-01T10:00:00Z"},
                        {"downloads", json::object()},
                        {"checksums", json::object()}};
  backend.route("GET", "/updates/shop/version.json", qp::testing::FakeReply::with(200, release.dump()));
  backend.serve_file("/files/setup.deb", "installer bytes", "application/octet-stream");
  // The same 2x2 art is encoded twice. The PNG bytes are served for print_image_from_url, and the
  // base64 text is sent inline to the three base64 image commands.
  const std::string png =
      qp::testing::as_string(qp::testing::encode_png(qp::testing::image_from_art({"#.", ".#"})));
  backend.serve_file("/files/logo.png", png, "image/png");
  const std::string png_base64 =
      qp::testing::encode_base64(qp::testing::encode_png(qp::testing::image_from_art({"#.", ".#"})));

  const std::string url = backend.url();
  const std::string config_path = (config_home / "shop.json").string();
  // The sixteen-character key is searched for at the end: it may appear only on REPORT lines of
  // the fixture's standard output.
  const std::string key = "0123456789abcdef";
  const std::string nobody = "No Such Printer";
  // The settings save_config writes and the second get_config must return whole. drawerPin true
  // and mapping 7 differ from the defaults the first get_config returns, so matching them proves
  // the save reached the file.
  const json saved = {{"domainUrl", url},
                      {"key", key},
                      {"printerName", "POS80"},
                      {"printerMappings", {{"7", "Bridge_Kitchen"}}},
                      {"openDrawerAfterPrint", false},
                      {"drawerPin", true}};
  // A queue the print server does not have answers as a missing Windows share does.
  auto print_failed = [](const std::string& prefix) {
    // Builds the answer the print bodies give for a missing queue, with a per-command prefix. For
    // example, "Failed to print image: " gives the error "Failed to print image: Print failed: The
    // network name cannot be found.\r\n" with success false.
    return json{{"error", prefix + "Print failed: The network name cannot be found.\r\n"},
                {"success", false}};
  };

  // The page runs these in this order in one process, and state carries from row to row.
  // get_config first reads defaults (empty key), save_config writes saved, and the next get_config
  // reads it back. save_printer_mappings then rewrites the mapping checked in the file at the end.
  // Polling and autostart likewise flip and are read back.
  const std::vector<Call> calls = {
      // Names and argument rules, before any body.
      {"get-app-version", {}, rejects("Command get-app-version not found")},
      {"get_config",
       {},
       rejects(
           invalid_args("configPath", "get_config", "command get_config missing required key configPath"))},
      {"set_polling_status",
       {{"isActive", "true"}},
       rejects(invalid_args("isActive", "set_polling_status",
                            "invalid type: string \"true\", expected a boolean"))},
      {"check_for_updates",
       {{"username", "shop"}, {"baseUrl", 5}},
       rejects(invalid_args("baseUrl", "check_for_updates",
                            "invalid type: integer `5`, expected a string or null"))},
      // The sixteen synchronous commands.
      {"greet", {{"name", "Ana"}}, resolves("Hello, Ana! You've been greeted from the native side!")},
      {"get_app_version", {}, resolves("2.0.0")},
      {"get_config",
       {{"configPath", config_path}},
       resolves({{"domainUrl", url},
                 {"key", ""},
                 {"printerName", "POS80"},
                 {"printerMappings", json::object()},
                 {"openDrawerAfterPrint", false},
                 {"drawerPin", false}})},
      {"save_config", {{"configPath", config_path}, {"config", saved}}, resolves({{"success", true}})},
      {"get_config", {{"configPath", config_path}}, resolves(saved)},
      {"save_printer_mappings",
       {{"configPath", config_path}, {"printerMappings", {{"7", "Other"}}}},
       resolves(nullptr)},
      {"get_config_path_command",
       {},
       resolves((config_home / "quorlemint-printer" / "config.json").string())},
      {"get_environment_domain_url", {}, resolves(url)},
      {"list_printers", {}, resolves(json::array({"Bridge_Kitchen"}))},
      {"check_printer_availability", {{"printerName", nobody}}, resolves(false)},
      {"check_printer_sharing",
       {{"printerName", nobody}},
       resolves({{"is_shared", false},
                 {"message", "Could not determine sharing status"},
                 {"printer_name", nobody}})},
      {"get_printer_troubleshooting_info",
       {{"printerName", nobody}},
       resolves_with({{"is_available", false},
                      {"status", "issues_found"},
                      {"message", "Printer configuration issues detected"},
                      {"issues", {"Printer not found or not available", "Printer is not shared"}},
                      {"printer_name", nobody}})},
      {"open_downloads_folder", {}, resolves({{"message", "Downloads folder opened"}, {"success", true}})},
      {"get_polling_status", {}, resolves(false)},
      {"set_polling_status", {{"isActive", true}}, resolves(nullptr)},
      {"get_polling_status", {}, resolves(true)},
      {"update_tray_status", {}, resolves(nullptr)},
      // The twenty asynchronous ones.
      {"fetch_printers",
       {{"domainUrl", url}, {"key", key}, {"configPath", "ignored"}},
       resolves_with(
           {{"success", true}, {"printers", {printers[0]}}, {"localPrinters", {"Bridge_Kitchen"}}})},
      {"test_connection",
       {{"domainUrl", url}, {"key", key}, {"configPath", config_path}},
       resolves({{"success", true}})},
      {"test_connection",
       {{"domainUrl", url}, {"key", key}},
       rejects(invalid_args("configPath", "test_connection",
                            "command test_connection missing required key configPath"))},
      {"poll_print_jobs",
       {{"domainUrl", url}, {"key", key}},
       resolves_with({{"message", "No jobs pending"}, {"status", 204}})},
      {"test_print", {{"printerName", nobody}}, resolves_with({{"success", false}})},
      {"test_batched_print",
       {{"printerName", nobody}, {"jobs", json::array()}},
       rejects("Printer 'No Such Printer' is not available")},
      {"print_image_to_thermal",
       {{"printerName", nobody}, {"pngBase64", png_base64}},
       resolves(print_failed("Failed to print image: "))},
      {"print_image_to_thermal_printer",
       {{"printerName", nobody}, {"base64Image", png_base64}},
       resolves(print_failed("Failed to print image: "))},
      {"print_image_to_80mm_fast_printer",
       {{"printerName", nobody}, {"base64Image", png_base64}},
       resolves(print_failed("Failed to print image to 80mm printer: "))},
      {"print_image_from_url",
       {{"printerName", nobody}, {"imageUrl", url + "/files/logo.png"}},
       resolves(print_failed("Failed to print image from URL: "))},
      {"cut_paper", {{"printerName", nobody}, {"pinValue", false}}, resolves(print_failed(""))},
      {"open_drawer", {{"printerName", nobody}, {"pinValue", true}}, resolves(print_failed(""))},
      {"clear_printer_jobs",
       {{"printerName", nobody}},
       resolves(
           {{"message", "Successfully cleared print jobs for printer No Such Printer"}, {"success", true}})},
      {"check_for_updates",
       {{"username", "shop"}, {"baseUrl", url + "/updates"}},
       resolves_with({{"success", true},
                      {"current_version", "2.0.33"},
                      {"latest_version", "2.1.0"},
                      {"has_update", true},
                      {"release_date", "2025-03-01T10:00:00Z"},
                      {"download_info", nullptr}})},
      {"download_update",
       {{"downloadUrl", url + "/files/setup.deb"}, {"filename", "setup.deb"}},
       resolves({{"file_path", (home / "Downloads" / "setup.deb").string()},
                 {"filename", "setup.deb"},
                 {"success", true}})},
      {"download_update",
       {{"filename", "setup.deb"}},
       rejects(invalid_args("downloadUrl", "download_update",
                            "command download_update missing required key downloadUrl"))},
      {"minimize_to_tray", {}, resolves({{"message", "Application hidden to tray"}, {"success", true}})},
      {"show_from_tray", {}, resolves({{"message", "Application shown from tray"}, {"success", true}})},
      {"force_refresh_dock_icon",
       {},
       resolves({{"message", "Dock icon refresh completed"}, {"success", true}})},
      {"is_autostart_enabled", {}, resolves({{"enabled", false}, {"success", true}})},
      {"enable_autostart", {}, resolves({{"message", "Autostart enabled successfully"}, {"success", true}})},
      {"is_autostart_enabled", {}, resolves({{"enabled", true}, {"success", true}})},
      {"disable_autostart",
       {},
       resolves({{"message", "Autostart disabled successfully"}, {"success", true}})},
      {"is_autostart_enabled", {}, resolves({{"enabled", false}, {"success", true}})},
      {"enable_autostart", {}, resolves({{"message", "Autostart enabled successfully"}, {"success", true}})},
      {"get_latest_logs", {}, resolves_with(json::array())},
  };

  // Every command of the table is called at least once.
  std::set<std::string> called, table;
  // A table row that no call names fails here. The size is pinned at 36, sixteen synchronous and
  // twenty asynchronous, so a row added to the table also fails until a call covers it.
  for (const auto& c : calls) called.insert(c.cmd);
  for (const auto& row : qp::shell::command_table()) {
    table.insert(row.name);
    EXPECT_TRUE(called.contains(row.name)) << row.name << " is not called";
  }
  ASSERT_EQ(table.size(), 36u);

  // A {} in the table is a null json, so it is sent as an empty object; every call carries an args
  // object.
  json sent = json::array();
  for (const auto& c : calls)
    sent.push_back({{"cmd", c.cmd}, {"args", c.args.is_null() ? json::object() : c.args}});
  qp::test::FixtureProcess fixture(QP_SHELL_FIXTURE, {"sequence", "calls=" + sent.dump()},
                                   {{"HOME", home.string()},
                                    {"XDG_CONFIG_HOME", config_home.string()},
                                    {"DOMAIN_URL", url},
                                    {"PATH", bin.string() + ":" + std::getenv("PATH")}},
                                   dir);
  ASSERT_TRUE(fixture.started());
  // The process must end by itself within 120 s. It must leave exactly one REPORT line, whose
  // results hold one entry per call in call order.
  EXPECT_EQ(fixture.wait_exit(120s), 0) << fixture.errors();
  auto reports = fixture.reports();
  ASSERT_EQ(reports.size(), 1u) << fixture.output() << fixture.errors();
  const json& results = reports[0]["results"];
  ASSERT_EQ(results.size(), calls.size()) << reports[0].dump();
  for (std::size_t i = 0; i < calls.size(); ++i) check(calls[i], results[i]);

  // What the bodies did outside the page.
  EXPECT_EQ(read_file(opened), (home / "Downloads").string() + "\n");
  // download_update fetched the served bytes and wrote them under the private HOME.
  EXPECT_EQ(read_file(home / "Downloads" / "setup.deb"), "installer bytes");
  // The sequence ends its autostart rows with enable_autostart, so the entry must exist and start
  // the fixture binary with --hidden.
  const std::string entry = read_file(config_home / "autostart" / "com.quorlemint.printer.desktop");
  EXPECT_NE(entry.find(std::string("Exec=") + QP_SHELL_FIXTURE + " --hidden\n"), std::string::npos) << entry;
  // The test print names the missing share in its long advice text.
  auto test_print =
      std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.cmd == "test_print"; });
  // Results keep call order, so the call's index in calls is its index in results.
  const json printed = results[test_print - calls.begin()]["resolved"];
  // value() answers "" when error is missing, so a missing text fails the starts_with check
  // instead of throwing.
  EXPECT_TRUE(printed.value("error", "")
                  .starts_with("SHARING_ERROR:PRINTER SHARING ERROR: The network name cannot be "
                               "found.\n\nThis means the printer "
                               "'No Such Printer' is not properly shared on the network."))
      << printed;

  // save_printer_mappings replaced mapping 7 with Other in the file save_config wrote earlier.
  EXPECT_NE(read_file(config_path).find("\"Other\""), std::string::npos);
  // get_latest_logs is the last call, so its log lines include the earlier update check and the
  // URL it fetched.
  const json logs = results.back()["resolved"];
  EXPECT_NE(logs.dump().find("Checking for updates from: " + url + "/updates/shop/version.json"),
            std::string::npos)
      << logs;
  // The key never reaches standard output, but in the page's own report of the settings it read.
  std::istringstream lines(fixture.output());
  // Only REPORT lines may hold the key, since get_config answers carry it back to the page.
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("REPORT ")) {
      EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
  fs::remove_all(dir);
}

}  // namespace
