#pragma once
// The application's compiled-in identity and configuration, built once at start-up.
#include <optional>
#include <string>
#include <vector>

#include "web/assets.hpp"
#include "web/permissions.hpp"

namespace qp::web {

struct WindowConfig {
  std::string label;
  std::string url;  // a path inside the application, served from the asset table
  std::string title;
  double width = 800;
  double height = 600;
  bool center = false;
  bool hidden_title = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool drag_drop = true, link_previews = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false, accept_first_mouse = false;
  bool incognito = false, zoom_hotkeys = false, browser_extensions = false, use_https_scheme = false;
};

struct Icon {
  std::vector<unsigned char> rgba;
  unsigned width = 0;
  unsigned height = 0;
};

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContext {
  std::optional<std::string> product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::optional<std::string> csp;  // none: no policy is added to served pages
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  PackageInfo package;
  std::optional<Icon> default_window_icon;
  PagePermissions permissions;
  AssetTable assets;
};

// Only constructs data; every value is fixed when the program is built.
AppContext build_app_context();

}  // namespace qp::web
