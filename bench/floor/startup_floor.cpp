// The floor for the agent's start-up: the least a GTK + WebKitGTK program with the agent's web-view
// settings does to show a page and hear from it. It serves the agent's built page from the same
// asset table on the same scheme (or a tiny page), answers every message with null, and on the
// first command call makes the folder the agent's first command makes, so the benchmark sees both
// programs reach that point the same way.
// Usage: bench_startup_floor page|tiny [--no-compositing]
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "web/assets.hpp"

namespace {

constexpr const char* kScheme = "quorlemint";
constexpr const char* kTinyPage =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>floor</title></head><body>floor<script>"
    "window.webkit.messageHandlers.quorlemint.postMessage({kind:\"invoke\",cmd:\"ready\",args:{}});"
    "</script></body></html>";
// Set once in main before the loop starts; when true, every request gets the tiny page whatever
// its path.
bool tiny = false;

// A null path is looked up as an empty string, so the table decides and an unknown path ends in a
// not-found error.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::vector<unsigned char> bytes;
  std::string type = "text/html";
  if (tiny) {
    bytes.assign(kTinyPage, kTinyPage + std::strlen(kTinyPage));
  } else if (auto asset = qp::web::serve_asset(qp::web::embedded_asset_table(), path ? path : "")) {
    bytes = std::move(asset->bytes);
    type = asset->content_type;
  } else {
    // The early return leaves the request finished with an error and skips building a response.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body comes from the local vector into a memory stream sized to the same byte count, and
  // the unrefs below release this function's own references after the request is finished.
  GBytes* body = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// The message becomes compact JSON, so the tiny page's {kind:"invoke"} turns into the exact text
// "kind":"invoke" that strstr looks for; any other message gets a string reply, and TRUE marks it
// handled.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_json(message, 0);
  const bool command = text && std::strstr(text, "\"kind\":\"invoke\"");
  g_free(text);
  if (command) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // With XDG_CONFIG_HOME unset no folder is made; a failing mkdir is ignored, and _exit ends the
    // process at once without GTK teardown.
    if (config) ::mkdir((std::string(config) + "/quorlemint-printer").c_str(), 0700);
    _exit(0);
  }
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "{\"ok\":true,\"value\":null}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Only "tiny" as the first argument picks the tiny page; any other word, or none, serves the
  // built assets, and "--no-compositing" counts only in second place.
  tiny = argc > 1 && std::strcmp(argv[1], "tiny") == 0;
  if (argc > 2 && std::strcmp(argv[2], "--no-compositing") == 0)
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  gtk_init(nullptr, nullptr);

  // An ephemeral data manager keeps no website data on disk between runs.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  // The context holds its own reference to the data manager, so this one can go.
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, &serve, nullptr, nullptr);
  // Registered as CORS-enabled so the page's requests back to the same scheme are allowed.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(context), kScheme);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal detail must match the handler name registered next and the name the tiny page posts
  // to, or no message reaches on_message.
  g_signal_connect(content, "script-message-with-reply-received::quorlemint", G_CALLBACK(&on_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorlemint", nullptr);
  WebKitWebView* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view now references the content manager and context, so main drops its own references.
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, "Quorlemint Printer");
  gtk_window_set_default_size(window, 1200, 900);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The URI's scheme is kScheme, so the request goes to serve with path "/index.html".
  webkit_web_view_load_uri(view, "quorlemint://localhost/index.html");
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
  // No quit handler is connected, so the loop runs until on_message ends the process on the first
  // command.
  gtk_main();
  return 0;
}
