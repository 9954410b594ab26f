// The agent's own tray through the whole shell: the setup hook builds it, the page drives the real
// polling commands, and the test reads and clicks the menu over the bus as a panel does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "fixture/fixture_process.hpp"
#include "tray_support.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Shown = std::vector<std::pair<std::string, bool>>;

// Builds the six top-level entries the agent's menu should show, in order, each paired with
// whether it is enabled. Only the status label varies, and the version and status lines are never
// clickable.
Shown six_items(const std::string& status) {
  return {{"Show Window", true}, {"Hide Window", true},       {"Version: 2.0.33", false},
          {status, false},       {"Check for Updates", true}, {"Quit", true}};
}

// SetUp takes the shared host-name lock, then starts a watcher that plays the tray host, then
// makes a temporary directory. TearDown releases them in reverse order.
class AgentTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session -- xvfb-run -a";
    // Other test processes on this bus take turns with the tray host name.
    auto lock = qp::test::BusNameLock::take("com.quorlemint.printer.test.TrayHost", 120s);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    lock_ = std::move(*lock);
    // The watcher is started only once the lock is held, because it owns its bus name without
    // queueing and would fail while another test process holds it.
    auto watcher = qp::test::StatusNotifierWatcher::start();
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    watcher_ = std::move(*watcher);
    // mkdtemp rewrites the trailing X characters inside the buffer itself, which is why the
    // pattern is a mutable string.
    std::string pattern = (fs::temp_directory_path() / "qp-agent-tray-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override {
    // The agent process goes first, before the watcher it registered with and the lock that guards
    // that watcher's name.
    fixture_.reset();
    watcher_.reset();
    lock_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Every query and click goes over the watcher's private connection, so the test reaches the
  // agent as a separate bus client, the way a panel would.
  GDBusConnection* bus() const { return watcher_->connection(); }

  // Other agents on this bus may register with the host too; ours is the fixture's process.
  bool find_our_item() {
    for (const auto& item : watcher_->items()) {
      // Each registered item is looked up only once: its bus name goes into checked_ before the
      // query. Repeated polling from iterate_until therefore only asks about new registrations. A
      // failed lookup is not retried and leaves value at 0, which matches no started process.
      if (checked_.contains(item.bus_name)) continue;
      checked_.insert(item.bus_name);
      auto pid = qp::test::call_method(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                       g_variant_new("(s)", item.bus_name.c_str()));
      guint32 value = 0;
      if (pid) g_variant_get(pid->get(), "(u)", &value);
      if (static_cast<pid_t>(value) == fixture_->pid()) {
        item_ = item;
        return true;
      }
    }
    return false;
  }

  // On failure the error text comes back in angle brackets, so an EXPECT_EQ prints the reason
  // instead of aborting the test.
  std::string item_string(const std::string& property) {
    auto value =
        qp::test::get_property(bus(), item_.bus_name, item_.path, "org.kde.StatusNotifierItem", property);
    return value ? g_variant_get_string(value->get(), nullptr) : "<" + value.error() + ">";
  }

  // A failed read yields an empty list, which simply fails the comparison against the expected
  // entries.
  Shown menu() {
    Shown out;
    auto entries = qp::test::read_menu(bus(), item_.bus_name, menu_path_);
    if (!entries) return out;
    for (const auto& e : *entries)
      if (e.visible) out.emplace_back(e.label, e.enabled);
    return out;
  }

  // Pumps the main loop for up to 30 s and stops at the first report whose "stage" matches.
  // Reports without a stage compare as empty strings.
  bool await_report(const std::string& stage, json* found = nullptr) {
    return qp::test::iterate_until(
        [&] {
          for (const auto& report : fixture_->reports())
            if (report.value("stage", "") == stage) {
              if (found) *found = report;
              return true;
            }
          return false;
        },
        30s);
  }

  std::unique_ptr<qp::test::BusNameLock> lock_;
  std::unique_ptr<qp::test::StatusNotifierWatcher> watcher_;
  fs::path dir_;
  std::unique_ptr<qp::test::FixtureProcess> fixture_;
  std::set<std::string> checked_;
  // Set by find_our_item, and empty until it succeeds.
  qp::test::StatusNotifierWatcher::Item item_;
  // Filled from the item's Menu property, and used by every menu read and click.
  std::string menu_path_;
};

