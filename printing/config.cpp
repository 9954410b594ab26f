/*
 * Finds, reads, validates and writes the printer settings file. Reading refuses a byte-order mark
 * and over-deep nesting before parsing with nlohmann::json. TopLevelScanner then walks the already
 * parsed text to refuse repeated member names and to record where each field's value lies, so
 * read_record's type errors can name a line and column. A record is either an object or a
 * six-element array in kFields order, and both read_field and the key masking rely on kFields'
 * indices. Writing lays the fields out in that same order with two-space indents and replaces the
 * file in one step, owner-only, after checking that this user may write it.
 */
#include "printing/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "printing/dotenv.hpp"
#include "printing/json_depth.hpp"
#include "printing/log_buffer.hpp"
#include "printing/text_util.hpp"

namespace qp {
namespace {

using nlohmann::json;

// The file sits in this folder under the roaming application-data folder; find_config_path creates
// the folder when it is missing.
constexpr const char* kConfigFolderName = "quorlemint-printer";
constexpr const char* kConfigFileName = "config.json";

// ---- Reading -------------------------------------------------------------------------------

enum class FieldType { kString, kOptionalString, kAnyValue, kOptionalBool };

struct FieldRule {
  const char* key;
  FieldType type;
};

// This order is both the array form's element order and the written order. read_field tells fields
// apart by index (0 and 1 are the strings, 4 and 5 the booleans), and the masking takes index 1 as
// the key, so reordering breaks both.
constexpr std::array<FieldRule, 6> kFields = {{
    {"domainUrl", FieldType::kString},
    {"key", FieldType::kString},
    {"printerName", FieldType::kOptionalString},
    {"printerMappings", FieldType::kAnyValue},
    {"openDrawerAfterPrint", FieldType::kOptionalBool},
    {"drawerPin", FieldType::kOptionalBool},
}};

// Where the parts of a record stand in the file's text, for error positions.
struct TextLayout {
  std::string_view text;
  std::size_t value_offset = 0;            // the record's first byte
  std::size_t close_offset = 0;            // its closing brace or bracket
  std::vector<std::size_t> field_offsets;  // value offset per field, npos when absent
  std::vector<std::size_t> field_ends;     // one past each present field's value
};

std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {  // count characters, not UTF-8 continuation bytes
      ++column;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Without a layout, as for config_from_json, the message carries no position.
std::string located(std::string message, const TextLayout* layout, std::size_t offset) {
  if (layout) message += position_text(layout->text, offset);
  return message;
}

// The value's type only: values may hold the API key, so they never enter a message.
std::string invalid_type(const json& value, const char* expected, const char* key) {
  return std::string("invalid type: ") + value.type_name() + ", expected " + expected + " for field `" + key +
         "`";
}

std::expected<void, std::string> read_field(Config& config, std::size_t index, const json& value,
                                            const TextLayout* layout) {
  const FieldRule& field = kFields[index];
  auto fail = [&](const char* expected) -> std::expected<void, std::string> {
    // A type error points at the start of the field's value in the text.
    std::size_t offset = layout ? layout->field_offsets[index] : 0;
    return std::unexpected(located(invalid_type(value, expected, field.key), layout, offset));
  };
  switch (field.type) {
    case FieldType::kString:
      if (!value.is_string()) return fail("a string");
      (index == 0 ? config.domainUrl : config.key) = value.get<std::string>();
      break;
    case FieldType::kOptionalString:
      if (value.is_null()) break;
      if (!value.is_string()) return fail("a string or null");
      config.printerName = value.get<std::string>();
      break;
    case FieldType::kAnyValue:
      // Any non-null value is kept as it is; null leaves the mappings unset.
      if (!value.is_null()) config.printerMappings = value;
      break;
    case FieldType::kOptionalBool:
      if (value.is_null()) break;
      if (!value.is_boolean()) return fail("a boolean or null");
      (index == 4 ? config.openDrawerAfterPrint : config.drawerPin) = value.get<bool>();
      break;
  }
  return {};
}

std::expected<Config, std::string> read_record(const json& value, const TextLayout* layout) {
  Config config;
  // In object form, members not in kFields are ignored and absent optional fields stay unset.
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(kFields[i].key);
      if (it == value.end()) {
        // Only domainUrl and key are required; their absence is reported at the record's closing
        // brace.
        if (kFields[i].type == FieldType::kString)
          return std::unexpected(located(std::string("missing field `") + kFields[i].key + "`", layout,
                                         layout ? layout->close_offset : 0));
        continue;
      }
      if (auto read = read_field(config, i, *it, layout); !read) return std::unexpected(read.error());
    }
    return config;
  }
  if (value.is_array()) {
    // The array form must have exactly six elements; nulls fill the optional places.
    if (value.size() != kFields.size())
      return std::unexpected(located(
          "invalid length " + std::to_string(value.size()) + ", expected an array of 6 settings fields",
          layout, layout ? layout->close_offset : 0));
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (auto read = read_field(config, i, value[i], layout); !read) return std::unexpected(read.error());
    return config;
  }
  // Anything else (a string, a number, null) is refused at the value's first byte.
  return std::unexpected(located(std::string("invalid type: ") + value.type_name() +
                                     ", expected a settings object or an array of 6 settings fields",
                                 layout, layout ? layout->value_offset : 0));
}

// Walks the top level of text that already parsed as JSON, so its layout is well formed.
class TopLevelScanner {
 public:
  // The text must already have parsed as JSON: the scanner trusts its structure and checks nothing
  // itself.
  explicit TopLevelScanner(std::string_view text) : text_(text) {}

