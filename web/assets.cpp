/*
 * Keeps page files as brotli streams and resolves request paths to them. make_asset_table builds
 * the key index, get_asset is an exact key lookup followed by decompression, and serve_asset
 * normalises a request path and tries four candidate keys in order, skipping any that fail to
 * decode. hashes_for_document adds a page's own hashes to the shared script hashes.
 */
#include "web/assets.hpp"

#include <brotli/decode.h>

namespace qp::web {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 < size makes sure both hex digits exist; a "%" in one of the last two places is copied
    // as it is. For example, "/index%2Ehtml" becomes "/index.html".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// "/" and the path's segments joined by "/": repeated separators and "." segments fall away.
std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The <= also visits the part after the last "/", even when it is empty; for example
  // "assets//x.js" gives "/assets/x.js".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key.push_back('/');
      key.append(segment);
    }
    start = end + 1;
  }
  // A path made only of separators and "." segments gives "/".
  return key.empty() ? "/" : key;
}

std::optional<std::vector<unsigned char>> decode(const Asset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<unsigned char> out;
  // raw_length only sizes the reservation; the result is whatever the stream produces.
  out.reserve(asset.raw_length);
  const uint8_t* next_in = asset.brotli.data();
  size_t available_in = asset.brotli.size();
  BrotliDecoderResult result;
  // Decodes into a 16 KiB stack buffer and appends each chunk while the decoder reports a full
  // buffer. A cut or empty stream stops with a request for more input and is a miss.
  do {
    uint8_t buffer[16384];
    uint8_t* next_out = buffer;
    size_t available_out = sizeof buffer;
    result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Input left over after the stream's end is corruption too.
  bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

AssetTable make_asset_table(std::vector<Asset> assets, std::vector<std::string> script_hashes) {
  AssetTable table{std::move(assets), std::move(script_hashes), {}, {}};
  // emplace keeps the first position for a repeated key, so a later asset with the same key is
  // never found.
  for (std::size_t i = 0; i < table.assets.size(); ++i) table.index.emplace(table.assets[i].key, i);
  return table;
}

std::optional<std::vector<unsigned char>> get_asset(const AssetTable& table, std::string_view key) {
  auto found = table.index.find(std::string(key));
  if (found == table.index.end()) return std::nullopt;
  return decode(table.assets[found->second]);
}

std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path) {
  // One trailing slash is dropped before decoding; asset_key later discards any empty segments
  // that are left.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  // An empty path, which includes "/", becomes the document. Otherwise one leading "/" is removed
  // so the suffixed candidates join cleanly.
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For example, "/index" tries "/index" and then "/index.html", which is found; "/assets/"
  // becomes "assets" and reaches "/index.html" only through the last candidate.
  const std::string candidates[] = {asset_key(path), asset_key(path + ".html"),
                                    asset_key(path + "/index.html"), asset_key("index.html")};
  for (const std::string& key : candidates) {
    auto found = table.index.find(key);
    if (found == table.index.end()) continue;
    const Asset& asset = table.assets[found->second];
    // A key that exists but fails to decode falls through to the next candidate; this is how a
    // corrupt file ends at the document.
    if (auto bytes = decode(asset)) return AssetResponse{asset.key, asset.content_type, std::move(*bytes)};
  }
  return std::nullopt;
}

std::vector<std::string> hashes_for_document(const AssetTable& table, std::string_view path) {
  std::vector<std::string> hashes = table.script_hashes;
  // Page hashes come after the shared ones, and the path is looked up exactly as given, without
  // normalising.
  if (auto found = table.page_hashes.find(std::string(path)); found != table.page_hashes.end())
    hashes.insert(hashes.end(), found->second.begin(), found->second.end());
  return hashes;
}

}  // namespace qp::web
