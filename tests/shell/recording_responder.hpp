#pragma once
// Responders that record each answer of a call, and waiting for answers that tasks send later.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/command_dispatcher.hpp"

namespace qp::testing {

struct Answer {
  bool resolved = false;
  std::string text;  // the JSON text, or the rejection text
  std::thread::id thread;
  nlohmann::json value() const { return nlohmann::json::parse(text); }
};

class RecordingResponder : public shell::Responder {
 public:
  void resolve(std::string json_text) override {
    add({true, std::move(json_text), std::this_thread::get_id()});
  }
  void reject(std::string error_text) override {
    add({false, std::move(error_text), std::this_thread::get_id()});
  }

  // The first answer; fails the test when none arrives in time.
  Answer wait(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, deadline, [&] { return !answers_.empty(); }))
      return {false, "<no answer in time>", {}};
    return answers_.front();
  }
  std::vector<Answer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  void add(Answer answer) {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// Dispatches one call through the real table and waits for its answer.
inline Answer call_command(
    shell::App& app, const std::string& name,
    std::variant<nlohmann::json, std::vector<unsigned char>> args = nlohmann::json::object()) {
  auto responder = std::make_shared<RecordingResponder>();
  if (!shell::dispatch_command(app, {name, std::move(args)}, responder))
    return {false, "Command " + name + " not found", {}};
  return responder->wait();
}

}  // namespace qp::testing