  // Fills the layout; fails on a record-level member name that occurs twice.
  std::expected<TextLayout, std::string> scan() {
    TextLayout layout{text_, 0, 0, std::vector<std::size_t>(kFields.size(), std::string_view::npos),
                      std::vector<std::size_t>(kFields.size(), std::string_view::npos)};
    skip_whitespace();
    layout.value_offset = pos_;
    char open = peek();
    // A scalar record gets no field offsets and a close offset of 0; read_record then refuses it
    // by type.
    if (open != '{' && open != '[') return layout;
    ++pos_;
    std::set<std::string> names;
    for (std::size_t element = 0;; ++element) {
      std::optional<std::size_t> field;
      skip_whitespace();
      // Either an empty container or the close after the last member.
      if (peek() == '}' || peek() == ']') break;
      if (open == '{') {
        std::size_t name_offset = pos_;
        skip_string();
        // The name is decoded as a JSON string, so an escaped spelling of a name matches the same
        // field and counts as a duplicate of it.
        auto name = json::parse(text_.substr(name_offset, pos_ - name_offset)).get<std::string>();
        if (!names.insert(name).second)
          return std::unexpected("duplicate field `" + name + "`" + position_text(text_, name_offset));
        skip_whitespace();
        ++pos_;  // the colon
        skip_whitespace();
        for (std::size_t i = 0; i < kFields.size(); ++i)
          if (name == kFields[i].key) field = i;
      } else if (element < kFields.size()) {
        field = element;
      }
      if (field) layout.field_offsets[*field] = pos_;
      skip_value();
      // The offset and the end bracket the value's text exactly; the masking replaces that span.
      if (field) layout.field_ends[*field] = pos_;
      skip_whitespace();
      if (peek() == ',') ++pos_;
    }
    layout.close_offset = pos_;
    return layout;
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip_whitespace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  void skip_string() {
    // A backslash skips the byte after it, so an escaped quote does not end the string; the final
    // step passes the closing quote.
    for (++pos_; pos_ < text_.size() && text_[pos_] != '"'; ++pos_)
      if (text_[pos_] == '\\') ++pos_;
    ++pos_;
  }
  void skip_value() {
    if (peek() == '"') return skip_string();
    if (peek() != '{' && peek() != '[') {
      // Numbers, true, false and null run until a delimiter or whitespace.
      while (pos_ < text_.size() &&
             std::string_view(",}] \t\n\r").find(text_[pos_]) == std::string_view::npos)
        ++pos_;
      return;
    }
    // Depth counts brackets outside strings, which are skipped whole; the loop ends just after the
    // matching close.
    int depth = 0;
    do {
      char c = text_[pos_];
      if (c == '"') {
        skip_string();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++pos_;
    } while (depth > 0 && pos_ < text_.size());
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Replays a failed read to learn where it failed: a number overflow's own text has no position.
class FailureLocator : public nlohmann::json_sax<json> {
 public:
  // Every event is accepted; only parse_error records where reading stopped.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::json::exception& error) override {
    // A syntax error ends at the byte that broke it; an overflowing number is pointed at from its start.
    bool whole_token = dynamic_cast<const json::out_of_range*>(&error) && position >= token.size();
    offset_ = whole_token ? position - token.size() : (position > 0 ? position - 1 : 0);
    // Returning false stops the replay at the first error.
    return false;
  }
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_ = 0;
};

// The reader's own text without its prefix, its byte position and the token it last read
// (which may be part of the API key), placed by line and column.
std::string reader_error_text(const json::exception& error, std::string_view text) {
  std::string message = error.what();
  // Drops nlohmann's bracketed exception id, such as "[json.exception.parse_error.101] ".
  if (std::size_t prefix = message.find("] "); prefix != std::string::npos) message.erase(0, prefix + 2);
  if (message.starts_with("parse error"))
    if (std::size_t detail = message.find(": "); detail != std::string::npos) message.erase(0, detail + 2);
  // Cuts out the quoted last-read token and keeps any "; expected ..." that follows it.
  if (std::size_t last_read = message.find("; last read: '"); last_read != std::string::npos) {
    std::size_t expected = message.rfind("'; expected ");
    std::string rest =
        expected != std::string::npos && expected >= last_read ? message.substr(expected + 1) : "";
    message = message.substr(0, last_read) + rest;
  }
  FailureLocator locator;
  // The text is read a second time only to locate the failure.
  json::sax_parse(text, &locator);
  return message + position_text(text, locator.offset());
}

// Whether a value holds more than `levels` nested arrays and objects; stops looking past the bound.
bool nested_deeper_than(const json& value, int levels) {
  // Each array or object counts as one level: with levels 0 any container is too deep, and [[1]]
  // exceeds 1 but not 2.
  if (!value.is_structured()) return false;
  if (levels == 0) return true;
  for (const auto& element : value)
    if (nested_deeper_than(element, levels - 1)) return true;
  return false;
}

// ---- The file ------------------------------------------------------------------------------

std::string os_error_text(int error) { return std::system_category().message(error); }

// The system would cut such a path at the NUL and use another file.
constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Reads the whole file in 16 KiB chunks, retrying interrupted reads, and checks UTF-8 only once
// all the bytes are in.
std::expected<std::string, std::string> read_text_file(const std::string& path) {
  if (has_nul(path)) return std::unexpected(std::string(kNulInPath));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is kept before close can change it.
      int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

bool path_has_metadata(const std::string& path) {
  struct stat info;
  // An empty path or any stat failure, not just a missing file, counts as no file. get_config then
  // answers defaults, and save_printer_mappings starts from an empty record.
  return !path.empty() && !has_nul(path) && ::stat(path.c_str(), &info) == 0;
}

// Why an existing file at `path` must not be replaced: this user may not write it. Root may write
// any file, so for a file of one's own its owner's write bit decides: one made read-only on purpose
// is kept for every user. 0 when it may be replaced or is missing.
int refusal_to_replace(const std::string& path) {
  // With AT_EACCESS, faccessat checks using the effective user. A missing file may be created, so
  // ENOENT gives 0; any other failure returns its errno.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return errno == ENOENT ? 0 : errno;
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & S_IWUSR) == 0)
    return EACCES;
  return 0;
}

// A reader never meets a partial file, and a failed save leaves the old file as it was.
std::expected<void, std::string> write_file_atomically(const std::string& path, std::string_view content) {
  if (has_nul(path)) return std::unexpected(std::string(kNulInPath));
  // An empty path, which get_config_path returns on failure, is refused as a missing file.
  const int refused = path.empty() ? ENOENT : refusal_to_replace(path);
  if (refused != 0) return std::unexpected(platform::FileError{refused, path}.message_with_code());
  auto written = platform::write_file_atomically(
      path, content, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!written) return std::unexpected(written.error().message_with_code());
  return {};
}

std::expected<void, std::string> write_config(const std::string& path, const Config& config) {
  // The whole text is built before the file is touched, so a record that cannot be written leaves
  // the file as it was.
  auto text = config_to_pretty_json(config);
  if (!text) return std::unexpected(text.error());
  return write_file_atomically(path, *text);
}

}  // namespace

// ---- Public routines -----------------------------------------------------------------------

std::expected<std::string, std::string> find_config_path() {
  auto roaming = platform::roaming_app_data_folder();
  if (!roaming) return std::unexpected(std::string("Could not find config directory"));
  std::filesystem::path folder = *roaming / kConfigFolderName;
  std::error_code ec;
  // Missing levels are created; the is_directory check also refuses a path that exists as
  // something else.
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec))
    return std::unexpected(std::string("Could not create config directory"));
  return utf8_lossy((folder / kConfigFileName).string());
}

