/*
 * Tests the printing settings record. It covers reading config.json text into a Config by strict
 * rules, writing it back in one exact pretty form, finding the file's path, and the .env lookup
 * that supplies DOMAIN_URL. Reading errors carry a line and column and never quote the text, and
 * writing refuses anything that would not read back. save_config writes a whole record, while
 * save_printer_mappings reads the file first, changes only the mappings and writes everything
 * again, so a read failure fails it too. Each test runs in its own temporary folder, set as
 * working directory and settings home, with the environment, kept dotenv values and log buffer
 * reset around it.
 */
#include "printing/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "printing/dotenv.hpp"
#include "printing/json_depth.hpp"
#include "printing/log_buffer.hpp"

namespace qp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary and truncating, so the bytes land exactly, a byte-order mark or invalid UTF-8 included.
void write_raw(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Reads every byte; comparing with the bytes written shows a file was left untouched.
std::string read_raw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorted so a listing compares with a fixed list; a stray temporary file fails the comparison.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A private folder as the settings home and working directory, with no DOMAIN_URL around.
class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp fills the XXXXXX in place in the string's buffer, so pattern becomes the new folder's
  // path.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qp-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    saved_cwd_ = fs::current_path();
    // Only variables that were set are saved, so TearDown restores those and leaves the others
    // unset.
    for (const char* name : {"XDG_CONFIG_HOME", "DOMAIN_URL"})
      if (const char* v = std::getenv(name)) saved_env_.emplace_back(name, v);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home").c_str(), 1);
    ::unsetenv("DOMAIN_URL");
    // Working from the private folder makes relative saves and the upward .env search start here.
    fs::current_path(dir_);
    // Dotenv values are kept for the whole process, so without this one test's value would reach
    // the next.
    dotenv_testing::forget_kept_values();
    log_buffer_testing::clear();
    path_ = (dir_ / "config.json").string();
  }
  // Changes back out of dir_ first, since dir_ is about to be removed.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("DOMAIN_URL");
    for (const auto& [name, value] : saved_env_) ::setenv(name.c_str(), value.c_str(), 1);
    dotenv_testing::forget_kept_values();
    std::error_code ec;
    // owner_all lets remove_all enter the folder whatever a test left, and the error codes keep
    // cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // A .env above the private folder would change what these tests see.
  bool outside_dotenv() const { return find_dotenv_file(dir_.parent_path()).has_value(); }

  fs::path dir_;
  fs::path saved_cwd_;
  // Names and values of the variables that were set before the test.
  std::vector<std::pair<std::string, std::string>> saved_env_;
  std::string path_;
};

// The exact written form: two-space indent, members in record order, mapping keys sorted so Bar
// precedes Kitchen, non-ASCII kept raw, and no final line break.
const char* const kFullText = R"({
  "domainUrl": "https://pos.example",
  "key": "k-123",
  "printerName": "POS80",
  "printerMappings": {
    "Bar": "EPSON",
    "Kitchen": {
      "printerName": "Küche"
    }
  },
  "openDrawerAfterPrint": true,
  "drawerPin": false
})";

// The record kFullText holds. The mappings are built Kitchen first, but the json object keeps keys
// sorted, so the written form still matches.
Config full_config() {
  return {"https://pos.example",
          "k-123",
          "POS80",
          json{{"Kitchen", {{"printerName", "Küche"}}}, {"Bar", "EPSON"}},
          true,
          false};
}

// One reading case: either the expected record or the whole error text, chosen by whether error is
// empty.
struct ReadCase {
  const char* what;
  std::string text;
  json expected;      // the record as get_config answers it, when reading succeeds
  std::string error;  // the whole error text, when it fails
};

