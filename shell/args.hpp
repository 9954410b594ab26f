#pragma once
// Reading a command's named arguments by kind, with the rejection texts the page receives.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "printing/config.hpp"
#include "shell/command_dispatcher.hpp"

namespace qp::shell {

enum class ArgKind {
  String,          // a JSON string
  Boolean,         // true or false
  OptionalString,  // a JSON string or null; a missing key reads as null
  AnyValue,        // any JSON value, null included
  Array,           // a JSON array of any values
  Config,          // the settings record, read by the settings reader
  App,             // the application handle: supplied by the channel, never read from JSON
};

struct ArgRule {
  std::string_view key;
  ArgKind kind;
};

using ArgPayload = decltype(CommandCall::args);
using ArgValue =
    std::variant<std::monostate, std::string, bool, std::optional<std::string>, nlohmann::json, qp::Config>;

// The values of one call, in the order of its command's arguments.
class Args {
 public:
  const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  bool flag(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  const std::optional<std::string>& optional_text(std::size_t i) const {
    return std::get<std::optional<std::string>>(values_.at(i));
  }
  const nlohmann::json& value(std::size_t i) const { return std::get<nlohmann::json>(values_.at(i)); }
  const qp::Config& config(std::size_t i) const { return std::get<qp::Config>(values_.at(i)); }
  std::size_t size() const { return values_.size(); }
  void push(ArgValue value) { values_.push_back(std::move(value)); }

 private:
  std::vector<ArgValue> values_;
};

// One argument, or "invalid args `{key}` for command `{command}`: {detail}".
std::expected<ArgValue, std::string> read_arg(std::string_view command, const ArgRule& rule,
                                              const ArgPayload& payload);

// Every argument in order; the first that fails ends the reading with its rejection.
std::expected<Args, std::string> read_args(std::string_view command, std::span<const ArgRule> rules,
                                           const ArgPayload& payload);

// "invalid type: {found}, expected {expected}", the found value named as the JSON reader names it.
std::string invalid_type_text(const nlohmann::json& found, std::string_view expected);

}  // namespace qp::shell