std::string get_config_path() {
  auto path = find_config_path();
  // On failure the reason is logged and an empty path is returned.
  if (path) return *path;
  log_line(path.error());
  return {};
}

std::expected<Config, std::string> parse_config_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected("unexpected byte-order mark" + position_text(text, 0));
  // Depth is checked before parsing so the parser never nests past the limit; the returned offset
  // points the message at that bracket.
  if (auto deep = find_too_deep_bracket(text))
    return std::unexpected("recursion limit exceeded" + position_text(text, *deep));
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& error) {
    return std::unexpected(reader_error_text(error, text));
  }
  // Scanning comes after parsing so it only walks valid text; a repeated member name is refused
  // here.
  auto layout = TopLevelScanner(text).scan();
  if (!layout) return std::unexpected(layout.error());
  return read_record(value, &*layout);
}

std::optional<std::string> config_text_with_key_masked(std::string_view text) {
  // Text the reader would refuse before the scan yields nullopt rather than a partial mask.
  if (text.starts_with("\xEF\xBB\xBF") || find_too_deep_bracket(text) || !json::accept(text))
    return std::nullopt;
  auto layout = TopLevelScanner(text).scan();
  if (!layout) return std::nullopt;  // a name given twice: either value may be the key
  constexpr std::size_t kKey = 1;
  const std::size_t begin = layout->field_offsets[kKey], end = layout->field_ends[kKey];
  // Without a key member, the text is returned unchanged.
  if (begin == std::string_view::npos) return std::string(text);
  // A string key becomes a quoted run of eight asterisks, and any other value a bare run: {"key":
  // "abc"} becomes {"key": "********"}. In the array form, the second element is masked.
  const std::string mask = text[begin] == '"' ? "\"********\"" : "********";
  return std::string(text.substr(0, begin)) + mask + std::string(text.substr(end));
}

