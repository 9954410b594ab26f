// The tray icon on a real session bus: a tray host stand-in lets the indicator register, and the
// test reads and clicks it the way a desktop's panel does.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gtk_tray.hpp"
#include "support/agent_child.hpp"
#include "tray_support.hpp"
#include "web/app_context.hpp"

namespace qp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The interface under which the icon's properties are read and its methods called.
constexpr const char* ITEM = "org.kde.StatusNotifierItem";

// Records what the tray hands to the application.
class RecordingApp final : public shell::App {
 public:
  // runtime_dir is where create_tray_icon has the indicator write its icon. The other overrides do
  // nothing, so the two lists below are all that changes.
  explicit RecordingApp(std::string runtime_dir) : runtime_dir_(std::move(runtime_dir)) {}

  const web::AppContext& context() const override { return context_; }
  std::shared_ptr<shell::Window> first_window() override { return nullptr; }
  std::expected<void, std::string> emit(std::string_view, const nlohmann::json&) override { return {}; }
  void exit(int) override {}
  std::expected<void, std::string> validate_menu(const shell::TrayMenu&) override { return {}; }
  std::expected<std::shared_ptr<shell::TrayIcon>, std::string> create_tray_icon(
      shell::TrayIconSpec spec) override {
    return platform::create_appindicator_tray(*this, std::move(spec), runtime_dir_);
  }

  // The menu ids and tray events the spec_for callbacks deliver, in arrival order; tests clear
  // them before each case.
  std::vector<std::string> menu_ids;
  std::vector<shell::TrayEvent> tray_events;

 private:
  std::string runtime_dir_;
  web::AppContext context_;
};

// The six entries in a fixed order: show, hide, version and status (the last two disabled), update
// and quit. Only the status text varies between calls.
shell::TrayMenu six_items(const std::string& status) {
  return {{{"show", "Show Window", true},
           {"hide", "Hide Window", true},
           {"version", "Version: 2.0.33", false},
           {"status", status, false},
           {"update", "Check for Updates", true},
           {"quit", "Quit", true}}};
}

