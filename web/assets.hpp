#pragma once
// The page's files, stored as Brotli streams and decoded on every request.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qp::web {

struct Asset {
  std::string key;  // the URL path served, such as "/index.html"
  std::span<const unsigned char> brotli;
  std::size_t raw_length = 0;
  std::string content_type;
};

struct AssetTable {
  std::vector<Asset> assets;
  std::vector<std::string> script_hashes;  // never read: the page carries no content security policy
  std::map<std::string, std::vector<std::string>> page_hashes;  // empty
  std::unordered_map<std::string, std::size_t> index;           // key -> position in `assets`
};

struct AssetResponse {
  std::string key;
  std::string content_type;
  std::vector<unsigned char> bytes;
};

// Builds the table with its key index; the first entry of a repeated key wins.
AssetTable make_asset_table(std::vector<Asset> assets, std::vector<std::string> script_hashes);

// The entry stored under exactly `key` (byte for byte), decoded anew; a corrupt stream is a miss.
std::optional<std::vector<unsigned char>> get_asset(const AssetTable& table, std::string_view key);

// Answers a request path of the page: trailing "/" and percent-decoding first, then the key,
// then the fallbacks ".html", "/index.html" and "index.html".
std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path);

// The script hashes followed by the per-page hashes of `path`.
std::vector<std::string> hashes_for_document(const AssetTable& table, std::string_view path);

// The embedded table, generated from the built page.
const AssetTable& embedded_asset_table();

}  // namespace qp::web