std::expected<Config, std::string> config_from_json(const json& value) { return read_record(value, nullptr); }

json config_to_json(const Config& config) {
  // Unset fields become null, so the record always has all six members.
  auto optional = [](const auto& field) { return field ? json(*field) : json(); };
  return {
      {"domainUrl", config.domainUrl},
      {"key", config.key},
      {"printerName", optional(config.printerName)},
      {"printerMappings", optional(config.printerMappings)},
      {"openDrawerAfterPrint", optional(config.openDrawerAfterPrint)},
      {"drawerPin", optional(config.drawerPin)},
  };
}

// printerMappings sits one level inside the record, so it may nest one level less than
// MAX_JSON_DEPTH.
std::expected<std::string, std::string> config_to_pretty_json(const Config& config) {
  // A file the reader would refuse is never written: the saved settings must read back.
  if (config.printerMappings && nested_deeper_than(*config.printerMappings, MAX_JSON_DEPTH - 1))
    return std::unexpected("recursion limit exceeded: printerMappings nests more than " +
                           std::to_string(MAX_JSON_DEPTH - 1) + " arrays or objects");
  const json record = config_to_json(config);
  std::string out = "{";
  try {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      // Each value is dumped with two-space indents and then shifted two more spaces for its place
      // in the record. A mappings member indented 2 in its own dump therefore appears indented 4,
      // and its closing brace at 2.
      const std::string value = record[kFields[i].key].dump(2);
      out += i == 0 ? "\n" : ",\n";
      out += "  ";
      out += json(kFields[i].key).dump();
      out += ": ";
      // Nested layout one level deeper, in one pass: strings never hold a raw line break once dumped.
      for (std::size_t start = 0;;) {
        const std::size_t line_end = value.find('\n', start);
        if (line_end == std::string::npos) {
          out.append(value, start);
          break;
        }
        out.append(value, start, line_end + 1 - start);
        out += "  ";
        start = line_end + 1;
      }
    }
  } catch (const json::exception& error) {
    std::string what = error.what();
    std::size_t prefix = what.find("] ");
    return std::unexpected(prefix == std::string::npos ? what : what.substr(prefix + 2));
  }
  out += "\n}";
  return out;
}

