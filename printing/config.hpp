#pragma once
// The settings record and its file, config.json in the roaming settings folder.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qp {

struct Config {
  std::string domainUrl;
  std::string key;
  std::optional<std::string> printerName;
  std::optional<nlohmann::json> printerMappings;  // never holds JSON null: null reads as absent
  std::optional<bool> openDrawerAfterPrint;
  std::optional<bool> drawerPin;
};

// The full path of config.json; creates its folder on every call.
// When the folder cannot be found or created, logs "Could not find config directory" or
// "Could not create config directory" and answers the empty text: never a path, so reading it gives
// the default record and saving to it fails without writing anywhere.
std::string get_config_path();
// The same, with the failure text as the error.
std::expected<std::string, std::string> find_config_path();

// Reads file text by the reading rules (duplicate keys, BOM and trailing text refused).
std::expected<Config, std::string> parse_config_json(std::string_view text);
// The text with the record's `key` value (the member, or the second element of the array form)
// replaced by asterisks, the rest byte for byte. Nothing when the text is not one JSON value or
// names a member twice: the key could then stand anywhere.
std::optional<std::string> config_text_with_key_masked(std::string_view text);
// Reads an already parsed value (the page's `config` argument).
std::expected<Config, std::string> config_from_json(const nlohmann::json& value);
// All six keys, absent fields as null.
nlohmann::json config_to_json(const Config& config);
// The written form: two-space indentation, declared key order, no trailing newline.
std::expected<std::string, std::string> config_to_pretty_json(const Config& config);

// Command bodies.
std::string get_config_path_command();
std::expected<std::string, std::string> get_environment_domain_url();
std::expected<nlohmann::json, std::string> get_config(const std::string& config_path);
std::expected<nlohmann::json, std::string> save_config(const std::string& config_path, const Config& config);
std::expected<nlohmann::json, std::string> save_printer_mappings(const std::string& config_path,
                                                                 const nlohmann::json& printer_mappings);

}  // namespace qp
