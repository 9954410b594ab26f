/*
 * Test doubles for the shell's application, window and tray icon interfaces that append window
 * steps, emits, visibility checks and exits to one shared Timeline, which tests read or wait on.
 * RecordingApp creates the Timeline and hands it to its RecordingWindow, so window calls and app
 * calls land in a single order. Tests steer failures through the public optional error fields and
 * StepOutcome settings. Each double guards its own state with its own mutex, so handlers running
 * on other threads can call it while the test inspects it. Tray menus are kept per icon rather
 * than on the timeline.
 */
#pragma once
// An application stand-in that records every window request, event, exit and tray call in one
// timeline, so tests can check what happened and in which order.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "web/app_context.hpp"

namespace qp::testing {

// Thread-safe, append-only list of text entries, with a condition variable so a test can block
// until enough entries have arrived.
class Timeline {
 public:
  // The entry is pushed under the lock, but waiters are notified only after the lock is released,
  // so a woken waiter does not stall on a mutex the notifier still holds.
  void add(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }
  // Returns a copy taken under the lock, so the caller can compare it without racing later adds.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Waits until at least `count` entries are there; tasks add theirs from other threads.
  bool wait_for(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    // The predicate form re-checks the size after spurious wakeups. It returns false only when the
    // deadline passes with fewer than count entries, and a count of 0 returns true at once.
    return changed_.wait_for(lock, deadline, [&] { return entries_.size() >= count; });
  }
  // Sends no notification, so a waiter whose count was already reached stays blocked until enough
  // new entries arrive.
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  // Mutable so the const readers entries and wait_for can still lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// How each window step answers.
enum class StepOutcome { Ok, Fail, Throw };

// Each step puts its name on the timeline before consulting the configured outcome, so a failing
// or throwing step is still recorded.
class RecordingWindow : public shell::Window {
 public:
  explicit RecordingWindow(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}

  std::expected<void, std::string> show() override { return step("show"); }
  std::expected<void, std::string> hide() override { return step("hide"); }
  std::expected<void, std::string> unminimize() override { return step("unminimize"); }
  std::expected<void, std::string> set_focus() override { return step("set_focus"); }
  // Records the query, then returns the configured value, which may hold an error. show and hide
  // never change it, so a toggle keeps seeing the same answer.
  std::expected<bool, std::string> is_visible() override {
    timeline_->add("is_visible");
    std::lock_guard lock(mutex_);
    return visible_;
  }

  void set_visible(std::expected<bool, std::string> visible) {
    std::lock_guard lock(mutex_);
    visible_ = std::move(visible);
  }
  void set_steps(StepOutcome outcome) {
    std::lock_guard lock(mutex_);
    steps_ = outcome;
  }

 private:
  // The timeline add happens before this window's mutex is taken, because Timeline has its own
  // lock. Throw raises runtime_error with the text "<name> threw", Fail returns an error value,
  // and Ok returns success.
  std::expected<void, std::string> step(const char* name) {
    timeline_->add(name);
    std::lock_guard lock(mutex_);
    if (steps_ == StepOutcome::Throw) throw std::runtime_error(std::string(name) + " threw");
    if (steps_ == StepOutcome::Fail) return std::unexpected(std::string("the event loop is gone"));
    return {};
  }

  std::shared_ptr<Timeline> timeline_;
  std::mutex mutex_;
  // Defaults to visible, so a tray toggle on a fresh window takes the hide path.
  std::expected<bool, std::string> visible_ = true;
  StepOutcome steps_ = StepOutcome::Ok;
};

// set_menu stores the menu before checking the outcome, so refused and throwing calls are counted
// in menus() as well.
class RecordingTrayIcon : public shell::TrayIcon {
 public:
  std::expected<void, std::string> set_menu(const shell::TrayMenu& menu) override {
    std::lock_guard lock(mutex_);
    menus_.push_back(menu);
    if (outcome_ == StepOutcome::Throw) throw std::runtime_error("set_menu threw");
    if (outcome_ == StepOutcome::Fail) return std::unexpected(std::string("menu refused"));
    return {};
  }
  std::vector<shell::TrayMenu> menus() const {
    std::lock_guard lock(mutex_);
    return menus_;
  }
  void set_outcome(StepOutcome outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<shell::TrayMenu> menus_;
  StepOutcome outcome_ = StepOutcome::Ok;
};

// timeline is declared before window, and members initialize in declaration order, so the window
// constructor receives an already created Timeline.
class RecordingApp : public shell::App {
 public:
  RecordingApp()
      : timeline(std::make_shared<Timeline>()), window(std::make_shared<RecordingWindow>(timeline)) {
    context_.product_name = "Quorlemint Printer";
    context_.identifier = "com.quorlemint.printer";
    // A 16 by 16 image at 4 bytes per pixel, 1024 bytes in all, so the byte count matches width
    // times height times 4. A test shortens it to make the image incomplete.
    context_.default_window_icon = web::Icon{std::vector<unsigned char>(16 * 16 * 4, 0x80), 16, 16};
  }

  const web::AppContext& context() const override { return context_; }
  web::AppContext& mutable_context() { return context_; }

  // Returns the same shared window on every call until remove_window is called, and nullptr after
  // that, which lets a test act as an app without a window.
  std::shared_ptr<shell::Window> first_window() override {
    std::lock_guard lock(mutex_);
    return has_window_ ? window : nullptr;
  }
  void remove_window() {
    std::lock_guard lock(mutex_);
    has_window_ = false;
  }

  // Records the event and the dumped payload before checking emit_error, so a null payload gives
  // "emit check-for-updates null" and a failed emit is still on the timeline.
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) override {
    timeline->add("emit " + std::string(event) + " " + payload.dump());
    std::lock_guard lock(mutex_);
    if (emit_error) return std::unexpected(*emit_error);
    return {};
  }
  void exit(int code) override { timeline->add("exit " + std::to_string(code)); }

  // Records every menu it is asked to validate, including the ones it then refuses with
  // menu_error.
  std::expected<void, std::string> validate_menu(const shell::TrayMenu& menu) override {
    std::lock_guard lock(mutex_);
    validated_menus.push_back(menu);
    if (menu_error) return std::unexpected(*menu_error);
    return {};
  }
  // When tray_error is set, it returns the error without recording the spec or creating an icon,
  // so tray_requests stays empty. Otherwise it records the spec and replaces icon with a fresh
  // RecordingTrayIcon.
  std::expected<std::shared_ptr<shell::TrayIcon>, std::string> create_tray_icon(
      shell::TrayIconSpec spec) override {
    std::lock_guard lock(mutex_);
    if (tray_error) return std::unexpected(*tray_error);
    tray_requests.push_back(std::move(spec));
    icon = std::make_shared<RecordingTrayIcon>();
    return icon;
  }

  std::shared_ptr<Timeline> timeline;
  std::shared_ptr<RecordingWindow> window;
  std::shared_ptr<RecordingTrayIcon> icon;  // the last one created
  // Each one, when set, makes the matching call fail with that text; when empty, the call
  // succeeds.
  std::optional<std::string> emit_error, menu_error, tray_error;
  std::vector<shell::TrayMenu> validated_menus;
  std::vector<shell::TrayIconSpec> tray_requests;

 private:
  std::mutex mutex_;
  web::AppContext context_;
  bool has_window_ = true;
};

}  // namespace qp::testing