std::string get_config_path_command() { return get_config_path(); }

std::expected<std::string, std::string> get_environment_domain_url() {
  // A value that is not valid UTF-8 counts as missing.
  auto value = environment_or_dotenv_value("DOMAIN_URL");
  if (!value || !is_valid_utf8(*value))
    return std::unexpected(
        std::string("DOMAIN_URL environment variable is required. Please create a .env file in the ") +
        QP_SOURCE_FOLDER_NAME + " directory.");
  return *value;
}

std::expected<json, std::string> get_config(const std::string& config_path) {
  if (!path_has_metadata(config_path)) {
    // With no file, the defaults are returned but not written: the environment's domain or an
    // empty one, an empty key, printer POS80, empty mappings, and both drawer flags false.
    Config answer_default{
        get_environment_domain_url().value_or(""), "", "POS80", json::object(), false, false};
    return config_to_json(answer_default);
  }
  auto text = read_text_file(config_path);
  if (!text) return std::unexpected(text.error());
  auto config = parse_config_json(*text);
  if (!config) return std::unexpected(config.error());
  // A file that reads is returned through config_to_json, so every field appears, null where
  // unset.
  return config_to_json(*config);
}

std::expected<json, std::string> save_config(const std::string& config_path, const Config& config) {
  if (auto written = write_config(config_path, config); !written) return std::unexpected(written.error());
  return json{{"success", true}};
}

std::expected<json, std::string> save_printer_mappings(const std::string& config_path,
                                                       const json& printer_mappings) {
  // Without a file, the other fields start empty and unset, unlike get_config's defaults.
  Config config{"", "", std::nullopt, std::nullopt, false, false};
  if (path_has_metadata(config_path)) {
    // A file that cannot be read or validated stops the save, so such a file is never overwritten.
    auto text = read_text_file(config_path);
    if (!text) return std::unexpected(text.error());
    auto read = parse_config_json(*text);
    if (!read) return std::unexpected(read.error());
    config = std::move(*read);
  }
  // Null mappings are cleared, and the field is written as null.
  config.printerMappings = printer_mappings.is_null() ? std::nullopt : std::optional<json>(printer_mappings);
  if (auto written = write_config(config_path, config); !written) return std::unexpected(written.error());
  // Success answers with JSON null, unlike save_config's success object.
  return json();
}

}  // namespace qp