TEST_F(ConfigTest, ReadsFileTextByTheReadingRules) {
  // How get_config answers a record with only the two required fields: every optional field null.
  const json nulls = {{"domainUrl", "u"},
                      {"key", "k"},
                      {"printerName", nullptr},
                      {"printerMappings", nullptr},
                      {"openDrawerAfterPrint", nullptr},
                      {"drawerPin", nullptr}};
  // update overwrites top-level members, so each case states only what differs from nulls.
  auto with = [&](json changes) {
    json record = nulls;
    record.update(changes);
    return record;
  };
  // A wrong type points at the start of the value, so drawerPin's "yes" is at column 40. A missing
  // field points at the closing brace, a duplicate at the start of the repeated name, a wrong
  // array length at the closing bracket. In the column case, ü is two bytes but one column, so the
  // 7 sits at column 24, not 25.
  const std::vector<ReadCase> cases = {
      {"whole record", kFullText, config_to_json(full_config()), ""},
      {"optional fields absent", R"({"domainUrl":"u","key":"k"})", nulls, ""},
      {"optional fields null",
       R"({"domainUrl":"u","key":"k","printerName":null,"printerMappings":null,"openDrawerAfterPrint":null,"drawerPin":null})",
       nulls, ""},
      {"other members skipped", R"({"DomainUrl":5,"domainUrl":"u","key":"k","extra":{"a":[1]}})", nulls, ""},
      {"mapping duplicates keep the last",
       R"({"domainUrl":"u","key":"k","printerMappings":{"Bar":"A","Bar":"B"}})",
       with({{"printerMappings", {{"Bar", "B"}}}}), ""},
      {"mappings of any type", R"({"domainUrl":"u","key":"k","printerMappings":[1,"x"]})",
       with({{"printerMappings", {1, "x"}}}), ""},
      {"trailing white space", std::string(R"({"domainUrl":"u","key":"k"})") + " \t\r\n\n", nulls, ""},
      {"array form", R"(["u","k","P",{"Bar":"B"},true,null])",
       with({{"printerName", "P"}, {"printerMappings", {{"Bar", "B"}}}, {"openDrawerAfterPrint", true}}), ""},
      {"non-ASCII", R"({"domainUrl":"https://café.example","key":"ключ"})",
       with({{"domainUrl", "https://café.example"}, {"key", "ключ"}}), ""},
      {"missing domainUrl", "{\n  \"key\": \"k\"\n}", nullptr,
       "missing field `domainUrl` at line 3, column 1"},
      {"key null", "{\n  \"domainUrl\": \"u\",\n  \"key\": null\n}", nullptr,
       "invalid type: null, expected a string for field `key` at line 3, column 10"},
      {"column counts characters", R"({"domainUrl":"ü","key":7})", nullptr,
       "invalid type: number, expected a string for field `key` at line 1, column 24"},
      {"boolean mistyped", R"({"domainUrl":"u","key":"k","drawerPin":"yes"})", nullptr,
       "invalid type: string, expected a boolean or null for field `drawerPin` at line 1, column 40"},
      {"printerName mistyped", R"({"domainUrl":"u","key":"k","printerName":80})", nullptr,
       "invalid type: number, expected a string or null for field `printerName` at line 1, column 42"},
      {"duplicate field", "{\"domainUrl\":\"u\",\"key\":\"k\",\n\"drawerPin\":true,\n  \"drawerPin\":false}",
       nullptr, "duplicate field `drawerPin` at line 3, column 3"},
      {"duplicate spelled with an escape",
       R"({"domainUrl":"u","key":"k","drawerPin":true,"drawer\u0050in":true})", nullptr,
       "duplicate field `drawerPin` at line 1, column 45"},
      {"duplicate of another member", R"({"domainUrl":"u","key":"k","x":1,"x":2})", nullptr,
       "duplicate field `x` at line 1, column 34"},
      {"five elements", R"(["u","k",null,null,null])", nullptr,
       "invalid length 5, expected an array of 6 settings fields at line 1, column 24"},
      {"seven elements", R"(["u","k",null,null,null,null,1])", nullptr,
       "invalid length 7, expected an array of 6 settings fields at line 1, column 31"},
      {"array element mistyped", R"(["u",null,null,null,null,null])", nullptr,
       "invalid type: null, expected a string for field `key` at line 1, column 6"},
      {"a string", R"("u")", nullptr,
       "invalid type: string, expected a settings object or an array of 6 settings fields at line 1, column "
       "1"},
      {"null", " null", nullptr,
       "invalid type: null, expected a settings object or an array of 6 settings fields at line 1, column 2"},
      {"empty text", "", nullptr,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line "
       "1, "
       "column 1"},
      {"trailing character", "{\"domainUrl\":\"u\",\"key\":\"k\"}\n x", nullptr,
       "syntax error while parsing value - invalid literal; expected end of input at line 2, column 2"},
      {"trailing brace", R"({"domainUrl":"u","key":"k"}})", nullptr,
       "syntax error while parsing value - unexpected '}'; expected end of input at line 1, column 28"},
      {"number too large", "{\"domainUrl\":\"u\",\"key\":\"k\",\n\"printerMappings\":{\"a\":1e400}}", nullptr,
       "number overflow parsing '1e400' at line 2, column 24"},
      {"byte-order mark", "\xEF\xBB\xBF{\"domainUrl\":\"u\",\"key\":\"k\"}", nullptr,
       "unexpected byte-order mark at line 1, column 1"},
  };
  // Successes compare through config_to_json, so absent and null optional fields read alike.
  for (const auto& c : cases) {
    auto config = parse_config_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value()) << c.what << ": " << config.error();
      EXPECT_EQ(config_to_json(*config), c.expected) << c.what;
    } else {
      ASSERT_FALSE(config.has_value()) << c.what;
      EXPECT_EQ(config.error(), c.error) << c.what;
    }
  }
}