TEST_F(AgentTray, MenuShowsThePollingStatusAndItsClicksReachThePageAndQuit) {
  // HOME and XDG_CONFIG_HOME point inside the temporary directory, and the process runs there too.
  fixture_ = std::make_unique<qp::test::FixtureProcess>(
      QP_SHELL_FIXTURE, std::vector<std::string>{"tray"},
      std::map<std::string, std::string>{{"HOME", (dir_ / "home").string()},
                                         {"XDG_CONFIG_HOME", (dir_ / "config").string()}},
      dir_);
  ASSERT_TRUE(fixture_->started());
  // Registration happens asynchronously after start, so the watcher's items are polled until one
  // belongs to the fixture's pid.
  ASSERT_TRUE(qp::test::iterate_until([&] { return find_our_item(); }, 30s))
      << "the agent's icon never registered\n"
      << fixture_->output() << fixture_->errors();
  auto path = qp::test::get_property(bus(), item_.bus_name, item_.path, "org.kde.StatusNotifierItem", "Menu");
  ASSERT_TRUE(path.has_value()) << path.error();
  menu_path_ = g_variant_get_string(path->get(), nullptr);
  EXPECT_EQ(item_string("Title"), "Quorlemint Printer");  // the tooltip

  // The flag alone leaves the menu as it was built at start.
  json flag_set;
  ASSERT_TRUE(await_report("flag_set", &flag_set)) << fixture_->output() << fixture_->errors();
  EXPECT_EQ(flag_set["polling"], true);
  EXPECT_EQ(menu(), six_items("Status: Polling Inactive"));

  ASSERT_TRUE(fixture_->write_line("go"));
  ASSERT_TRUE(await_report("status_shown")) << fixture_->output() << fixture_->errors();
  Shown shown;
  // The status report can arrive before the new layout is served, so the menu is re-read for up to
  // 5 s. shown keeps the last read for the failure message.
  EXPECT_TRUE(qp::test::iterate_until(
      [&] {
        shown = menu();
        return shown == six_items("Status: Polling Active");
      },
      5s))
      << shown.size() << " entries";

  auto clicked = qp::test::click_menu_entry(bus(), item_.bus_name, menu_path_, "Check for Updates");
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  json event;
  ASSERT_TRUE(await_report("event", &event)) << fixture_->output() << fixture_->errors();
  // The page should receive the update-check event with a null payload.
  EXPECT_EQ(event["event"], (json{{"event", "check-for-updates"}, {"payload", nullptr}}));

  // The process may end before it answers the click.
  (void)qp::test::click_menu_entry(bus(), item_.bus_name, menu_path_, "Quit");
  // Waits for exit code 0 for up to 20 s, pumping the loop in 20 ms steps so bus traffic is still
  // serviced during the wait.
  EXPECT_EQ(fixture_->wait_exit(20s, [] { qp::test::iterate_for(20ms); }), 0) << fixture_->errors();
  const std::string out = fixture_->output();
  for (const char* line : {"Updating tray status: Status: Polling Active\n", "Update menu item clicked\n",
                           "Quit menu item clicked\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

// Hiding needs a tray host to bring the window back; without one the window is iconified instead.
TEST(HideToTray, HidesWithATrayHostAndIconifiesWithoutOne) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session -- xvfb-run -a";
  // Each case gets its own lock, temporary directory and fixture process. Only the first case gets
  // a watcher, and that watcher is destroyed when its iteration ends.
  for (bool host : {true, false}) {
    SCOPED_TRACE(host ? "with a tray host" : "without a tray host");
    // The lock is taken even when no host is wanted, so no other test process's watcher can own
    // the name during the "without" case.
    auto lock = qp::test::BusNameLock::take("com.quorlemint.printer.test.TrayHost", 120s);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    std::unique_ptr<qp::test::StatusNotifierWatcher> watcher;
    if (host) {
      auto started = qp::test::StatusNotifierWatcher::start();
      ASSERT_TRUE(started.has_value()) << started.error();
      watcher = std::move(*started);
    }
    std::string pattern = (fs::temp_directory_path() / "qp-hide-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    qp::test::FixtureProcess fixture(QP_SHELL_FIXTURE, {"hide"}, {}, dir);
    ASSERT_TRUE(fixture.started());
    EXPECT_EQ(fixture.wait_exit(60s, [] { qp::test::iterate_for(10ms); }), 0) << fixture.errors();
    auto reports = fixture.reports();
    ASSERT_EQ(reports.size(), 1u) << fixture.output() << fixture.errors();
    // An iconified window still counts as shown; a hidden one does not.
    EXPECT_EQ(reports[0]["window"]["visible"], !host) << reports[0];
    fs::remove_all(dir);
  }
}

}  // namespace