// A 16x16 RGBA icon, 1024 bytes. Byte i starts as i*7+3 modulo 256; for example, byte 4 is 31.
// Then every alpha byte is set: bytes 3, 11, 19 and so on give pixels 0, 2, 4 alpha 255, and the
// odd pixels get alpha 0.
std::vector<unsigned char> test_icon() {
  std::vector<unsigned char> rgba(16 * 16 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<unsigned char>(i * 7 + 3);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = i % 8 == 3 ? 255 : 0;  // opaque and clear pixels
  return rgba;
}

// The callbacks capture app by reference, so the spec must not outlive it. on_menu also checks
// that the tray hands back the same App it was made with.
shell::TrayIconSpec spec_for(RecordingApp& app, const shell::TrayMenu& menu) {
  shell::TrayIconSpec spec;
  spec.rgba = test_icon();
  spec.tooltip = "Quorlemint Printer";
  spec.menu = menu;
  spec.on_menu = [&app](shell::App& from, const std::string& id) {
    EXPECT_EQ(&from, &app);
    app.menu_ids.push_back(id);
  };
  spec.on_tray = [&app](shell::App&, const shell::TrayEvent& event) { app.tray_events.push_back(event); };
  return spec;
}

using Entry = test::MenuEntry;

// The visible entries; a panel shows no submenus of ours.
std::vector<Entry> read_menu(GDBusConnection* bus, const test::StatusNotifierWatcher::Item& item,
                             const std::string& menu_path) {
  // Reads the whole exported layout. Any entry with children fails the check, and hidden entries
  // are dropped, so the result lines up with the visible menu as given.
  auto all = test::read_menu(bus, item.bus_name, menu_path);
  EXPECT_TRUE(all.has_value()) << all.error();
  std::vector<Entry> entries;
  if (!all) return entries;
  for (const auto& entry : *all) {
    EXPECT_EQ(entry.children, 0u) << "no submenus: " << entry.label;
    if (entry.visible) entries.push_back(entry);
  }
  return entries;
}

using Shown = std::vector<std::pair<std::string, bool>>;

// Reduces the panel's view to label and enabled pairs so it can be compared with a TrayMenu.
Shown shown(const std::vector<Entry>& entries) {
  Shown out;
  for (const auto& e : entries) out.emplace_back(e.label, e.enabled);
  return out;
}

// Reduces a TrayMenu the same way, in item order.
Shown shown(const shell::TrayMenu& menu) {
  Shown out;
  for (const auto& item : menu.items) out.emplace_back(item.text, item.enabled);
  return out;
}

std::string string_property(GDBusConnection* bus, const test::StatusNotifierWatcher::Item& item,
                            const std::string& name) {
  // A failed read comes back as the error text in angle brackets, so a mismatch shows why the read
  // failed.
  auto value = test::get_property(bus, item.bus_name, item.path, ITEM, name);
  if (!value) return "<" + value.error() + ">";
  return g_variant_get_string(value->get(), nullptr);
}

// lstat reports the path itself, not a symlink's target; only the permission bits are kept, and a
// missing path gives 0.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class TrayForReal : public ::testing::Test {
 protected:
  // Each test holds the bus-wide lock and the session connection from here to TearDown. SetUp also
  // makes a temporary base folder whose tray subfolder is left for the icon code to create.
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "needs a session bus: run under dbus-run-session -- xvfb-run -a";
    if (!gtk_init_check(nullptr, nullptr))
      GTEST_SKIP() << "needs a display: run under dbus-run-session -- xvfb-run -a";
    // Other test processes may share this bus; only one at a time may own or miss the tray host.
    auto lock = test::BusNameLock::take("com.quorlemint.printer.test.TrayHost", 120s);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    lock_ = std::move(*lock);
    // Held, so the indicator gets this very connection: the shared one lives only while used.
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(session_, nullptr);
    // The unique name of this process's connection; await_registration uses it to pick our item
    // from others on the bus.
    own_name_ = g_dbus_connection_get_unique_name(session_);
    char base[] = "/tmp/qp-tray-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    base_ = base;
    runtime_dir_ = base_ + "/run/tray";
  }
  // Order matters here. The icon and the host go first, then the loop runs so their queued
  // handlers fire against a gone icon. Only after that are the lock and the held connection let go
  // and the temporary tree removed.
  void TearDown() override {
    tray_.reset();
    watcher_.reset();
    test::iterate_for(20ms);  // queued handlers of the icon run now and find it gone
    lock_.reset();
    if (session_ != nullptr) g_object_unref(session_);
    if (!base_.empty()) fs::remove_all(base_);
  }

  // Starts the host stand-in and an icon, and waits until the icon registered with it.
  void start_registered(const shell::TrayMenu& menu) {
    auto watcher = test::StatusNotifierWatcher::start();
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    watcher_ = std::move(*watcher);
    auto tray = platform::create_appindicator_tray(app_, spec_for(app_, menu), runtime_dir_);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    tray_ = *tray;
    ASSERT_NO_FATAL_FAILURE(await_registration());
  }

  // Icons of other processes on this bus register too; ours is the one on our connection.
  void await_registration() {
    // Answers an empty Item while no registered item sits on our connection, so an empty bus_name
    // means not yet registered.
    auto ours = [&] {
      for (const auto& item : watcher_->items())
        if (item.bus_name == own_name_) return item;
      return test::StatusNotifierWatcher::Item{};
    };
    ASSERT_TRUE(test::iterate_until([&] { return !ours().bus_name.empty(); }, 5s))
        << "the indicator never registered with the tray host; ours " << own_name_ << ", got " << [&] {
             std::string all;
             for (const auto& item : watcher_->items()) all += item.bus_name + item.path + " ";
             return all;
           }();
    item_ = ours();
    // The Menu property holds the object path of the exported menu, which menu() and click() use.
    auto path = test::get_property(bus(), item_.bus_name, item_.path, ITEM, "Menu");
    ASSERT_TRUE(path.has_value()) << path.error();
    menu_path_ = g_variant_get_string(path->get(), nullptr);
  }

  // Valid only once watcher_ is set by start_registered or by a test that starts the host itself.
  GDBusConnection* bus() const { return watcher_->connection(); }
  std::vector<Entry> menu() { return read_menu(bus(), item_, menu_path_); }

  // Clicks the exported entry with this label, as a panel does when the user picks it.
  void click(const std::string& label) {
    auto sent = test::click_menu_entry(bus(), item_.bus_name, menu_path_, label);
    EXPECT_TRUE(sent.has_value()) << sent.error();
  }

  std::unique_ptr<test::BusNameLock> lock_;
  GDBusConnection* session_ = nullptr;
  std::string own_name_, base_, runtime_dir_;
  RecordingApp app_{""};
  std::unique_ptr<test::StatusNotifierWatcher> watcher_;
  std::shared_ptr<shell::TrayIcon> tray_;
  test::StatusNotifierWatcher::Item item_;
  std::string menu_path_;
};

