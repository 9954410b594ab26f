/*
 * Runs each tray window command through call_command against a RecordingApp, whose window records
 * every request in a timeline. Each case checks the requests, the lines printed to stdout, the
 * lines logged and the answer text, with or without a window and with steps that succeed, fail or
 * throw. A second test checks that two commands in a row keep their log lines in order.
 */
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
  // steps sets how every window request behaves; requests, printed and logged are the expected
  // timeline, stdout lines and log lines.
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
  const Lines showing = {"Showing application from tray"};
  const Lines shown_lines = {"Showing application from tray", "Window shown successfully"};
  const Lines hiding = {"Hiding application to tray"};
  const Lines hidden_lines = {"Hiding application to tray", "Window hidden successfully"};
  // clang-format off
  const std::vector<Case> cases = {
      {"show_from_tray", true, StepOutcome::Ok, show_steps, shown_lines, showing, shown},
      // A failed or throwing step never stops the next one, nor changes the lines or the answer.
      {"show_from_tray", true, StepOutcome::Fail, show_steps, shown_lines, showing, shown},
      {"show_from_tray", true, StepOutcome::Throw, show_steps, shown_lines, showing, shown},
      {"show_from_tray", false, StepOutcome::Ok, {}, {"Showing application from tray", "No window found to show"},
       showing, shown},
      {"minimize_to_tray", true, StepOutcome::Ok, {"hide"}, hidden_lines, hiding, hidden},
      {"minimize_to_tray", true, StepOutcome::Throw, {"hide"}, hidden_lines, hiding, hidden},
      {"minimize_to_tray", false, StepOutcome::Ok, {}, {"Hiding application to tray", "No window found to hide"},
       hiding, hidden},
      {"force_refresh_dock_icon", true, StepOutcome::Ok, {}, {}, {},
       R"({"message":"Dock icon refresh completed","success":true})"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.window ? " with a window" : " without a window"));
    log_buffer_testing::clear();
    RecordingApp app;
    app.window->set_steps(c.steps);
    // Without a window no request is made and the second printed line says so, yet the answer is
    // still the success message.
    if (!c.window) app.remove_window();
    Lines printed;
    qp::testing::Answer answer;
    {
      qp::testing::StdoutCapture out;
      answer = qp::testing::call_command(app, c.command);
      printed = out.lines();
    }
    // resolved shows the command gave an answer even when its steps failed or threw.
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.text, c.answer);
    EXPECT_EQ(app.timeline->entries(), c.requests);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(qp::testing::logged_messages(), c.logged);
  }
}

// A single app serves both commands, so the timeline holds hide followed by the three show steps.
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
