#pragma once
// The page's files, stored as Brotli streams and decoded on every request.
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
};

struct AssetResponse {
  std::string key;
  std::string content_type;
  std::vector<unsigned char> bytes;
};

// The embedded table, generated from the built page.
const AssetTable& embedded_asset_table();

}  // namespace qp::web
