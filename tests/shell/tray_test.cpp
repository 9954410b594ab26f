/*
 * Tests for the tray code: the icon request create_tray makes and its failure cases,
 * update_tray_status and the polling flag driven through the real command table, and what
 * handle_menu_event and handle_tray_event do to the window, emits and printed output. RecordingApp
 * shows the calls made, and StdoutCapture shows the printed lines. The fixture resets the
 * process-wide tray slot and polling flag before and after each test, because create_tray and the
 * status commands share them. Effects may arrive later, so tests wait for timeline and line counts
 * before comparing.
 */
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include "recording_app.hpp"
#include "recording_responder.hpp"
#include "stdout_capture.hpp"
#include "support/log_lines.hpp"

namespace qp::shell {
namespace {

using nlohmann::json;
using qp::testing::RecordingApp;
using qp::testing::StepOutcome;
using Lines = std::vector<std::string>;

// Expected menu with its items in a fixed order; only the status label changes, so comparing whole
// menus shows exactly which status was applied.
TrayMenu menu_with(const std::string& status) {
  return {{
      {"show", "Show Window", true},
      {"hide", "Hide Window", true},
      {"version", "Version: 2.0.33", false},
      {"status", status, false},
      {"update", "Check for Updates", true},
      {"quit", "Quit", true},
  }};
}

class TrayTest : public qp::testing::LogClearingTest {
 protected:
  // Resetting here stops a tray kept by an earlier test from receiving this test's updates;
  // TearDown repeats the reset for the next test.
  void SetUp() override {
    LogClearingTest::SetUp();
    tray_slot().reset();
    set_polling_status(false);
  }
  void TearDown() override {
    tray_slot().reset();
    set_polling_status(false);
    LogClearingTest::TearDown();
  }
  // Shared app for tests that use one app; table-driven tests declare a fresh local app for each
  // case instead.
  RecordingApp app;
};

TEST_F(TrayTest, CreatedIconCarriesTooltipImageMenuAndHandlers) {
  struct Case {
    std::optional<std::string> product_name;
    std::string tooltip;
  };
  // With a product name, the tooltip equals it; without one, create_tray falls back to "Printer
  // App".
  for (const auto& c :
       std::vector<Case>{{"Quorlemint Printer", "Quorlemint Printer"}, {std::nullopt, "Printer App"}}) {
    SCOPED_TRACE(c.tooltip);
    // The previous case's create_tray stored its icon in the slot, so the slot is cleared before
    // each case.
    tray_slot().reset();
    RecordingApp app;
    app.mutable_context().product_name = c.product_name;
    ASSERT_TRUE(create_tray(app).has_value());
    ASSERT_EQ(app.tray_requests.size(), 1u);
    const TrayIconSpec& made = app.tray_requests[0];
    EXPECT_EQ(made.tooltip, c.tooltip);
    EXPECT_EQ(made.menu, menu_with("Status: Polling Inactive"));
    // The tray image is the context's default window icon, with its bytes and its 16 by 16 size
    // passed through.
    EXPECT_EQ(made.rgba, app.context().default_window_icon->rgba);
    EXPECT_EQ(made.width, 16u);
    EXPECT_EQ(made.height, 16u);
    // The handlers are the real ones.
    qp::testing::StdoutCapture out;
    // Calling the handlers stored in the spec shows they are the real ones: quit exits with code
    // 0, and a Leave event is only printed.
    made.on_menu(app, "quit");
    TrayEvent leave;
    leave.kind = TrayEvent::Kind::Leave;
    made.on_tray(app, leave);
    // Only the exit is recorded, because the Leave event calls no window step.
    EXPECT_EQ(app.timeline->entries(), Lines{"exit 0"});
    EXPECT_EQ(out.lines().at(0), "Quit menu item clicked");
    EXPECT_TRUE(out.lines().at(1).starts_with("Unhandled tray event: Leave"));
  }
}

TEST_F(TrayTest, TrayCreationFailsOnAMenuIconOrHostError) {
  struct Case {
    std::string name;
    std::function<void(RecordingApp&)> arrange;
    std::string error;
  };
  // In each case the request either never reaches the host or is refused by it, so tray_requests
  // stays empty in every case.
  const std::vector<Case> cases = {
      {"menu refused", [](RecordingApp& a) { a.menu_error = "bad menu"; }, "bad menu"},
      {"no icon", [](RecordingApp& a) { a.mutable_context().default_window_icon.reset(); },
       "the application has no default window icon for the tray"},
      {"short icon", [](RecordingApp& a) { a.mutable_context().default_window_icon->rgba.resize(10); },
       "the default window icon is not a complete RGBA image"},
      {"host refused", [](RecordingApp& a) { a.tray_error = "no tray"; }, "no tray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app;
    c.arrange(app);
    auto created = create_tray(app);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), c.error);
    EXPECT_TRUE(app.tray_requests.empty());
    // Nothing was kept, so a later status update has nothing to change.
    app.menu_error.reset();
    EXPECT_TRUE(update_tray_status(app).has_value());
  }
}

TEST_F(TrayTest, StatusItemChangesOnlyWhenTheTrayIsUpdated) {
  ASSERT_TRUE(create_tray(app).has_value());
  qp::testing::StdoutCapture out;
  // call_command returns the resolved JSON text, so a command with no result reads "null".
  EXPECT_EQ(qp::testing::call_command(app, "set_polling_status", json{{"isActive", true}}).text, "null");
  EXPECT_EQ(qp::testing::call_command(app, "get_polling_status").text, "true");
  // Setting the flag only changes the stored value; no menu reaches the icon until an update is
  // made.
  EXPECT_TRUE(app.icon->menus().empty()) << "setting the flag leaves the tray alone";

  // Each update sends a whole menu built from the current flag even when nothing changed, so two
  // identical menus are expected.
  EXPECT_EQ(qp::testing::call_command(app, "update_tray_status").text, "null");
  EXPECT_EQ(qp::testing::call_command(app, "update_tray_status").text, "null");
  (void)qp::testing::call_command(app, "set_polling_status", json{{"isActive", false}});
  EXPECT_EQ(qp::testing::call_command(app, "update_tray_status").text, "null");
  EXPECT_EQ(app.icon->menus(),
            (std::vector<TrayMenu>{menu_with("Status: Polling Active"), menu_with("Status: Polling Active"),
                                   menu_with("Status: Polling Inactive")}));
  // Each update prints one line with its status text. The empty log below shows these lines go to
  // standard output only.
  EXPECT_EQ(out.lines(), (Lines{"Updating tray status: Status: Polling Active",
                                "Updating tray status: Status: Polling Active",
                                "Updating tray status: Status: Polling Inactive"}));
  EXPECT_TRUE(qp::testing::logged_messages().empty());
}

TEST_F(TrayTest, UpdateTrayStatusFailuresAndUnusableSlot) {
  ASSERT_TRUE(create_tray(app).has_value());
  qp::testing::StdoutCapture out;
  set_polling_status(true);

  // The menu cannot be built: the text is the rejection and the old menu stays.
  app.menu_error = "menu item refused";
  // The refused validation rejects the command with the validator's text, and set_menu is never
  // reached, so the icon has no menus.
  auto refused = qp::testing::call_command(app, "update_tray_status");
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.text, "menu item refused");
  EXPECT_TRUE(app.icon->menus().empty());
  app.menu_error.reset();

