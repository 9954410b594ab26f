/*
 * Tests the asset table: how serve_asset normalises request paths and falls back to the document,
 * that get_asset needs byte-exact keys, that corrupt brotli streams count as misses, and that the
 * embedded table matches the built page files on disk, with their content types and script hashes.
 */
#include "support/read_file.hpp"
#include "web/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace qp::web {
// The tests below expect this table to hold at least /index.html, /assets/fixture.js and
// /bridge.js.
const AssetTable& fixture_asset_table();
}

namespace {

using qp::web::AssetTable;

std::string text_of(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

using qp::testing::read_file;

// Builds a CSP hash source for a script: the SHA-256 digest in standard base64 inside 'sha256-…'.
// A 32-byte digest encodes to 44 characters, so the result is 8 + 44 + 1 = 53 characters long, the
// length checked below.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // EVP_EncodeBlock writes the base64 text and then a NUL; 64 bytes hold the 44 + 1 needed here,
  // and the resize trims to the length it returns.
  std::string b64(64, '\0');
  b64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, length)));
  return "'sha256-" + b64 + "'";
}

TEST(AssetLookup, RequestPathsFindTheirFileOrTheDocument) {
  const AssetTable& table = qp::web::fixture_asset_table();
  struct Case {
    std::string path, key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},   // one trailing slash goes first
      {"/index%2Ehtml", "/index.html"},  // decoded before the key is made
      {"/index%2ehtml", "/index.html"},
      {"/index", "/index.html"},       // ".html" fallback
      {"/INDEX.HTML", "/index.html"},  // byte-exact keys: only the last fallback hits
      {"/assets/fixture.js", "/assets/fixture.js"},
      {"/assets/fixture.js/", "/assets/fixture.js"},
      {"/assets//fixture.js", "/assets/fixture.js"},  // segments joined by one "/"
      {"/assets%2Ffixture.js", "/assets/fixture.js"},
      {"/assets/FIXTURE.js", "/index.html"},
      {"/assets/", "/index.html"},
      {"/no/such/file.png", "/index.html"},
      {"/%ZZ", "/index.html"},  // a broken escape stays as it is
      {"/bridge.js", "/bridge.js"},
  };
  // Each case must pick the expected key and also return exactly the bytes get_asset decodes for
  // that key.
  for (const Case& c : cases) {
    auto served = qp::web::serve_asset(table, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->bytes, qp::web::get_asset(table, c.key).value()) << c.path;
  }
}

TEST(AssetLookup, KeysMatchByteForByte) {
  const AssetTable& table = qp::web::fixture_asset_table();
  for (const char* miss :
       {"index.html", "/INDEX.HTML", "/index.html/", "/index%2Ehtml", "//index.html", "/index.htm"})
    EXPECT_FALSE(qp::web::get_asset(table, miss)) << miss;
  EXPECT_TRUE(qp::web::get_asset(table, "/index.html"));
}

TEST(AssetLookup, CorruptStreamIsAMiss) {
  const AssetTable& fixture = qp::web::fixture_asset_table();
  const auto& document = fixture.assets[fixture.index.at("/index.html")];
  const auto& script = fixture.assets[fixture.index.at("/assets/fixture.js")];
  static const unsigned char garbage[] = {0xFF, 0xFF, 0xFF, 0x00, 0x12, 0x34};
  std::vector<unsigned char> trailing(script.brotli.begin(), script.brotli.end());
  trailing.push_back(0x00);
  // Four broken entries: bytes that are not a stream, a stream cut in half, a complete stream with
  // one extra byte after its end, and no bytes at all. Only /index.html decodes.
  AssetTable table = qp::web::make_asset_table(
      {
          {"/index.html", document.brotli, document.raw_length, "text/html"},
          {"/garbage.js", garbage, 100, "text/javascript"},
          {"/cut.js", script.brotli.first(script.brotli.size() / 2), script.raw_length, "text/javascript"},
          {"/trailing.js", trailing, script.raw_length, "text/javascript"},
          {"/empty.js", {}, 0, "text/javascript"},
      },
      {});
  // Each broken key misses on direct lookup, and serve_asset skips it and ends at the document.
  for (const char* key : {"/garbage.js", "/cut.js", "/trailing.js", "/empty.js"}) {
    EXPECT_FALSE(qp::web::get_asset(table, key)) << key;
    auto served = qp::web::serve_asset(table, key);
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(served->key, "/index.html") << key;
  }
  // Without a document every fallback misses too.
  AssetTable broken = qp::web::make_asset_table({{"/index.html", garbage, 10, "text/html"}}, {});
  // Here the document itself fails to decode, so no candidate is left and serve_asset returns no
  // value.
  EXPECT_FALSE(qp::web::serve_asset(broken, "/"));
}