TEST_F(ConfigTest, ReaderErrorsNeverQuoteTheFileText) {
  // A raw line break inside the key's string is a syntax error whose token is the secret itself.
  auto config = parse_config_json("{\"domainUrl\":\"u\",\"key\":\"secret-123\n\"}");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().find("secret-123"), std::string::npos) << config.error();
  EXPECT_NE(config.error().find("at line 1, column 35"), std::string::npos) << config.error();
  // A mistyped value is not quoted either.
  auto mistyped = parse_config_json(R"({"domainUrl":"u","key":"secret-123","drawerPin":"secret-123"})");
  ASSERT_FALSE(mistyped.has_value());
  EXPECT_EQ(mistyped.error().find("secret-123"), std::string::npos) << mistyped.error();
}

TEST_F(ConfigTest, NestingIsBoundedAsTheBackEndsJsonIs) {
  // The text before the mappings is 50 characters long.
  auto record = [](const std::string& mappings) {
    return R"({"domainUrl": "u", "key": "k", "printerMappings": )" + mappings + "}";
  };
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string what, text;
    std::string error;  // empty: it reads
  };
  // The outer object is one level, so mappings nested MAX_JSON_DEPTH - 1 deep reach the limit and
  // one more goes past it. The column is the first bracket past the limit, so 100,000 levels
  // report the same one: reading stops there. Brackets inside a string do not count.
  const std::vector<Case> cases = {
      {"at the limit", record(nested(MAX_JSON_DEPTH - 1)), ""},
      {"one level more", record(nested(MAX_JSON_DEPTH)), "recursion limit exceeded at line 1, column 178"},
      {"brackets in a string", record("\"" + std::string(1000, '[') + "\""), ""},
      {"array form", nested(MAX_JSON_DEPTH + 1), "recursion limit exceeded at line 1, column 129"},
      {"100,000 levels", record(nested(100'000)), "recursion limit exceeded at line 1, column 178"},
      {"100,000 open brackets", std::string(100'000, '{'), "recursion limit exceeded at line 1, column 129"},
  };
  for (const auto& c : cases) {
    write_raw(path_, c.text);
    auto answer = get_config(path_);
    if (c.error.empty())
      EXPECT_TRUE(answer.has_value()) << c.what << ": " << answer.error();
    else
      EXPECT_EQ(answer.error(), c.error) << c.what;
  }

  // What would not read back is never written.
  write_raw(path_, kFullText);
  // deep holds MAX_JSON_DEPTH + 1 arrays, two levels past the limit inside the record, so the save
  // is refused and the file keeps kFullText.
  json deep = json::array();
  for (int i = 0; i < MAX_JSON_DEPTH; ++i) deep = json::array({deep});
  auto refused = save_printer_mappings(path_, deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("recursion limit exceeded")) << refused.error();
  EXPECT_EQ(read_raw(path_), kFullText);
  // MAX_JSON_DEPTH - 1 arrays inside the record are exactly at the limit, like the first reading
  // case, so this saves and reads back equal.
  json deepest_allowed = json::array();
  for (int i = 0; i < MAX_JSON_DEPTH - 2; ++i) deepest_allowed = json::array({deepest_allowed});
  ASSERT_TRUE(save_printer_mappings(path_, deepest_allowed).has_value());
  EXPECT_EQ(get_config(path_).value()["printerMappings"], deepest_allowed);
}

TEST_F(ConfigTest, ReadsAParsedValueByTheSameRulesWithoutPositions) {
  // A parsed value has no positions, so the messages below are the text errors without a location.
  // An extra member is skipped and a null mapping stays absent.
  auto config =
      config_from_json(json{{"domainUrl", "u"}, {"key", "k"}, {"printerMappings", nullptr}, {"x", 1}});
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->printerMappings.has_value());
  const std::vector<std::pair<json, std::string>> failures = {
      {{{"key", "k"}}, "missing field `domainUrl`"},
      {{{"domainUrl", "u"}, {"key", "k"}, {"openDrawerAfterPrint", 1}},
       "invalid type: number, expected a boolean or null for field `openDrawerAfterPrint`"},
      {json::array({"u", "k"}), "invalid length 2, expected an array of 6 settings fields"},
      {true, "invalid type: boolean, expected a settings object or an array of 6 settings fields"},
  };
  for (const auto& [value, error] : failures)
    EXPECT_EQ(config_from_json(value).error(), error) << value.dump();
}

TEST_F(ConfigTest, WrittenFormIsExact) {
  // full_config writes out as kFullText byte for byte.
  EXPECT_EQ(config_to_pretty_json(full_config()).value(), kFullText);

  Config config{
      "a\"b\\c\n\t\x01", "",
      std::nullopt,      json{{"Z", json::object()}, {"A", json::array()}, {"M", {1, {{"b", true}}, "é"}}},
      std::nullopt,      true};
  EXPECT_EQ(config_to_pretty_json(config).value(), R"({
  "domainUrl": "a\"b\\c\n\t\u0001",
  "key": "",
  "printerName": null,
  "printerMappings": {
    "A": [],
    "M": [
      1,
      {
        "b": true
      },
      "é"
    ],
    "Z": {}
  },
  "openDrawerAfterPrint": null,
  "drawerPin": true
})");
  // An empty mapping object prints as {} on one line, and false is written, not dropped.
  EXPECT_EQ(
      config_to_pretty_json({"u", "k", std::nullopt, json::object(), false, false}).value(),
      "{\n  \"domainUrl\": \"u\",\n  \"key\": \"k\",\n  \"printerName\": null,\n  \"printerMappings\": {},\n"
      "  \"openDrawerAfterPrint\": false,\n  \"drawerPin\": false\n}");
  // What it writes, it reads back as the same record.
  EXPECT_EQ(config_to_json(parse_config_json(config_to_pretty_json(config).value()).value()),
            config_to_json(config));
}

TEST_F(ConfigTest, WriterRefusesTextThatIsNotUtf8) {
  // 0xFF cannot start a UTF-8 character, so the writer fails. Its message keeps the library's
  // wording without the bracketed exception prefix.
  auto text = config_to_pretty_json({"u", "k\xFF", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().find("invalid UTF-8 byte"), std::string::npos) << text.error();
  EXPECT_EQ(text.error().find("[json.exception"), std::string::npos);
}

TEST_F(ConfigTest, ConfigPathIsStableAndItsFolderIsCreated) {
  ::setenv("XDG_CONFIG_HOME", (dir_ / "a" / "b").c_str(), 1);
  auto first = get_config_path();
  EXPECT_EQ(first, (dir_ / "a" / "b" / "quorlemint-printer" / "config.json").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "quorlemint-printer"));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(get_config_path(), first);
  EXPECT_EQ(get_config_path_command(), first);
}

TEST_F(ConfigTest, ConfigPathReportsAFolderThatCannotBeCreated) {
  // A regular file where the settings home should be makes creating the folder fail.
  write_raw(dir_ / "file", "x");
  ::setenv("XDG_CONFIG_HOME", (dir_ / "file").c_str(), 1);
  EXPECT_EQ(find_config_path().error(), "Could not create config directory");
  // get_config_path turns that failure into an empty string and a log line whose text follows a
  // bracketed prefix.
  EXPECT_EQ(get_config_path(), "");
  auto logs = get_latest_logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().get<std::string>().ends_with("] Could not create config directory"));
  // The empty answer is safe to pass on: reading gives the default, saving writes nowhere.
  EXPECT_EQ(get_config("").value()["printerName"], "POS80");
  EXPECT_FALSE(save_config("", full_config()).has_value());
  EXPECT_EQ(names_in(dir_), std::vector<std::string>({"file"}));
}

TEST_F(ConfigTest, MissingFileAnswersTheDefaultAndWritesNothing) {
  // The default record: empty URL and key, printer POS80, empty mappings, both flags false.
  const json expected = {{"domainUrl", ""},
                         {"key", ""},
                         {"printerName", "POS80"},
                         {"printerMappings", json::object()},
                         {"openDrawerAfterPrint", false},
                         {"drawerPin", false}};
  // A .env above the folder could supply DOMAIN_URL and change the default.
  if (outside_dotenv()) GTEST_SKIP() << "a .env file above the test folder";
  EXPECT_EQ(get_config(path_).value(), expected);
  EXPECT_EQ(get_config("").value(), expected);
  EXPECT_EQ(get_config((dir_ / "missing" / "config.json").string()).value(), expected);
  ::setenv("DOMAIN_URL", "https://env.example", 1);
  json with_url = expected;
  with_url["domainUrl"] = "https://env.example";
  // A DOMAIN_URL in the environment fills the default's domainUrl.
  EXPECT_EQ(get_config(path_).value(), with_url);
  // Reading a missing file never creates one.
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(ConfigTest, UnreadableOrCorruptFileFailsAndStaysAsItWas) {
  // The cases are empty text, a record without a key, and a key holding 0xFF. The last fails while
  // reading the stream, so it has no position.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line "
       "1, "
       "column 1"},
      {"{\"domainUrl\":\"u\"}", "missing field `key` at line 1, column 17"},
      {"{\"domainUrl\":\"u\",\"key\":\"\xFF\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& [bytes, error] : cases) {
    write_raw(path_, bytes);
    EXPECT_EQ(get_config(path_).error(), error);
    // save_printer_mappings reads first, so it fails with the same text and leaves the bytes as
    // they were.
    EXPECT_EQ(save_printer_mappings(path_, json::object()).error(), error);
    EXPECT_EQ(read_raw(path_), bytes);
  }
  // A folder gives the bare system text, while save errors add an "(os error N)" suffix.
  EXPECT_EQ(get_config(dir_.string()).error(), "Is a directory");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>({"config.json"}));
  // save_config does not read the file, so it replaces a corrupt one.
  EXPECT_EQ(save_config(path_, full_config()).value(), json({{"success", true}}));
  EXPECT_EQ(read_raw(path_), kFullText);
}

TEST_F(ConfigTest, SaveWritesTheWholeRecordPrivatelyAndDropsSkippedMembers) {
  // Starts from a 0644 file holding a member the record does not know.
  write_raw(path_, R"({"domainUrl":"old","key":"old","extra":1})");
  ::chmod(path_.c_str(), 0644);
  EXPECT_EQ(save_config(path_, full_config()).value(), json({{"success", true}}));
  EXPECT_EQ(read_raw(path_), kFullText);
  struct stat info;
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The save sets 0600 whatever the old mode was, and the unknown member is dropped.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>({"config.json"}));
  EXPECT_EQ(get_config(path_).value(), config_to_json(full_config()));

  // A relative path saves in the working directory.
  EXPECT_TRUE(save_config("config.json", Config{"u", "k", {}, {}, {}, {}}).has_value());
  EXPECT_EQ(get_config(path_).value()["domainUrl"], "u");

  // save_printer_mappings keeps the fields as read and writes absent optional fields as null. It
  // drops the extra member and writes the new mappings with keys sorted.
  write_raw(path_, R"({"domainUrl":"u","key":"k","extra":1,"printerMappings":null})");
  ASSERT_TRUE(save_printer_mappings(path_, json{{"Kitchen", "K"}, {"Bar", "B"}}).has_value());
  EXPECT_EQ(read_raw(path_), R"({
  "domainUrl": "u",
  "key": "k",
  "printerName": null,
  "printerMappings": {
    "Bar": "B",
    "Kitchen": "K"
  },
  "openDrawerAfterPrint": null,
  "drawerPin": null
})");
}

