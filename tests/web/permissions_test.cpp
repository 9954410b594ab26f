/*
 * Tests the table built by build_page_permissions: which commands the main window may call from
 * the local origin, which URLs the opener scope lets out, and how GlobPattern matches labels.
 */
#include "web/permissions.hpp"

#include <gtest/gtest.h>

namespace {

using qp::web::RequestOrigin;

TEST(PagePermissions, GrantsEventListeningAndNotificationsToTheLocalMainWindowOnly) {
  auto permissions = qp::web::build_page_permissions();
  ASSERT_TRUE(permissions);
  // A page served from the application's local scheme against a remote https page; every grant
  // requires the local origin.
  RequestOrigin local{true, "quorlemint://localhost/index.html"};
  RequestOrigin remote{false, "https://example.com/"};
  // Each case changes one thing from an allowed call. An empty webview label still passes, because
  // grants carry no webview patterns.
  struct Case {
    std::string name, window, webview;
    RequestOrigin origin;
    bool allowed;
  } cases[] = {
      {"plugin:event|listen", "main", "main", local, true},
      {"plugin:notification|notify", "main", "main", local, true},
      {"plugin:notification|notify", "main", "", local, true},
      {"plugin:event|listen", "main2", "main2", local, false},
      {"plugin:event|listen", "Main", "Main", local, false},
      {"plugin:event|listen", "other", "main", local, false},  // no webview patterns
      {"plugin:event|listen", "main", "main", remote, false},
      {"plugin:event|listen ", "main", "main", local, false},  // the whole name as sent
      {"plugin:event|emit", "main", "main", local, false},
      {"plugin:fs|read_file", "main", "main", local, false},
      {"plugin:opener|open_path", "main", "main", local, false},
      {"plugin:window|close", "main", "main", local, false},
      {"get_config", "main", "main", local, false},  // own commands are not in the table
  };
  // A command counts as allowed when matching_grants returns at least one grant; the message names
  // the failing case.
  for (const Case& c : cases)
    EXPECT_EQ(!qp::web::matching_grants(*permissions, c.name, c.window, c.webview, c.origin).empty(),
              c.allowed)
        << c.name << " " << c.window << " " << c.origin.local;

  // Apart from the allow list the table is empty: no denials, no per-command scopes, and the check
  // of the application's own commands is off.
  EXPECT_TRUE(permissions->denied_commands.empty());
  EXPECT_TRUE(permissions->command_scopes.empty());
  EXPECT_FALSE(permissions->check_own_commands);
  // Every allowed command has exactly one grant: local origin, the window label "main", any
  // webview and no scope.
  for (const auto& [name, grants] : permissions->allowed_commands) {
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_TRUE(grants[0].origin.local);
    ASSERT_EQ(grants[0].window_labels.size(), 1u);
    EXPECT_EQ(grants[0].window_labels[0].text(), "main");
    EXPECT_TRUE(grants[0].webview_labels.empty());
    EXPECT_FALSE(grants[0].scope);
  }
}

TEST(PagePermissions, OpenerScopeLetsOnlyMailTelAndWebLinksOut) {
  auto permissions = qp::web::build_page_permissions();
  ASSERT_TRUE(permissions);
  // Four URL patterns are listed; the first and last are compared by value, and the rest are
  // tested only through opener_allows.
  const auto& scope = permissions->plugin_scopes.at("opener");
  ASSERT_EQ(scope.allow.size(), 4u);
  EXPECT_EQ(scope.allow[0], (nlohmann::json{{"url", "mailto:*"}}));
  EXPECT_EQ(scope.allow[3], (nlohmann::json{{"url", "https://*"}}));
  EXPECT_TRUE(scope.deny.empty());
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://example.com/help", true}, {"http://192.168.1.20:8000/", true},
      {"mailto:shop@example.com", true},  {"tel:+3312345678", true},
      {"file:///etc/passwd", false},      {"javascript:alert(1)", false},
      {"quorlemint://localhost/", false}, {"ftp://example.com/", false},
      {"data:text/html,x", false},        {"about:blank", false},
      {"httpx://example.com", false},
  };
  // Web, mail and tel links pass. File, javascript, the application's own scheme, ftp, data, about
  // and a look-alike scheme must not.
  for (const Case& c : cases) EXPECT_EQ(qp::web::opener_allows(*permissions, c.url), c.allowed) << c.url;
}

// In these patterns * spans any run of characters, ? matches exactly one, and a backslash makes
// the next character literal; the whole text must match, so "main" fails on "main ".
TEST(GlobPattern, MatchesWholeTexts) {
  struct Case {
    std::string pattern, text;
    bool matches;
  } cases[] = {
      {"main", "main", true}, {"main", "main ", false},  {"main", "mai", false}, {"m*", "main", true},
      {"*n", "main", true},   {"m?in", "main", true},    {"m?in", "min", false}, {"\\*", "*", true},
      {"\\*", "a", false},    {"*a*a*", "banana", true}, {"", "", true},         {"*", "", true},
  };
  for (const Case& c : cases) {
    auto pattern = qp::web::GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.text), c.matches) << c.pattern << " / " << c.text;
  }
  // A trailing backslash has nothing to escape, so compile returns no pattern.
  EXPECT_FALSE(qp::web::GlobPattern::compile("main\\"));
}

}  // namespace
