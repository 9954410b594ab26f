/*
 * Turns a command's argument rules into typed values taken from the page's JSON payload, and words
 * every refusal the same way. read_args walks the rules in order and calls read_arg for each one.
 * read_arg finds the key, refuses bytes payloads and over-deep values, and then hands the JSON to
 * read_value, which checks the kind and builds the matching variant alternative. Each failure
 * comes back wrapped by rejection, so the page always sees the command and the key, and each index
 * in Args matches its rule's position.
 */
#include "shell/args.hpp"

#include "printing/json_depth.hpp"
#include "shell/command_table.hpp"

namespace qp::shell {
namespace {

using nlohmann::json;

// Names the found value in a type error. Scalars carry their written form, so 5 gives "integer
// `5`" and "ab" gives `string "ab"`, because write_answer adds the JSON quotes. Containers give
// only their kind.
std::string found_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + write_answer(value) + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + write_answer(value) + "`";
    case json::value_t::number_float:
      return "floating point `" + write_answer(value) + "`";
    case json::value_t::string:
      return "string " + write_answer(value);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return value.type_name();
  }
}

// For command greet and key name this begins "invalid args `name` for command `greet`: ", followed
// by the detail.
std::string rejection(std::string_view command, std::string_view key, std::string_view detail) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return out;
}

// The kinds whose reading copies the whole value, once per nesting level on the stack.
bool copies_value(ArgKind kind) {
  return kind == ArgKind::AnyValue || kind == ArgKind::Array || kind == ArgKind::Config;
}

// The text from a mismatch here is only the inner detail; read_arg adds the command and the key
// around it.
std::expected<ArgValue, std::string> read_value(const ArgRule& rule, const json& value) {
  auto mismatch = [&](std::string_view expected) -> std::expected<ArgValue, std::string> {
    return std::unexpected(invalid_type_text(value, expected));
  };
  switch (rule.kind) {
    case ArgKind::String:
      if (!value.is_string()) return mismatch("a string");
      return ArgValue(value.get<std::string>());
    case ArgKind::Boolean:
      if (!value.is_boolean()) return mismatch("a boolean");
      return ArgValue(value.get<bool>());
    case ArgKind::OptionalString:
      if (value.is_null()) return ArgValue(std::optional<std::string>());
      if (!value.is_string()) return mismatch("a string or null");
      return ArgValue(std::optional<std::string>(value.get<std::string>()));
    case ArgKind::AnyValue:
      return ArgValue(value);
    case ArgKind::Array:
      if (!value.is_array()) return mismatch("a sequence");
      return ArgValue(value);
    case ArgKind::Config: {
      auto config = qp::config_from_json(value);
      if (!config) return std::unexpected(config.error());
      return ArgValue(std::move(*config));
    }
    case ArgKind::App:
      break;
  }
  // An App rule returns before reaching this point in read_arg, so here it only yields the empty
  // monostate.
  return ArgValue();
}

}  // namespace

std::string invalid_type_text(const json& found, std::string_view expected) {
  std::string out = "invalid type: " + found_text(found) + ", expected ";
  out.append(expected);
  return out;
}

std::expected<ArgValue, std::string> read_arg(std::string_view command, const ArgRule& rule,
                                              const ArgPayload& payload) {
  // The handle is never read from the payload, so an App rule succeeds even for a bytes payload
  // and leaves an empty placeholder at its index.
  if (rule.kind == ArgKind::App) return ArgValue();
  const json* arguments = std::get_if<json>(&payload);
  if (!arguments) {
    std::string detail = "command ";
    detail.append(command).append(" expected a value for key ").append(rule.key);
    detail += " but the IPC call used a bytes payload";
    return std::unexpected(rejection(command, rule.key, detail));
  }
  const json* value = nullptr;
  // A payload that is not an object, such as an array, has no keys, so every rule reads as
  // missing.
  if (arguments->is_object()) {
    if (auto it = arguments->find(rule.key); it != arguments->end()) value = &*it;
  }
  if (!value) {
    // Only OptionalString accepts an absent key. AnyValue still requires the key, though it
    // accepts a null value.
    if (rule.kind == ArgKind::OptionalString) return ArgValue(std::optional<std::string>());
    std::string detail = "command ";
    detail.append(command).append(" missing required key ").append(rule.key);
    return std::unexpected(rejection(command, rule.key, detail));
  }
  // Depth is checked only for the kinds that copy the whole value. A string or boolean has no
  // nesting, so it skips the check.
  if (copies_value(rule.kind) && qp::nests_deeper_than(*value))
    return std::unexpected(rejection(command, rule.key,
                                     "recursion limit exceeded: more than " +
                                         std::to_string(qp::MAX_JSON_DEPTH) + " nested arrays or objects"));
  auto read = read_value(rule, *value);
  if (!read) return std::unexpected(rejection(command, rule.key, read.error()));
  return read;
}

std::expected<Args, std::string> read_args(std::string_view command, std::span<const ArgRule> rules,
                                           const ArgPayload& payload) {
  Args args;
  for (const auto& rule : rules) {
    auto value = read_arg(command, rule, payload);
    if (!value) return std::unexpected(value.error());
    args.push(std::move(*value));
  }
  return args;
}

}  // namespace qp::shell
