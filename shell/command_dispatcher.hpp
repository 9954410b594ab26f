#pragma once
// Routes every named command from the page to its body.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "shell/app.hpp"

namespace qp::shell {

// Settles one page call. May be used from any thread; the shell carries the answer back
// through the main loop and ignores all but the first answer.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_text) = 0;  // the answer, already written as JSON
  virtual void reject(std::string error_text) = 0;  // sent to the page as a JSON string
};

struct CommandCall {
  std::string name;
  // A JSON object of named arguments, or the raw bytes of a binary call.
  std::variant<nlohmann::json, std::vector<unsigned char>> args = nlohmann::json::object();
};

// Answers whether `call.name` is a command. True: the call is answered now or by its task.
// False: nothing was sent; the channel answers "Command {name} not found".
bool dispatch_command(App& app, CommandCall call, std::shared_ptr<Responder> responder);

struct CommandRow;
// The same over another table (tests replace bodies); the table must outlive the calls' tasks.
bool dispatch_command_in(const std::vector<CommandRow>& table, App& app, CommandCall call,
                         std::shared_ptr<Responder> responder);

}  // namespace qp::shell