TEST(AssetTable, DocumentHashesAreTheScriptHashesAlone) {
  // With no per-page hashes, hashes_for_document must return the script hashes unchanged for any
  // path.
  const AssetTable& table = qp::web::embedded_asset_table();
  EXPECT_TRUE(table.page_hashes.empty());
  for (const char* path : {"/index.html", "/", "/assets/x.js"})
    EXPECT_EQ(qp::web::hashes_for_document(table, path), table.script_hashes) << path;
}

// The embedded table holds exactly the built page, with types from the served key.
TEST(AssetTable, EmbeddedTableServesTheBuiltPage) {
  const AssetTable& table = qp::web::embedded_asset_table();
  // Every regular file under this build folder must be in the table under "/" plus its relative
  // path.
  std::filesystem::path root = QP_PAGE_OUTPUT;
  std::vector<std::string> script_hashes;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string key = "/";
    // generic_string uses "/" separators on every platform, so the keys match the table's form.
    key += std::filesystem::relative(entry.path(), root).generic_string();
    auto bytes = qp::web::get_asset(table, key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(text_of(*bytes), read_file(entry.path())) << key;
    const auto& asset = table.assets[table.index.at(key)];
    EXPECT_EQ(asset.raw_length, bytes->size()) << key;
    std::string ext = entry.path().extension().string();
    // Only these extensions are checked; files of any other type may carry any content type.
    std::map<std::string, std::string> types = {{".html", "text/html"},   {".js", "text/javascript"},
                                                {".css", "text/css"},     {".svg", "image/svg+xml"},
                                                {".woff2", "font/woff2"}, {".woff", "font/woff"}};
    if (types.contains(ext)) {
      EXPECT_EQ(asset.content_type, types[ext]) << key;
    }
    if (ext == ".js") script_hashes.push_back(sha256_source(text_of(*bytes)));
  }
  // An equal count, with every file already found, means the table holds nothing besides the built
  // page.
  EXPECT_EQ(table.assets.size(), files);
  // Both sides are sorted, so the order of the stored hashes does not matter.
  std::sort(script_hashes.begin(), script_hashes.end());
  std::vector<std::string> stored = table.script_hashes;
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, script_hashes);
  for (const std::string& hash : stored) EXPECT_EQ(hash.size(), 53u);

  // Every file the document names is in the table.
  std::string document = text_of(qp::web::get_asset(table, "/index.html").value());
  EXPECT_NE(document.find("<html lang=\"en\">"), std::string::npos);
  // Captures root-relative src and href values such as /assets/x.js; values that begin with a
  // scheme do not start with "/" and are not matched.
  std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
  std::size_t named = 0;
  for (auto it = std::sregex_iterator(document.begin(), document.end(), reference);
       it != std::sregex_iterator(); ++it) {
    ++named;
    EXPECT_TRUE(qp::web::get_asset(table, (*it)[1].str())) << (*it)[1].str();
  }
  // A lower bound rather than an exact count, so the document may name more files.
  EXPECT_GE(named, 3u);  // the icon, the script and the style sheet
}

}  // namespace