TEST_F(TrayForReal, RegistersItsIconTitleAndMenuAndShowsAReplacedMenu) {
  ASSERT_NO_FATAL_FAILURE(start_registered(six_items("Status: Polling Inactive")));
  EXPECT_TRUE(test::iterate_until([] { return platform::tray_host_available(); }, 3s));

  EXPECT_EQ(string_property(bus(), item_, "Id"), "com.quorlemint.printer");
  EXPECT_EQ(string_property(bus(), item_, "Category"), "ApplicationStatus");
  EXPECT_EQ(string_property(bus(), item_, "Status"), "Active");
  EXPECT_EQ(string_property(bus(), item_, "Title"), "Quorlemint Printer");

  // The icon a panel loads: the theme path joined with the icon name, holding our pixels.
  const std::string theme_path = string_property(bus(), item_, "IconThemePath");
  EXPECT_EQ(theme_path, runtime_dir_);
  // A panel loads IconThemePath joined with IconName plus .png; that file must hold our pixels.
  const std::string icon_file = theme_path + "/" + string_property(bus(), item_, "IconName") + ".png";
  EXPECT_EQ(mode_of(runtime_dir_), 0700u);
  EXPECT_EQ(mode_of(icon_file), 0600u);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(icon_file.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 16);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 16);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  // A rowstride of 64 is 16 pixels times 4 bytes, so the rows sit back to back and the 1024 bytes
  // compare as one block with test_icon().
  ASSERT_EQ(gdk_pixbuf_get_rowstride(pixbuf), 64);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  EXPECT_EQ(std::vector<unsigned char>(pixels, pixels + 16 * 16 * 4), test_icon());
  g_object_unref(pixbuf);

  // Each case replaces the whole menu and the panel reads it back in order.
  const std::vector<std::pair<std::string, shell::TrayMenu>> cases = {
      {"at start", six_items("Status: Polling Inactive")},
      {"polling", six_items("Status: Polling Active")},
      {"same again", six_items("Status: Polling Active")},
      {"not polling", six_items("Status: Polling Inactive")},
      {"fewer items", {{{"quit", "Quit", true}, {"about", "About", false}}}},
  };
  for (const auto& [name, items] : cases) {
    SCOPED_TRACE(name);
    // The at-start menu is the one the icon was made with, so only the later cases call set_menu.
    if (name != "at start") {
      ASSERT_TRUE(tray_->set_menu(items).has_value());
    }
    std::vector<Entry> entries;
    // The panel's view updates asynchronously, so the menu is re-read for up to 3 s until it
    // matches. Repeating the same menu must also settle.
    EXPECT_TRUE(test::iterate_until(
        [&] {
          entries = menu();
          return shown(entries) == shown(items);
        },
        3s))
        << "panel shows " << entries.size() << " entries";
    for (const auto& entry : entries)
      EXPECT_EQ(entry.other_properties, std::vector<std::string>{}) << "plain item: " << entry.label;
  }
}

TEST_F(TrayForReal, ClickedEntriesReachTheMenuHandlerAndDisabledOnesDoNot) {
  ASSERT_NO_FATAL_FAILURE(start_registered(six_items("Status: Polling Inactive")));

  // Disabled entries first: when the enabled click after them arrives, nothing else may have.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"Show Window"}, "show"},
      {{"Hide Window"}, "hide"},
      {{"Version: 2.0.33", "Status: Polling Inactive", "Check for Updates"}, "update"},
      {{"Quit"}, "quit"},
  };
  for (const auto& [labels, id] : cases) {
    SCOPED_TRACE(id);
    app_.menu_ids.clear();
    // Disabled labels are clicked before the enabled one. After the first id arrives, 20 ms more
    // of the loop let any stray click land before the list must hold only that id.
    for (const auto& label : labels) click(label);
    EXPECT_TRUE(test::iterate_until([&] { return !app_.menu_ids.empty(); }, 3s));
    test::iterate_for(20ms);
    EXPECT_EQ(app_.menu_ids, std::vector<std::string>{id});
  }

  // The replaced menu's entries carry their own ids.
  ASSERT_TRUE(tray_->set_menu(six_items("Status: Polling Active")).has_value());
  ASSERT_TRUE(
      test::iterate_until([&] { return shown(menu()) == shown(six_items("Status: Polling Active")); }, 3s));
  app_.menu_ids.clear();
  // The disabled status entry of the replaced menu is clicked first; only update may arrive.
  click("Status: Polling Active");
  click("Check for Updates");
  EXPECT_TRUE(test::iterate_until([&] { return !app_.menu_ids.empty(); }, 3s));
  test::iterate_for(20ms);
  EXPECT_EQ(app_.menu_ids, std::vector<std::string>{"update"});
}

