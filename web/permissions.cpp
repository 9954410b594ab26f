/*
 * Decides which plugin commands and opener URLs the page may use, from a fixed grant table and a
 * whole-text glob matcher. build_page_permissions builds the table, and matching_grants and
 * opener_allows then read it. Both rely on GlobPattern, which stores the raw pattern and runs
 * glob_match on every call. matching_grants returns pointers into the table, so the table must
 * outlive them.
 */
#include "web/permissions.hpp"

namespace qp::web {

namespace {

// Greedy match with one backtrack point: the last `*` seen and the text position where it began
// absorbing. On a mismatch, that star takes one more character and matching resumes after it. For
// "a*c" against "abc", the star first absorbs nothing and 'c' fails on 'b', so the star takes 'b'
// and 'c' then matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
      continue;
    }
    if (p < pattern.size()) {
      // A backslash as the last character has nothing to quote, so it is compared as a literal
      // backslash.
      bool quoted = pattern[p] == '\\' && p + 1 < pattern.size();
      char want = quoted ? pattern[p + 1] : pattern[p];
      if ((!quoted && want == '?') || want == text[t]) {
        p += quoted ? 2 : 1;
        ++t;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++resume;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool grant_matches(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label,
                   const RequestOrigin& origin) {
  // Local grants serve only local requests, and remote grants only remote ones; a remote grant
  // without a URL pattern matches nothing.
  if (grant.origin.local != origin.local) return false;
  if (!origin.local && !(grant.origin.remote_url && grant.origin.remote_url->matches(origin.url)))
    return false;
  // Either a webview label or a window label is enough; a grant listing neither never matches.
  for (const GlobPattern& p : grant.webview_labels)
    if (p.matches(webview_label)) return true;
  for (const GlobPattern& p : grant.window_labels)
    if (p.matches(window_label)) return true;
  return false;
}

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  if (pattern.ends_with('\\') && !pattern.ends_with("\\\\"))
    return std::unexpected("invalid glob pattern `" + std::string(pattern) + "`: dangling escape");
  GlobPattern compiled;
  compiled.text_ = std::string(pattern);
  return compiled;
}

bool GlobPattern::matches(std::string_view text) const { return glob_match(text_, text); }

std::string plugin_command_name(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

std::expected<PagePermissions, std::string> build_page_permissions() {
  auto main_window = GlobPattern::compile("main");
  if (!main_window) return std::unexpected(main_window.error());
  // One local grant for window "main", with no webview labels and no scope, is copied into both
  // commands.
  CommandGrant grant{GrantOrigin{true, std::nullopt}, {*main_window}, {}, std::nullopt};

  PagePermissions permissions;
  permissions.allowed_commands[EVENT_LISTEN_COMMAND] = {grant};
  permissions.allowed_commands[NOTIFICATION_NOTIFY_COMMAND] = {grant};
  permissions.plugin_scopes[OPENER_PLUGIN] = PermissionScope{
      {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}, {}};
  return permissions;
}

std::vector<const CommandGrant*> matching_grants(const PagePermissions& permissions,
                                                 std::string_view full_name, std::string_view window_label,
                                                 std::string_view webview_label,
                                                 const RequestOrigin& origin) {
  std::string name(full_name);
  std::vector<const CommandGrant*> grants;
  // Any entry in the denied map refuses the command outright, whatever grants it holds.
  if (permissions.denied_commands.contains(name)) return grants;
  auto found = permissions.allowed_commands.find(name);
  if (found == permissions.allowed_commands.end()) return grants;
  for (const CommandGrant& grant : found->second)
    if (grant_matches(grant, window_label, webview_label, origin)) grants.push_back(&grant);
  return grants;
}

bool opener_allows(const PagePermissions& permissions, std::string_view url) {
  auto scope = permissions.plugin_scopes.find(OPENER_PLUGIN);
  if (scope == permissions.plugin_scopes.end()) return false;
  // Entries that are not objects with a string "url" are skipped, and so are patterns that fail to
  // compile.
  auto listed = [&](const std::vector<nlohmann::json>& entries) {
    for (const nlohmann::json& entry : entries) {
      if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) continue;
      auto pattern = GlobPattern::compile(entry["url"].get<std::string>());
      if (pattern && pattern->matches(url)) return true;
    }
    return false;
  };
  // Deny beats allow. With the built table, "tel:123" passes through "tel:*", while "ftp:x"
  // matches no allow entry and is refused.
  return !listed(scope->second.deny) && listed(scope->second.allow);
}

}  // namespace qp::web
