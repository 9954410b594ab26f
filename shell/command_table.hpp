#pragma once
// Every command the page can call, as data: name, mode, arguments in reading order, body.
// A command is added by adding a row to the table in command_table.cpp.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/command_dispatcher.hpp"

namespace qp::shell {

enum class CommandMode {
  Sync,   // runs on the main thread before the dispatcher returns
  Async,  // runs as its own task, which also reads the arguments
};

// A body's answer: the JSON text written, or the error text the call is rejected with.
using Outcome = std::expected<std::string, std::string>;

// Answers a call once; every later answer is dropped. Copies share the same call.
class Reply {
 public:
  explicit Reply(std::shared_ptr<Responder> responder);
  void operator()(Outcome outcome) const;

 private:
  struct State {
    ~State();  // a call that no body answered is rejected, so none is left waiting
    std::shared_ptr<Responder> responder;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

using CommandBody = std::function<void(App& app, const Args& args, const Reply& reply)>;

struct CommandRow {
  std::string name;
  CommandMode mode;
  std::vector<ArgRule> args;
  CommandBody body;
};

const std::vector<CommandRow>& command_table();

// Answer texts: values as JSON, objects with sorted keys, invalid UTF-8 replaced.
std::string write_answer(const nlohmann::json& value);
// The settings record with its fields in declared order.
Outcome write_config_record(const nlohmann::json& config);

inline constexpr const char* GET_APP_VERSION_ANSWER = "2.0.0";
std::string greet(const std::string& name);

}  // namespace qp::shell
