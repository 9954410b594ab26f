// Build-time tool: compresses a built page folder into a C++ asset table.
// Usage: asset_generator <page-folder> <output.cpp> <function-name> [<extra-file>=<key> ...]
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string content_type(const std::string& key) {
  static const std::map<std::string, std::string> types = {{".html", "text/html"},
                                                           {".js", "text/javascript"},
                                                           {".mjs", "text/javascript"},
                                                           {".css", "text/css"},
                                                           {".svg", "image/svg+xml"},
                                                           {".json", "application/json"},
                                                           {".png", "image/png"},
                                                           {".ico", "image/x-icon"},
                                                           {".woff2", "font/woff2"},
                                                           {".woff", "font/woff"},
                                                           {".ttf", "font/ttf"},
                                                           {".otf", "font/otf"},
                                                           {".eot", "application/vnd.ms-fontobject"},
                                                           {".txt", "text/plain"}};
  std::string ext = fs::path(key).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto found = types.find(ext);
  return found == types.end() ? "application/octet-stream" : found->second;
}

std::string compress(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 64, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// A content-security-policy hash source: 'sha256-<base64>'.
std::string script_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string b64(4 * ((length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

// The bodies of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  std::size_t at = 0;
  while ((at = html.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = html.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string tag = html.substr(at, tag_end - at);
    std::size_t close = html.find("</script>", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos)
      scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return scripts;
}

std::string c_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::cerr << "usage: asset_generator <page-folder> <output.cpp> <function-name> [<file>=<key> ...]\n";
    return 2;
  }
  fs::path root = argv[1];
  std::map<std::string, fs::path> files;  // key -> file, sorted by key
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files["/" + fs::relative(entry.path(), root).generic_string()] = entry.path();
  }
  for (int i = 4; i < argc; ++i) {
    std::string extra = argv[i];
    auto eq = extra.rfind('=');
    if (eq == std::string::npos) throw std::runtime_error("extra file without =<key>: " + extra);
    files[extra.substr(eq + 1)] = extra.substr(0, eq);
  }
  if (!files.contains("/index.html")) throw std::runtime_error("the page folder has no index.html");

  std::ostringstream arrays, entries, hashes;
  std::size_t n = 0;
  for (const auto& [key, path] : files) {
    std::string raw = read_file(path);
    std::string packed = compress(raw);
    arrays << "alignas(16) const unsigned char asset_" << n << "[] = {";
    for (std::size_t i = 0; i < packed.size(); ++i) {
      if (i % 24 == 0) arrays << "\n";
      arrays << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ",";
    }
    arrays << "};\n";
    std::string type = content_type(key);
    entries << "      {" << c_string(key) << ", {asset_" << n << ", sizeof asset_" << n << "}, " << raw.size()
            << "u, " << c_string(type) << "},\n";
    if (type == "text/javascript") hashes << "      " << c_string(script_hash(raw)) << ",\n";
    if (type == "text/html")
      for (const std::string& script : inline_scripts(raw))
        hashes << "      " << c_string(script_hash(script)) << ",\n";
    ++n;
  }

  std::ostringstream out;
  out << "// Generated by asset_generator from " << root.filename().string() << "; do not edit.\n"
      << "#include \"web/assets.hpp\"\n\nnamespace {\n"
      << arrays.str() << "}  // namespace\n\n"
      << "namespace qp::web {\n\nconst AssetTable& " << argv[3] << "() {\n"
      << "  static const AssetTable table = make_asset_table(\n    {\n"
      << entries.str() << "    },\n    {\n"
      << hashes.str() << "    });\n  return table;\n}\n\n}  // namespace qp::web\n";

  // Only rewrite when the content changed, so an unchanged page does not rebuild the agent.
  fs::path target = argv[2];
  std::string text = out.str();
  if (!fs::exists(target) || read_file(target) != text) {
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + target.string());
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "asset_generator: " << e.what() << "\n";
  return 1;
}