TEST_F(TrayForReal, TheHostsSecondaryActivateIsALeftButtonReleaseClick) {
  ASSERT_NO_FATAL_FAILURE(start_registered(six_items("Status: Polling Inactive")));

  struct Case {
    const char* name;
    const char* method;
    GVariant* (*params)();
    bool delivered;
  };
  // Activate must come back as an unknown method with no event. Both secondary activations,
  // including after a menu replacement, must arrive as a single left-button release.
  const Case cases[] = {
      {"activate: unknown to the indicator, so the host opens the menu", "Activate",
       [] { return g_variant_new("(ii)", 10, 20); }, false},
      {"secondary activate", "SecondaryActivate", [] { return g_variant_new("(ii)", 10, 20); }, true},
      {"the indicator's own secondary activate", "XAyatanaSecondaryActivate",
       [] { return g_variant_new("(u)", 0u); }, true},
      {"secondary activate after the menu was replaced", "SecondaryActivate",
       [] { return g_variant_new("(ii)", 0, 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case whose name says replaced first swaps in a new menu and waits for the panel to show
    // it.
    if (std::string(c.name).find("replaced") != std::string::npos) {
      ASSERT_TRUE(tray_->set_menu(six_items("Status: Polling Active")).has_value());
      ASSERT_TRUE(test::iterate_until(
          [&] { return shown(menu()) == shown(six_items("Status: Polling Active")); }, 3s));
    }
    app_.tray_events.clear();
    auto answered = test::call_method(bus(), item_.bus_name, item_.path, ITEM, c.method, c.params());
    // A secondary activate that reached nothing would leave the list empty; so would Activate.
    test::iterate_until([&] { return !app_.tray_events.empty(); }, c.delivered ? 3s : 200ms);
    if (!c.delivered) {
      // The indicator leaves Activate unknown; a host opens the menu for it instead.
      ASSERT_FALSE(answered.has_value());
      EXPECT_NE(answered.error().find("UnknownMethod"), std::string::npos) << answered.error();
      EXPECT_TRUE(app_.tray_events.empty());
      continue;
    }
    EXPECT_TRUE(answered.has_value()) << answered.error();
    ASSERT_EQ(app_.tray_events.size(), 1u);
    const auto& event = app_.tray_events.front();
    EXPECT_EQ(event.kind, shell::TrayEvent::Kind::Click);
    EXPECT_EQ(event.button, shell::TrayEvent::Button::Left);
    EXPECT_EQ(event.state, shell::TrayEvent::ButtonState::Up);
    EXPECT_EQ(event.id, "com.quorlemint.printer");
    EXPECT_TRUE(app_.menu_ids.empty()) << "no menu item was picked";
  }
}

TEST_F(TrayForReal, WithoutATrayHostTheIconStillWorksAndRegistersWhenOneComes) {
  // The answer follows the host's name on the bus, as the main loop hears of it.
  EXPECT_TRUE(test::iterate_until([] { return !platform::tray_host_available(); }, 3s));
  auto tray = platform::create_appindicator_tray(app_, spec_for(app_, six_items("Status: Polling Inactive")),
                                                 runtime_dir_);
  ASSERT_TRUE(tray.has_value()) << tray.error();
  test::iterate_for(600ms);  // past the indicator's switch to its fallback icon
  // A menu replaced while no host is listening must still be what the host reads after the icon
  // registers.
  EXPECT_TRUE((*tray)->set_menu(six_items("Status: Polling Active")).has_value());
  test::iterate_for(50ms);

  auto watcher = test::StatusNotifierWatcher::start();
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  watcher_ = std::move(*watcher);
  EXPECT_TRUE(test::iterate_until([] { return platform::tray_host_available(); }, 3s));
  ASSERT_NO_FATAL_FAILURE(await_registration()) << "a host that came later";
  EXPECT_EQ(shown(menu()), shown(six_items("Status: Polling Active")));

  watcher_.reset();
  EXPECT_TRUE(test::iterate_until([] { return !platform::tray_host_available(); }, 3s)) << "a host that left";
}

// In a process of its own, so the environment of this one and its bus threads stay untouched.
const bool busless_look = testing::register_child_work("look for a tray host without a bus", [](const json&) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  // With no bus address and an unusable runtime folder, this reports what tray_host_available
  // answers, as the finding the parent reads.
  return json{{"tray host", platform::tray_host_available()}};
});

TEST_F(TrayForReal, WithoutASessionBusThereIsNoTrayHost) {
  // Runs the work registered under this name in a new process and compares the findings it sends
  // back.
  testing::AgentChild child("look for a tray host without a bus");
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.findings(), json({{"tray host", false}})) << "a tray host was reported without a bus";
}

TEST_F(TrayForReal, TheIconFileStaysPrivate) {
  const std::string icon_name = "com.quorlemint.printer-tray.png";
  // A file outside every tested folder. A planted symlink points at it, and it must still read
  // keep after all cases.
  const std::string victim = base_ + "/victim";
  struct Case {
    std::string name;
    std::function<std::string(const std::string& base)> prepare;  // answers the folder to use
    bool made;
  };
  const std::vector<Case> cases = {
      {"missing folders are made", [](const std::string& b) { return b + "/a/b/c"; }, true},
      {"a trailing slash is dropped", [](const std::string& b) { return b + "/slash/"; }, true},
      {"an open folder is narrowed",
       [](const std::string& b) {
         fs::create_directory(b + "/open");
         ::chmod((b + "/open").c_str(), 0777);
         return b + "/open";
       },
       true},
      {"a symlink at the icon is replaced, not followed",
       [&](const std::string& b) {
         fs::create_directory(b + "/planted");
         ::chmod((b + "/planted").c_str(), 0700);
         std::ofstream(victim) << "keep";
         fs::create_symlink(victim, b + "/planted/" + icon_name);
         return b + "/planted";
       },
       true},
      {"a symlinked folder is refused",
       [](const std::string& b) {
         fs::create_directory(b + "/real");
         fs::create_directory_symlink(b + "/real", b + "/link");
         return b + "/link";
       },
       false},
      {"a file in place of the folder is refused",
       [](const std::string& b) {
         std::ofstream(b + "/file") << "x";
         return b + "/file";
       },
       false},
      {"a relative folder is refused", [](const std::string&) { return std::string("relative/tray"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // prepare builds the case's folder under base_ and answers the path handed to the tray.
    const std::string folder = c.prepare(base_);
    auto tray = platform::create_appindicator_tray(app_, spec_for(app_, six_items("s")), folder);
    ASSERT_EQ(tray.has_value(), c.made) << (tray ? "" : tray.error());
    // A refused folder must not have received the icon file.
    if (!c.made) {
      EXPECT_FALSE(fs::exists(folder + "/" + icon_name));
      continue;
    }
    // lexically_normal keeps a trailing slash, so it is trimmed by hand. For example, base/slash/
    // becomes base/slash before the modes are read.
    const std::string dir = fs::path(folder).lexically_normal().string();
    const std::string trimmed = dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
    EXPECT_EQ(mode_of(trimmed), 0700u);
    EXPECT_EQ(mode_of(trimmed + "/" + icon_name), 0600u);
    // symlink_status does not follow links, so a planted symlink left at the icon's place would
    // fail this check.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(trimmed + "/" + icon_name)));
    // Exactly one entry, the icon, must remain in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(trimmed), fs::directory_iterator()), 1)
        << "no temporary file left";
  }
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");

  // Pixels that do not fill the icon are refused before anything is written.
  auto bad = spec_for(app_, six_items("s"));
  // 768 bytes, three per pixel instead of four, which is 256 bytes short of a 16x16 RGBA icon.
  bad.rgba.resize(16 * 16 * 3);
  const std::string folder = base_ + "/short";
  auto tray = platform::create_appindicator_tray(app_, bad, folder);
  ASSERT_FALSE(tray.has_value());
  // The refusal comes before any folder is made.
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace qp
