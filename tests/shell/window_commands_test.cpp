#include "shell/window_commands.hpp"

#include <gtest/gtest.h>

#include "recording_app.hpp"
#include "recording_responder.hpp"
#include "stdout_capture.hpp"
#include "support/log_lines.hpp"

namespace qp::shell {
namespace {

using qp::testing::RecordingApp;
using qp::testing::StepOutcome;
using Lines = std::vector<std::string>;

class WindowCommandsTest : public qp::testing::LogClearingTest {};

TEST_F(WindowCommandsTest, EachCommandMakesItsRequestsPrintsLogsAndAnswers) {
  struct Case {
    std::string command;
    bool window;
    StepOutcome steps;
    Lines requests;
    Lines printed;
    Lines logged;
    std::string answer;
  };
  const std::string shown = R"({"message":"Application shown from tray","success":true})";
  const std::string hidden = R"({"message":"Application hidden to tray","success":true})";
  const Lines show_steps = {"show", "unminimize", "set_focus"};
  const std::vector<Case> cases = {
      {"show_from_tray",
       true,
       StepOutcome::Ok,
       show_steps,
       {"Showing application from tray", "Window shown successfully"},
       {"Showing application from tray"},
       shown},
      // A failed or throwing step never stops the next one, nor changes the lines or the answer.
      {"show_from_tray",
       true,
       StepOutcome::Fail,
       show_steps,
       {"Showing application from tray", "Window shown successfully"},
       {"Showing application from tray"},
       shown},
      {"show_from_tray",
       true,
       StepOutcome::Throw,
       show_steps,
       {"Showing application from tray", "Window shown successfully"},
       {"Showing application from tray"},
       shown},
      {"show_from_tray",
       false,
       StepOutcome::Ok,
       {},
       {"Showing application from tray", "No window found to show"},
       {"Showing application from tray"},
       shown},
      {"minimize_to_tray",
       true,
       StepOutcome::Ok,
       {"hide"},
       {"Hiding application to tray", "Window hidden successfully"},
       {"Hiding application to tray"},
       hidden},
      {"minimize_to_tray",
       true,
       StepOutcome::Throw,
       {"hide"},
       {"Hiding application to tray", "Window hidden successfully"},
       {"Hiding application to tray"},
       hidden},
      {"minimize_to_tray",
       false,
       StepOutcome::Ok,
       {},
       {"Hiding application to tray", "No window found to hide"},
       {"Hiding application to tray"},
       hidden},
      {"force_refresh_dock_icon",
       true,
       StepOutcome::Ok,
       {},
       {},
       {},
       R"({"message":"Dock icon refresh completed","success":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.window ? " with a window" : " without a window"));
    log_buffer_testing::clear();
    RecordingApp app;
    app.window->set_steps(c.steps);
    if (!c.window) app.remove_window();
    Lines printed;
    qp::testing::Answer answer;
    {
      qp::testing::StdoutCapture out;
      answer = qp::testing::call_command(app, c.command);
      printed = out.lines();
    }
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.text, c.answer);
    EXPECT_EQ(app.timeline->entries(), c.requests);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(qp::testing::logged_messages(), c.logged);
  }
}

TEST_F(WindowCommandsTest, MinimizeThenShowLogsBothInOrder) {
  RecordingApp app;
  qp::testing::StdoutCapture out;
  (void)qp::testing::call_command(app, "minimize_to_tray");
  (void)qp::testing::call_command(app, "show_from_tray");
  EXPECT_EQ(app.timeline->entries(), (Lines{"hide", "show", "unminimize", "set_focus"}));
  EXPECT_EQ(qp::testing::logged_messages(),
            (Lines{"Hiding application to tray", "Showing application from tray"}));
}

}  // namespace
}  // namespace qp::shell
