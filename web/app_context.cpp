/*
 * Builds the application context from fixed values: identity strings, one main window, the
 * embedded asset table, a package record whose numbers are parsed from the version string, the
 * page permissions, and a 16 by 16 icon drawn pixel by pixel. A bad version text or a failed
 * permission build throws out of build_app_context, so no partial context is returned.
 */
#include "web/app_context.hpp"

#include <charconv>
#include <stdexcept>

namespace qp::web {

namespace {

constexpr const char* PRODUCT_NAME = "Quorlemint Printer";

// The fixed version text must parse; a build with a broken one stops here.
SemVer parse_fixed_version(std::string_view text) {
  // Reads exactly three decimal numbers separated by dots; for example "2.0.33" gives 2, 0 and 33.
  // The pre and build strings are never filled.
  SemVer version;
  unsigned long long* parts[] = {&version.major, &version.minor, &version.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') throw std::runtime_error("invalid version text " + std::string(text));
      ++at;
    }
    auto [next, ec] = std::from_chars(at, end, *parts[i]);
    // next == at rejects a part with no digits, including a sign; the leading-zero test rejects
    // "07" but keeps a lone "0".
    if (ec != std::errc() || next == at || (*at == '0' && next - at > 1))
      throw std::runtime_error("invalid version text " + std::string(text));
    at = next;
  }
  // Any text after the patch number, such as a "-beta" suffix, throws instead of being stored.
  if (at != end) throw std::runtime_error("invalid version text " + std::string(text));
  return version;
}

// A violet square with rounded corners and a white printer: paper in, body, paper out.
Icon default_window_icon() {
  constexpr unsigned size = 16;
  // Four bytes per pixel, row by row, so pixel (x, y) starts at byte (y·16 + x)·4.
  Icon icon{std::vector<unsigned char>(size * size * 4), size, size};
  auto put = [&](unsigned x, unsigned y, unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
    unsigned char* px = &icon.rgba[(y * size + x) * 4];
    px[0] = r, px[1] = g, px[2] = b, px[3] = a;
  };
  for (unsigned y = 0; y < size; ++y) {
    for (unsigned x = 0; x < size; ++x) {
      bool paper_in = x >= 5 && x <= 10 && y >= 2 && y <= 5;
      // The body covers rows 6 to 10 and columns 2 to 13, with a background-coloured slot in row 9
      // across columns 5 to 10.
      bool body = x >= 2 && x <= 13 && y >= 6 && y <= 10 && !(y == 9 && x >= 5 && x <= 10);
      // The output paper covers rows 11 to 13, with row 12 columns 6 to 9 left as background.
      bool paper_out = x >= 5 && x <= 10 && y >= 11 && y <= 13 && !(y == 12 && x >= 6 && x <= 9);
      if (paper_in || body || paper_out)
        put(x, y, 0xFF, 0xFF, 0xFF, 0xFF);
      else
        put(x, y, 0x7C, 0x3A, 0xED, 0xFF);
    }
  }
  // Three partly transparent pixels round each corner.
  for (unsigned cx : {0u, size - 1}) {
    for (unsigned cy : {0u, size - 1}) {
      // nx and ny are the neighbours just inside the corner; for the corner (15, 15) both are 14.
      unsigned nx = cx == 0 ? 1 : size - 2, ny = cy == 0 ? 1 : size - 2;
      // Only alpha changes here: the corner gets 0x40 and its two edge neighbours 0xC0, so 12
      // pixels end up partly transparent.
      icon.rgba[(cy * size + cx) * 4 + 3] = 0x40;
      icon.rgba[(cy * size + nx) * 4 + 3] = 0xC0;
      icon.rgba[(ny * size + cx) * 4 + 3] = 0xC0;
    }
  }
  return icon;
}

}  // namespace

AppContext build_app_context() {
  AppContext context;
  context.product_name = PRODUCT_NAME;
  context.version = "2.0.33";
  context.identifier = "com.quorlemint.printer";

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = PRODUCT_NAME;
  main.width = 1200;
  main.height = 900;
  main.center = true;
  main.hidden_title = true;
  context.windows.push_back(std::move(main));
  context.csp = std::nullopt;

  context.dev_url = "http://localhost:1420/";
  context.frontend_dist = "../dist";
  context.bundle_icons = {"icons/icon.png"};

  // Window urls such as "index.html" are resolved against this table.
  context.assets = embedded_asset_table();
  context.package =
      PackageInfo{PRODUCT_NAME, parse_fixed_version(context.version), "you", PRODUCT_NAME, "quorlemint-printer"};

  // A failed permission build throws with its error text, so the caller never gets a context
  // without permissions.
  auto permissions = build_page_permissions();
  if (!permissions) throw std::runtime_error(permissions.error());
  context.permissions = std::move(*permissions);
  context.default_window_icon = default_window_icon();
  return context;
}

}  // namespace qp::web