  // The icon refuses the menu: ignored.
  app.icon->set_outcome(StepOutcome::Fail);
  EXPECT_EQ(qp::testing::call_command(app, "update_tray_status").text, "null");
  EXPECT_EQ(app.icon->menus().size(), 1u);

  // A holder that fails while holding leaves the slot unusable: later updates do nothing.
  app.icon->set_outcome(StepOutcome::Throw);
  EXPECT_EQ(qp::testing::call_command(app, "update_tray_status").text, "null");
  EXPECT_FALSE(tray_slot().usable());
  app.icon->set_outcome(StepOutcome::Ok);
  // With the slot unusable, the icon is never asked again, so the count stays at 2 even though the
  // outcome is Ok again.
  EXPECT_EQ(qp::testing::call_command(app, "update_tray_status").text, "null");
  EXPECT_EQ(app.icon->menus().size(), 2u);
}

TEST_F(TrayTest, AnUnusableSlotAtStartKeepsNoIcon) {
  // The icon is still created and requested, but it is not kept in the poisoned slot, so the later
  // update never reaches it.
  tray_slot().poison();
  ASSERT_TRUE(create_tray(app).has_value()) << "the icon still shows";
  ASSERT_EQ(app.tray_requests.size(), 1u);
  set_polling_status(true);
  EXPECT_TRUE(update_tray_status(app).has_value());
  EXPECT_TRUE(app.icon->menus().empty());
}