TEST_F(ConfigTest, NullMappingsAreReadAndWrittenAsNull) {
  write_raw(path_, R"({"domainUrl":"u","key":"k","printerMappings":null})");
  // Null mappings are passed on as null, not replaced by an empty object, and printerName stays
  // null too.
  auto config = get_config(path_).value();
  EXPECT_TRUE(config["printerMappings"].is_null());
  EXPECT_TRUE(config["printerName"].is_null());
  ASSERT_TRUE(save_config(path_, config_from_json(config).value()).has_value());
  EXPECT_NE(read_raw(path_).find("\"printerMappings\": null,"), std::string::npos);
  ASSERT_TRUE(save_printer_mappings(path_, {{"Bar", "B"}}).has_value());
  // A successful save_printer_mappings answers null, and saving null mappings stores null.
  EXPECT_EQ(save_printer_mappings(path_, nullptr).value(), nullptr);
  EXPECT_TRUE(get_config(path_).value()["printerMappings"].is_null());
}

TEST_F(ConfigTest, SaveMappingsOnAMissingFileStartsFromEmptyRecord) {
  if (outside_dotenv()) GTEST_SKIP() << "a .env file above the test folder";
  ::setenv("DOMAIN_URL", "https://env.example", 1);
  // With no file, the base record has empty URL and key, a null printer name and false flags. Read
  // back, printerName is null, not the POS80 default.
  EXPECT_EQ(save_printer_mappings(path_, {{"Bar", {{"printerName", "B"}}}}).value(), nullptr);
  EXPECT_EQ(read_raw(path_), R"({
  "domainUrl": "",
  "key": "",
  "printerName": null,
  "printerMappings": {
    "Bar": {
      "printerName": "B"
    }
  },
  "openDrawerAfterPrint": false,
  "drawerPin": false
})");
  EXPECT_EQ(get_config(path_).value(), json({{"domainUrl", ""},
                                             {"key", ""},
                                             {"printerName", nullptr},
                                             {"printerMappings", {{"Bar", {{"printerName", "B"}}}}},
                                             {"openDrawerAfterPrint", false},
                                             {"drawerPin", false}}));
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  // Every failure below must leave this saved record byte for byte.
  ASSERT_TRUE(save_config(path_, full_config()).has_value());
  // Writer failure: nothing is touched.
  EXPECT_FALSE(save_config(path_, {"u", "\xC3", {}, {}, {}, {}}).has_value());
  // Rename failure: the target is a folder that is not empty.
  fs::create_directories(dir_ / "taken" / "inner");
  EXPECT_EQ(save_config((dir_ / "taken").string(), full_config()).error(), "Is a directory (os error 21)");
  // Missing folder: nothing is created.
  EXPECT_EQ(save_config((dir_ / "missing" / "config.json").string(), full_config()).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(save_printer_mappings((dir_ / "missing" / "config.json").string(), nullptr).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(save_config("", full_config()).error(), "No such file or directory (os error 2)");
  // A NUL would cut the path short, here to the saved file itself.
  const std::string cut = path_ + std::string(1, '\0') + ".other";
  // The save is refused with its own message, and the check on path_ below shows the file it names
  // up to the NUL was not overwritten.
  EXPECT_EQ(save_config(cut, {"u", "k", {}, {}, {}, {}}).error(),
            "file name contained an unexpected NUL byte");
  EXPECT_EQ(get_config(cut).value()["printerName"], "POS80");
  EXPECT_EQ(read_raw(path_), kFullText);
  // No temporary file and nothing new anywhere after all these failures.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>({"config.json", "taken"}));
  EXPECT_EQ(names_in(dir_ / "taken"), std::vector<std::string>({"inner"}));
}

TEST_F(ConfigTest, AFileMadeReadOnlyIsRefusedAndKeptAsItWas) {
  // Made read-only on purpose: the shop's mappings must survive whatever the page sends, also
  // for root, whom the system would let write.
  const std::string stored = R"({
  "domainUrl": "https://pos.example",
  "key": "k-123",
  "printerName": null,
  "printerMappings": {
    "Bar": "EPSON",
    "Kitchen": "Kitchen-80"
  },
  "openDrawerAfterPrint": true,
  "drawerPin": true
})";
  // Differs from stored in every field, so any write would show in the bytes.
  const Config replacement{"https://other.example", "k-999", {}, json::object(), false, false};
  // Turns an answer into "saved" or its error text, so one comparison covers both outcomes.
  auto refusal = [](const std::expected<json, std::string>& answer) {
    return answer ? std::string("saved") : answer.error();
  };
  // None of these modes has the owner's write bit; 0000 removes reading as well.
  const std::vector<std::pair<mode_t, std::string>> modes = {
      {0400, "0400"}, {0444, "0444"}, {0555, "0555"}, {0000, "0000"}};
  for (const auto& [mode, name] : modes) {
    SCOPED_TRACE(name);
    fs::remove(path_);
    write_raw(path_, stored);
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    // save_config gets the write error with its code, the same for every mode.
    EXPECT_EQ(refusal(save_config(path_, replacement)), "Permission denied (os error 13)");
    // Reading comes first here, and only root may read 0000.
    EXPECT_EQ(refusal(save_printer_mappings(path_, json::object())),
              mode == 0000 && ::geteuid() != 0 ? "Permission denied" : "Permission denied (os error 13)");
    struct stat info;
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    // 07777 keeps the special bits too, so the mode must be exactly as set.
    EXPECT_EQ(info.st_mode & 07777, mode);
    // Write permission comes back only so the bytes can be read for the check.
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    EXPECT_EQ(read_raw(path_), stored);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>({"config.json"}));
  }
  // Writable again, it is saved as before.
  EXPECT_EQ(save_config(path_, full_config()).value(), json({{"success", true}}));
  EXPECT_EQ(read_raw(path_), kFullText);
}

