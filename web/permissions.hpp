#pragma once
// Which of the shell's plugin commands the page may call. The program's own commands are
// never looked up here.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp::web {

// A glob over a whole text: `*` any run of characters, `?` one character, `\` quotes the next.
class GlobPattern {
 public:
  static std::expected<GlobPattern, std::string> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct GrantOrigin {
  bool local = true;
  std::optional<GlobPattern> remote_url;  // remote grants only
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<GlobPattern> window_labels;
  std::vector<GlobPattern> webview_labels;
  std::optional<std::uint64_t> scope;
};

struct PermissionScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct PagePermissions {
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<std::uint64_t, PermissionScope> command_scopes;
  std::map<std::string, PermissionScope> plugin_scopes;
  bool check_own_commands = false;
};

// Plugin command names as the bridge spells them: "plugin:" + plugin + "|" + command.
inline constexpr const char* EVENT_LISTEN_COMMAND = "plugin:event|listen";
inline constexpr const char* NOTIFICATION_NOTIFY_COMMAND = "plugin:notification|notify";
inline constexpr const char* OPENER_PLUGIN = "opener";

std::string plugin_command_name(std::string_view plugin, std::string_view command);

// Where a request came from: a page served from the embedded assets is local.
struct RequestOrigin {
  bool local = false;
  std::string url;
};

// The grant table: event listening and notification showing for window `main` and local
// pages, and the opener's URL scope (mailto, tel, http, https).
std::expected<PagePermissions, std::string> build_page_permissions();

// The grants that let `full_name` run for this window, webview and origin; empty means refused.
std::vector<const CommandGrant*> matching_grants(const PagePermissions& permissions,
                                                 std::string_view full_name, std::string_view window_label,
                                                 std::string_view webview_label, const RequestOrigin& origin);

// Whether the opener's scope lets `url` go to the system's handler.
bool opener_allows(const PagePermissions& permissions, std::string_view url);

}  // namespace qp::web