TEST_F(TrayTest, MenuEventsActPrintAndLogNothing) {
  struct Case {
    std::string id;
    bool window;
    std::optional<std::string> emit_error;
    Lines timeline;
    Lines printed;
  };
  const Lines show = {"show", "unminimize", "set_focus"};
  const std::string emitted = "emit check-for-updates null";
  // update brings the window forward before emitting, or only emits when there is no window, and a
  // failed emit is printed. Ids are matched case-sensitively, the non-clickable version item
  // counts as unknown, and unknown ids are printed quoted and escaped.
  const std::vector<Case> cases = {
      {"show",
       true,
       {},
       show,
       {"Show menu item clicked", "Showing application from tray", "Window shown successfully"}},
      {"show",
       false,
       {},
       {},
       {"Show menu item clicked", "Showing application from tray", "No window found to show"}},
      {"hide", true, {}, {"hide"}, {"Hide menu item clicked"}},
      {"hide", false, {}, {}, {"Hide menu item clicked"}},
      {"update", true, {}, {"show", "unminimize", "set_focus", emitted}, {"Update menu item clicked"}},
      {"update", false, {}, {emitted}, {"Update menu item clicked"}},
      {"update",
       true,
       "no listener",
       {"show", "unminimize", "set_focus", emitted},
       {"Update menu item clicked", "Failed to emit update event: no listener"}},
      {"quit", true, {}, {"exit 0"}, {"Quit menu item clicked"}},
      {"version", true, {}, {}, {"Unknown menu item: \"version\""}},
      {"Show", true, {}, {}, {"Unknown menu item: \"Show\""}},
      {"odd\nid", true, {}, {}, {"Unknown menu item: \"odd\\nid\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.window ? " with a window" : " without a window"));
    // All cases share one test, so the log buffer is cleared to keep each case's expected log
    // separate.
    log_buffer_testing::clear();
    RecordingApp app;
    app.emit_error = c.emit_error;
    if (!c.window) app.remove_window();
    qp::testing::StdoutCapture out;
    handle_menu_event(app, c.id);
    // Waiting for the expected count first, then comparing exactly, also catches extra entries
    // present at that moment.
    EXPECT_TRUE(app.timeline->wait_for(c.timeline.size()));
    EXPECT_EQ(out.wait_for_lines(c.printed.size()), c.printed);
    EXPECT_EQ(app.timeline->entries(), c.timeline);
    // Of all the printed lines, only the show path's "Showing application from tray" also goes to
    // the log.
    Lines logged = c.id == "show" ? Lines{"Showing application from tray"} : Lines{};
    EXPECT_EQ(qp::testing::logged_messages(), logged) << "menu lines go to standard output only";
  }
}

TEST_F(TrayTest, TrayEventsToggleOnLeftReleaseOnly) {
  using K = TrayEvent::Kind;
  using B = TrayEvent::Button;
  using S = TrayEvent::ButtonState;
  // Every event shares the same id and position, so the printed descriptions share one rect text.
  // The rect origin is never set and prints as 0, 0.
  auto event = [](K kind, B button = B::Left, S state = S::Up) {
    TrayEvent e;
    e.kind = kind;
    e.button = button;
    e.state = state;
    e.id = "tray";
    e.x = 12;
    e.y = 7.5;
    e.rect_width = 16;
    e.rect_height = 16;
    return e;
  };
  const std::string toggling = "Tray icon clicked - toggling window";
  const std::string rect = "position: (12, 7.5), rect: (0, 0, 16 x 16)";
  struct Case {
    std::string name;
    TrayEvent event;
    bool window;
    std::expected<bool, std::string> visible;
    Lines timeline;
    Lines printed;
  };
  // Only a left-button Click in the Up state toggles. A visible window is hidden, while a hidden
  // window or an unknown visibility takes the show path, and with no window only the toggling line
  // is printed. Every other event prints an Unhandled line: Click shows button and state,
  // DoubleClick shows the button only, and Enter, Move and Leave show the id and position.
  const std::vector<Case> cases = {
      {"release while shown", event(K::Click), true, true, {"is_visible", "hide"}, {toggling}},
      {"release while hidden",
       event(K::Click),
       true,
       false,
       {"is_visible", "show", "unminimize", "set_focus"},
       {toggling, "Showing application from tray", "Window shown successfully"}},
      {"visibility unknown",
       event(K::Click),
       true,
       std::unexpected(std::string("gone")),
       {"is_visible", "show", "unminimize", "set_focus"},
       {toggling, "Showing application from tray", "Window shown successfully"}},
      {"no window", event(K::Click), false, true, {}, {toggling}},
      {"left press",
       event(K::Click, B::Left, S::Down),
       true,
       true,
       {},
       {"Unhandled tray event: Click { id: \"tray\", " + rect + ", button: Left, button_state: Down }"}},
      {"right release",
       event(K::Click, B::Right),
       true,
       true,
       {},
       {"Unhandled tray event: Click { id: \"tray\", " + rect + ", button: Right, button_state: Up }"}},
      {"middle release",
       event(K::Click, B::Middle),
       true,
       true,
       {},
       {"Unhandled tray event: Click { id: \"tray\", " + rect + ", button: Middle, button_state: Up }"}},
      {"double click",
       event(K::DoubleClick),
       true,
       true,
       {},
       {"Unhandled tray event: DoubleClick { id: \"tray\", " + rect + ", button: Left }"}},
      {"enter",
       event(K::Enter),
       true,
       true,
       {},
       {"Unhandled tray event: Enter { id: \"tray\", " + rect + " }"}},
      {"move", event(K::Move), true, true, {}, {"Unhandled tray event: Move { id: \"tray\", " + rect + " }"}},
      {"leave",
       event(K::Leave),
       true,
       true,
       {},
       {"Unhandled tray event: Leave { id: \"tray\", " + rect + " }"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app;
    // The visibility is set even for the no-window case, where it has no effect because
    // first_window returns nullptr.
    app.window->set_visible(c.visible);
    if (!c.window) app.remove_window();
    qp::testing::StdoutCapture out;
    handle_tray_event(app, c.event);
    EXPECT_TRUE(app.timeline->wait_for(c.timeline.size()));
    EXPECT_EQ(out.wait_for_lines(c.printed.size()), c.printed);
    EXPECT_EQ(app.timeline->entries(), c.timeline);
  }
}

TEST_F(TrayTest, HandlersContainAWindowThatThrows) {
  // Every window step now throws, so each handler below must contain the exceptions itself.
  app.window->set_steps(StepOutcome::Throw);
  qp::testing::StdoutCapture out;
  EXPECT_NO_THROW(handle_menu_event(app, "hide"));
  EXPECT_NO_THROW(handle_menu_event(app, "update"));
  EXPECT_NO_THROW(handle_tray_event(app, TrayEvent{}));  // left release while shown: hide throws
  // Steps after a throwing one still run: unminimize and set_focus follow the throwing show, and
  // the emit still happens.
  EXPECT_EQ(app.timeline->entries(), (Lines{"hide", "show", "unminimize", "set_focus",
                                            "emit check-for-updates null", "is_visible", "hide"}));
}

}  // namespace
}  // namespace qp::shell