TEST_F(ConfigTest, TheApiKeyIsNeverLogged) {
  Config config = full_config();
  // A distinctive key, so any log line holding it is found.
  config.key = "secret-key-42";
  ASSERT_TRUE(save_config(path_, config).has_value());
  ASSERT_TRUE(get_config(path_).has_value());
  ASSERT_TRUE(save_printer_mappings(path_, json::object()).has_value());
  for (const auto& line : get_latest_logs())
    EXPECT_EQ(line.get<std::string>().find("secret-key-42"), std::string::npos) << line;
}

TEST(DotenvText, ParsesAssignments) {
  using Values = std::map<std::string, std::string>;
  // Comments, blank lines, export, spaces around =, an inline comment after a space, CRLF and a
  // last line without a break all read. Single quotes keep # literally; double quotes take \n and
  // \" and may span lines. A repeated name keeps its first value, and # right after a value is
  // part of it. One bad line, an unclosed quote, text after a quote, an unknown escape, an empty
  // name or a non-UTF-8 byte fails the whole text.
  const std::vector<std::pair<std::string, std::optional<Values>>> cases = {
      {"DOMAIN_URL=https://a.example\n", Values{{"DOMAIN_URL", "https://a.example"}}},
      {"# comment\n\n  export DOMAIN_URL = https://a.example  # note\r\nOTHER=1",
       Values{{"DOMAIN_URL", "https://a.example"}, {"OTHER", "1"}}},
      {"DOMAIN_URL='https://a.example/#x'\nB=\"l1\\nl2 \\\"q\\\"\"  # c",
       Values{{"DOMAIN_URL", "https://a.example/#x"}, {"B", "l1\nl2 \"q\""}}},
      {"A=\"two\nlines\"\n", Values{{"A", "two\nlines"}}},
      {"A=first\nA=second\n", Values{{"A", "first"}}},
      {"A=\nB=x#y\n", Values{{"A", ""}, {"B", "x#y"}}},
      {"", Values{}},
      {"JUST A LINE\n", std::nullopt},
      {"A=\"unclosed\n", std::nullopt},
      {"A='x' trailing\n", std::nullopt},
      {"A=\"bad \\q escape\"\n", std::nullopt},
      {"=x\n", std::nullopt},
      {"A=\xFF\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_dotenv(text), expected) << text;
}

TEST_F(ConfigTest, DotenvFileIsFoundInTheNearestFolderUpwards) {
  // The folder named .env is passed over, so the search from b reaches a's file, the nearest real
  // one.
  fs::create_directories(dir_ / "a" / "b" / ".env");  // a folder named .env does not count
  write_raw(dir_ / "a" / ".env", "DOMAIN_URL=near");
  write_raw(dir_ / ".env", "DOMAIN_URL=far");
  EXPECT_EQ(find_dotenv_file(dir_ / "a" / "b"), dir_ / "a" / ".env");
  // From dir_ itself, its own .env comes first.
  EXPECT_EQ(find_dotenv_file(dir_), dir_ / ".env");
}

TEST_F(ConfigTest, DomainUrlComesFromTheEnvironmentThenAKeptDotenvValue) {
  if (outside_dotenv()) GTEST_SKIP() << "a .env file above the test folder";
  // The text when neither the environment nor a .env gives a value.
  const std::string missing =
      "DOMAIN_URL environment variable is required. Please create a .env file in the quorlemint_printer "
      "directory.";
  EXPECT_EQ(get_environment_domain_url().error(), missing);

  fs::create_directories(dir_ / "sub");
  // From a subfolder, the .env one level up is found.
  fs::current_path(dir_ / "sub");
  write_raw(dir_ / ".env", "OTHER=1\nDOMAIN_URL=https://dotenv.example\n");
  EXPECT_EQ(get_environment_domain_url().value(), "https://dotenv.example");
  // The value is kept inside the process only; neither it nor OTHER enters the environment.
  EXPECT_EQ(std::getenv("DOMAIN_URL"), nullptr);
  EXPECT_EQ(std::getenv("OTHER"), nullptr);
  // Editing or removing the file later changes nothing for this process.
  write_raw(dir_ / ".env", "DOMAIN_URL=https://edited.example\n");
  // The first value read is kept, so later edits and removal change nothing.
  EXPECT_EQ(get_environment_domain_url().value(), "https://dotenv.example");
  fs::remove(dir_ / ".env");
  EXPECT_EQ(get_environment_domain_url().value(), "https://dotenv.example");
  // The real environment wins, even when empty; bytes that are not UTF-8 fail.
  ::setenv("DOMAIN_URL", "", 1);
  EXPECT_EQ(get_environment_domain_url().value(), "");
  ::setenv("DOMAIN_URL", "https://b\xFF", 1);
  // The error is the missing-value text, so the kept .env value is not used as a fallback.
  EXPECT_EQ(get_environment_domain_url().error(), missing);
}

TEST_F(ConfigTest, MalformedDotenvIsIgnored) {
  if (outside_dotenv()) GTEST_SKIP() << "a .env file above the test folder";
  write_raw(dir_ / ".env", "DOMAIN_URL=https://a.example\nnot an assignment\n");
  // One bad line makes the whole file unusable, so no DOMAIN_URL is taken from its good line.
  EXPECT_FALSE(get_environment_domain_url().has_value());
  write_raw(dir_ / ".env", "DOMAIN_URL=https://fixed.example\n");
  // A failed read keeps nothing, so the corrected file is read on the next call.
  EXPECT_EQ(get_environment_domain_url().value(), "https://fixed.example");
}

}  // namespace
}  // namespace qp
