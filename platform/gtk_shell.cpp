/*
 * Runs the agent's single GTK window with a WebKit view that loads page files served from memory
 * through a private URI scheme, and bridges the page's script messages to native commands.
 * ShellBuilder collects services, and build starts GTK and makes a GtkApp; run then enters
 * gtk_main, where an idle callback creates the window and a later low-priority idle runs the setup
 * hook. Page calls arrive in on_message, pass origin and permission checks, and are answered once
 * through a BridgeResponder that may finish on any thread but always replies on the main loop.
 * Exit requests from other threads, signals or a closed window post a quit to the main loop, and
 * run returns the stored exit code after removing the runtime folder.
 */
#include "platform/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>

#include "platform/gtk_tray.hpp"
#include "platform/process.hpp"
#include "platform/task_runtime.hpp"
#include "shell/command_table.hpp"

// The destructor of 3.11 walks a deep value without recursion (checked in its source); an older
// library must be checked again before it is used here.
static_assert(NLOHMANN_JSON_VERSION_MAJOR > 3 ||
                  (NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR >= 11),
              "the bridge needs a JSON library whose destructor does not recurse");

namespace qp::platform {

namespace {

using nlohmann::json;

// Runs `work` on the main loop: at once when already on the main thread, else queued.
// Nothing thrown by `work` escapes into GLib.
void post_to_main(std::function<void()> work) {
  // The heap copy belongs to GLib from here: the destroy callback deletes it once the source is
  // done with it.
  auto* task = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          std::cerr << "main loop task failed: " << e.what() << std::endl;
        } catch (...) {
          std::cerr << "main loop task failed" << std::endl;
        }
        // Each task runs once.
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The reply for a failed call: an object with ok false and the error text, serialized by
// write_answer.
std::string error_envelope(const std::string& text) {
  return shell::write_answer(json{{"ok", false}, {"error", text}});
}

// True only when the URI starts with the page origin followed by a slash, so a URI whose host
// merely begins with the origin's text does not match; a null URI counts as foreign.
bool is_own_page(const char* uri) {
  if (!uri) return false;
  std::string_view view(uri);
  std::string origin = std::string(PAGE_ORIGIN) + "/";
  return view.starts_with(origin);
}

// Answers one page call exactly once, from any thread; the reply itself is sent on the main loop.
class BridgeResponder : public shell::Responder {
 public:
  // Takes its own references to the reply and the script context; the main-loop task that send
  // posts releases both. Because the destructor answers any call not yet answered, that task is
  // posted once per responder.
  BridgeResponder(WebKitScriptMessageReply* reply, JSCContext* context, std::string command)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        command_(std::move(command)) {}
  ~BridgeResponder() override {
    if (!answered_.exchange(true)) send(error_envelope("Command " + command_ + " ended without an answer"));
  }
  // json_text must already be JSON text: it is spliced in unescaped as the value, so
  // resolve("null") sends {"ok":true,"value":null}.
  void resolve(std::string json_text) override {
    if (!answered_.exchange(true)) send("{\"ok\":true,\"value\":" + json_text + "}");
  }
  void reject(std::string error_text) override {
    if (!answered_.exchange(true)) send(error_envelope(error_text));
  }

 private:
  void send(std::string envelope) {
    // The task carries its own copies of the pointers, so the responder may be gone by the time it
    // runs.
    post_to_main([reply = reply_, context = context_, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  // Set by the first answer; exchange lets only the first of concurrent resolve, reject and
  // destructor calls send.
  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string command_;
};

class GtkApp;

// The handle given out by first_window; its calls may come from any thread and hand their GTK work
// to the main loop.
class MainWindow : public shell::Window {
 public:
  explicit MainWindow(GtkApp* app) : app_(app) {}
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<bool, std::string> is_visible() override;

 private:
  std::expected<void, std::string> queue(std::function<void(GtkWindow*)> request);
  GtkApp* app_;
};

// The builder's services as the app holds them; an absent opener or notification service is a
// default-constructed one whose function the callers test before use.
struct Services {
  OpenerService opener;
  NotificationService notifications;
  SetupHook setup;
  CommandHandler invoke;
  // Pairs of PEM file and host whose certificate the web context accepts.
  std::vector<std::pair<std::string, std::string>> certificates;
};

class GtkApp : public shell::App, public Shell {
 public:
  GtkApp(web::AppContext context, Services services)
      : context_(std::move(context)), services_(std::move(services)) {}

  ~GtkApp() override { remove_runtime_dir(); }

  // shell::App
  const web::AppContext& context() const override { return context_; }
  // The flag is checked first so a closed window gives null; the mutex pairs with the one held
  // while the handle is made.
  std::shared_ptr<shell::Window> first_window() override {
    if (!window_alive_.load()) return nullptr;
    std::lock_guard lock(window_mutex_);
    return window_handle_;
  }
  // Returns success whenever the window is alive, even when the page has no listener and the
  // script is later dropped. The payload is dumped compact, with non-ASCII escaped and invalid
  // UTF-8 replaced instead of thrown on, so any payload yields a script.
  std::expected<void, std::string> emit(std::string_view event, const json& payload) override {
    if (!window_alive_.load()) return std::unexpected(std::string("the window `main` is closed"));
    std::string script = "window.dispatchEvent(new CustomEvent(" + shell::write_answer(PAGE_EVENT) +
                         ",{detail:{event:" + shell::write_answer(std::string(event)) +
                         ",payload:" + payload.dump(-1, ' ', true, json::error_handler_t::replace) + "}}));";
    post_to_main([this, name = std::string(event), script = std::move(script)] {
      // view_ and listened_ are read only on the main thread; an event the current document never
      // passed to listen is dropped.
      if (!view_ || !listened_.contains(name)) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
    return {};
  }
  void exit(int code) override {
    // The code is stored before the flag, so a reader that sees the flag also sees the code.
    exit_code_.store(code);
    exit_requested_.store(true);
    post_to_main([] {
      // gtk_main_quit is called only from inside a running gtk_main.
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }
  std::expected<void, std::string> validate_menu(const shell::TrayMenu& menu) override {
    // Stops at the first bad item; each id and text must be non-empty and valid UTF-8.
    for (const shell::TrayMenuItem& item : menu.items) {
      if (item.id.empty()) return std::unexpected(std::string("a menu item has an empty id"));
      if (!g_utf8_validate(item.id.data(), static_cast<gssize>(item.id.size()), nullptr))
        return std::unexpected(std::string("a menu item id is not valid UTF-8"));
      if (item.text.empty()) return std::unexpected("menu item `" + item.id + "` has an empty text");
      if (!g_utf8_validate(item.text.data(), static_cast<gssize>(item.text.size()), nullptr))
        return std::unexpected("the text of menu item `" + item.id + "` is not valid UTF-8");
    }
    return {};
  }
  std::expected<std::shared_ptr<shell::TrayIcon>, std::string> create_tray_icon(
      shell::TrayIconSpec spec) override {
    // The tray gets the runtime folder, made on first use; failing to make it fails the icon.
    auto dir = runtime_dir();
    if (!dir) return std::unexpected(dir.error());
    return create_appindicator_tray(*this, std::move(spec), *dir);
  }

  // Shell
  int run() override {
    // Hiding the window asks whether a tray host is there; the answer must be known by then.
    watch_tray_host();
    // The sources are kept so they can be removed once the loop is over.
    const std::vector<guint> signal_sources = quit_on_signals();
    // on_ready runs on the first idle pass of gtk_main, so the window is built inside the loop.
    g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->on_ready();
          return G_SOURCE_REMOVE;
        },
        this);
    // Blocks until a posted gtk_main_quit.
    gtk_main();
    // Nothing that a task still running reaches is torn down here; the icon's folder goes.
    remove_runtime_dir();
    // From here on a further signal ends the process at once: there is nothing left to clean.
    for (guint source : signal_sources) g_source_remove(source);
    // The code given to the last exit call, or 0 when nothing called it.
    return exit_code_.load();
  }

  void close_window() {
    // Closes the window as its close button would; on_window_destroyed then ends the loop with
    // code 0.
    if (window_) gtk_window_close(window_);
  }
  GtkWindow* gtk_window() const { return window_; }

 private:
  void on_ready() {
    // A failed window setup ends the loop with code 101 and never schedules the setup hook.
    try {
      create_main_window();
    } catch (const std::exception& e) {
      std::cerr << "Quorlemint Printer: setup failed: " << e.what() << std::endl;
      exit(101);
      return;
    }
    // The page loads meanwhile: the hook runs once the loop has nothing else to do, and at the
    // latest before the page's first call reaches the bridge.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->run_setup();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // Runs at most once, from the idle callback or the first bridge message, whichever comes first;
  // the flag is set before the hook, so a call that arrives while the hook runs returns at once. A
  // hook that fails or throws ends the agent with code 101.
  void run_setup() {
    if (setup_done_) return;
    setup_done_ = true;
    try {
      if (services_.setup) {
        if (auto done = services_.setup(*this); !done) {
          std::cerr << "Quorlemint Printer: setup failed: " << done.error() << std::endl;
          exit(101);
        }
      }
    } catch (const std::exception& e) {
      std::cerr << "Quorlemint Printer: setup failed: " << e.what() << std::endl;
      exit(101);
    }
  }

  // A logout or a service manager ends the agent as Quit does, so it leaves nothing behind. A
  // signal ignored since the start (nohup, a background job) stays ignored.
  std::vector<guint> quit_on_signals() {
    std::vector<guint> sources;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction current {};
      // sigaction with a null new action only reads the current disposition.
      if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      sources.push_back(g_unix_signal_add(
          signal,
          [](gpointer self_ptr) -> gboolean {
            auto* self = static_cast<GtkApp*>(self_ptr);
            // A quit already under way keeps its exit code.
            if (!self->exit_requested_.load()) self->exit(0);
            // The source stays, so a later signal during shutdown reaches this handler, which then
            // does nothing.
            return G_SOURCE_CONTINUE;
          },
          this));
    }
    return sources;
  }

  void remove_runtime_dir() {
    // Errors are ignored; clearing the path makes a second call, such as the destructor's after
    // run, do nothing.
    if (runtime_dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(runtime_dir_, ignored);
    runtime_dir_.clear();
  }

  // Made once and cached. XDG_RUNTIME_DIR is used when it names an existing directory, else GLib's
  // temporary folder; mkdtemp fills the six X in place with a unique suffix and creates a folder
  // only the user can use, and the filled pattern becomes the cached path.
  std::expected<std::string, std::string> runtime_dir() {
    if (!runtime_dir_.empty()) return runtime_dir_;
    const char* base = g_getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!base || !std::filesystem::is_directory(base, ec)) base = g_get_tmp_dir();
    std::string pattern = std::string(base) + "/quorlemint-printer-XXXXXX";
    if (!mkdtemp(pattern.data()))
      return std::unexpected("cannot create a runtime folder in " + std::string(base));
    runtime_dir_ = pattern;
    return runtime_dir_;
  }

  void create_main_window() {
    // at throws on an empty list; build refuses such a context, and on_ready turns any throw here
    // into exit code 101.
    const web::WindowConfig& entry = context_.windows.at(0);
    label_ = entry.label;

    // Nothing the page stores outlives the process.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* web_context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    // The web context holds its own reference to the data manager.
    g_object_unref(data);
    // One local page: no page cache or large memory caches.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Every request for PAGE_SCHEME is served from memory by on_scheme_request.
    webkit_web_context_register_uri_scheme(web_context, PAGE_SCHEME, &GtkApp::on_scheme_request, this,
                                           nullptr);
    // Module scripts are fetched in CORS mode, so the scheme must take part in CORS.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);
    // A certificate file that cannot be read is logged and skipped; the window still opens.
    for (const auto& [pem_file, host] : services_.certificates) {
      GError* error = nullptr;
      GTlsCertificate* certificate = g_tls_certificate_new_from_file(pem_file.c_str(), &error);
      if (certificate) {
        webkit_web_context_allow_tls_certificate_for_host(web_context, certificate, host.c_str());
        g_object_unref(certificate);
      } else {
        std::cerr << "cannot read certificate " << pem_file << ": " << error->message << std::endl;
        g_error_free(error);
      }
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The detail suffix limits the signal to messages sent to BRIDGE_HANDLER.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + BRIDGE_HANDLER).c_str(),
                     G_CALLBACK(&GtkApp::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER, nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", content, nullptr));
    // The view keeps its own references to the content manager and the web context.
    g_object_unref(content);
    g_object_unref(web_context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // window.open reaches decide-policy, which refuses it and hands web links to the opener.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // A settings form needs no GPU; composited drawing stays blank where there is no GL (Xvfb).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkApp::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkApp::on_permission_request), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkApp::on_web_process_terminated), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, entry.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(entry.width), static_cast<int>(entry.height));
    if (entry.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window_, entry.resizable);
    gtk_window_set_decorated(window_, entry.decorations);
    gtk_window_set_deletable(window_, entry.closable);
    gtk_window_set_skip_taskbar_hint(window_, entry.skip_taskbar);
    gtk_window_set_keep_above(window_, entry.always_on_top);
    // The icon is used only when its byte count equals width times height times four, for example
    // 1024 bytes for 16 by 16; rows are width times four bytes with no padding.
    if (const auto& icon = context_.default_window_icon;
        icon && icon->rgba.size() == icon->width * icon->height * 4) {
      // g_bytes_new copies the pixels, and the pixbuf holds its own reference to the bytes.
      GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                    static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
      gtk_window_set_icon(window_, pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }
    // The window takes the view widget, so view_ lives until the window is destroyed.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkApp::on_window_destroyed), this);

    {
      // The handle exists before window_alive_ turns true, so any thread that sees the flag finds
      // it.
      std::lock_guard lock(window_mutex_);
      window_handle_ = std::make_shared<MainWindow>(this);
    }
    window_alive_.store(true);
    // A leading slash is dropped so the origin is followed by one slash: "/index.html" and
    // "index.html" both give PAGE_ORIGIN plus "/index.html".
    page_uri_ =
        std::string(PAGE_ORIGIN) + "/" + (entry.url.starts_with('/') ? entry.url.substr(1) : entry.url);
    webkit_web_view_load_uri(view_, page_uri_.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (entry.focus) gtk_window_present(window_);
  }

  // Runs when the window is destroyed by its close button or close_window: the flag turns false so
  // other threads stop queuing window work, and both pointers are cleared so main-loop tasks that
  // test them do nothing.
  static void on_window_destroyed(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    self->window_alive_.store(false);
    self->window_ = nullptr;
    self->view_ = nullptr;
    // Closing the only window ends the agent.
    self->exit(0);
  }

  // A missing asset, a null path or a serve_asset that throws all finish the request with a
  // not-found error.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<web::AssetResponse> asset;
    try {
      asset = web::serve_asset(self->context_.assets, path ? path : "");
    } catch (...) {
    }
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file for %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The asset bytes move to the heap, and the GBytes frees them when its last reference, held
    // through the stream and response, is dropped.
    auto* bytes = new std::vector<unsigned char>(std::move(asset->bytes));
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(),
        [](gpointer data) { delete static_cast<std::vector<unsigned char>*>(data); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
  }

  // Every navigation away from the page is refused; links the opener's scope allows leave
  // through the system's handler instead.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // Response decisions keep the default handling; only navigation and new-window requests are
    // judged.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new-window request is refused even for the page's own URI; only in-place navigation within
    // the page origin goes ahead.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    self->leave_page(uri);
    return TRUE;
  }

  // window.open asks for a new view without a policy decision: none is made, and a web link
  // goes to the system's handler.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self_ptr) {
    // Returning null creates no view.
    static_cast<GtkApp*>(self_ptr)->leave_page(
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
  }

  // Hands a link to the opener only when it is outside the page origin, the permission scope
  // allows it and an opener function was given; everything else is only logged. A throwing opener
  // is logged too, so nothing is thrown back into WebKit.
  void leave_page(const char* uri) {
    std::string target = uri ? uri : "";
    try {
      if (!is_own_page(uri) && web::opener_allows(context_.permissions, target) && services_.opener.open) {
        std::cout << "Opening " << target << " in the system's handler" << std::endl;
        services_.opener.open(target);
      } else {
        std::cout << "Refused navigation to " << target << std::endl;
      }
    } catch (const std::exception& e) {
      std::cerr << "opener failed: " << e.what() << std::endl;
    }
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    // A new document has no listeners yet.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkApp*>(self_ptr)->listened_.clear();
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Every permission request from the page is denied; returning TRUE stops further handlers from
    // deciding.
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // The page must keep running: while it runs, the job service runs.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    std::cout << "The page's web process ended; reloading the page" << std::endl;
    // The stored URI is loaded again, not the view's current one; the commit of that load clears
    // the listeners, so the page must listen again.
    webkit_web_view_load_uri(view, self->page_uri_.c_str());
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // Setup runs before the first call is handled, even when its idle callback has not fired yet.
    self->run_setup();
    // Names the command in error texts until the message yields a string cmd.
    std::string command = "unknown";
    std::shared_ptr<BridgeResponder> responder;
    try {
      char* text = jsc_value_to_json(message, 0);
      // Reading and destroying walk without recursion, so a message of any depth is safe here;
      // the dispatcher bounds each argument's depth before anything copies it.
      json call = json::parse(text ? text : "null", nullptr, false);
      g_free(text);
      if (call.is_object() && call.contains("cmd") && call["cmd"].is_string())
        command = call["cmd"].get<std::string>();
      // From here the call is answered by the handler, by the catch below, or by the responder's
      // destructor when its last reference drops.
      responder = std::make_shared<BridgeResponder>(reply, jsc_value_get_context(message), command);
      self->handle_call(call, responder);
    } catch (const std::exception& e) {
      if (responder) responder->reject(e.what());
    } catch (...) {
      if (responder) responder->reject("Command " + command + " failed");
    }
    // TRUE tells WebKit the reply will be given, possibly later, through the reference the
    // responder holds.
    return TRUE;
  }

  // The arguments are moved, never copied: a copy recurses once per level of the page's value.
  void handle_call(json& call, const std::shared_ptr<BridgeResponder>& responder) {
    // The check uses the view's current URI, so a call arriving after the view left the page
    // origin is refused.
    const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!is_own_page(page) || label_ != "main") {
      responder->reject("Refused: the agent's bridge answers only its own page in the window `main`");
      return;
    }
    if (!call.is_object() || !call.contains("kind") || !call["kind"].is_string() || !call.contains("cmd") ||
        !call["cmd"].is_string()) {
      responder->reject("Refused: a bridge message needs a kind and a command");
      return;
    }
    const std::string kind = call["kind"].get<std::string>();
    const std::string cmd = call["cmd"].get<std::string>();
    // Moving the arguments out leaves a null in call; missing args become an empty object.
    json args = call.contains("args") ? std::move(call["args"]) : json::object();
    if (kind == "invoke") {
      invoke_command(cmd, std::move(args), responder);
    } else if (kind == "plugin" && call.contains("plugin") && call["plugin"].is_string()) {
      // A plugin call also needs a string plugin name; without one it falls to the unknown-kind
      // rejection.
      run_plugin(call["plugin"].get<std::string>(), cmd, args, responder, page);
    } else {
      responder->reject("Refused: unknown bridge message kind `" + kind + "`");
    }
  }

  // The handler returns false for a name it does not know; otherwise it owns the answer and may
  // give it later through the responder from any thread. A throw while it runs rejects the call.
  void invoke_command(const std::string& name, json args, const std::shared_ptr<BridgeResponder>& responder) {
    try {
      if (services_.invoke && services_.invoke(*this, shell::CommandCall{name, std::move(args)}, responder))
        return;
      responder->reject("Command " + name + " not found");
    } catch (const std::exception& e) {
      responder->reject(e.what());
    } catch (...) {
      responder->reject("Command " + name + " failed");
    }
  }

  // The command is checked against the page's permission grants, with label_ as both window and
  // view label, before anything runs.
  void run_plugin(const std::string& plugin, const std::string& cmd, const json& args,
                  const std::shared_ptr<BridgeResponder>& responder, const char* page) {
    const std::string full_name = web::plugin_command_name(plugin, cmd);
    web::RequestOrigin origin{true, page};
    if (web::matching_grants(context_.permissions, full_name, label_, label_, origin).empty()) {
      responder->reject(full_name + " not allowed on window \"" + label_ +
                        "\": the page permissions do not grant it");
      return;
    }
    // Reads a string argument; a missing or non-string key gives an empty string.
    auto text_arg = [&](const char* key) {
      return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                             : std::string();
    };
    if (full_name == web::EVENT_LISTEN_COMMAND) {
      std::string event = text_arg("event");
      if (event.empty()) {
        responder->reject("invalid args `event` for command `listen`: a non-empty string is required");
        return;
      }
      // Listening is per document, since on_load_changed clears the set on each commit. The reply
      // is a new number, 1 for the first listen since start, and a reload does not reset the
      // counter.
      listened_.insert(event);
      responder->resolve(std::to_string(++listener_ids_));
    } else if (full_name == web::NOTIFICATION_NOTIFY_COMMAND) {
      // A missing title, body or sound is empty; an empty sound means none.
      Notification shown{text_arg("title"), text_arg("body"), text_arg("sound")};
      auto show = services_.notifications.show;
      // The server may be slow or absent; the main loop never waits for it, and a failure is not fatal.
      spawn_task([show, shown, responder] {
        try {
          auto done = show ? show(shown)
                           : std::expected<void, std::string>(std::unexpected(std::string("no service")));
          if (!done) std::cout << "Failed to show notification: " << done.error() << std::endl;
        } catch (const std::exception& e) {
          std::cout << "Failed to show notification: " << e.what() << std::endl;
        }
        // The page gets null after the attempt, whether or not the notification was shown.
        responder->resolve("null");
      });
    } else {
      responder->reject("Command " + full_name + " not found");
    }
  }

  friend class MainWindow;

  web::AppContext context_;
  Services services_;
  // The first window's label; bridge calls are answered only when it is "main".
  std::string label_;
  // Kept for reloading after the web process ends.
  std::string page_uri_;
  // Empty until runtime_dir makes the folder, and again after it is removed.
  std::string runtime_dir_;
  // Used on the main thread and set to null, like view_, when the window is destroyed.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The flag other threads test before reading or queuing window work.
  std::atomic<bool> window_alive_{false};
  std::mutex window_mutex_;
  std::shared_ptr<MainWindow> window_handle_;
  // Event names the current document listens for; main thread only.
  std::set<std::string> listened_;
  // Counts listen calls over the whole run, across reloads.
  unsigned long long listener_ids_ = 0;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exit_requested_{false};
  // Read and written only on the main thread, by run_setup.
  bool setup_done_ = false;
};

// Fails at once when the window is gone; otherwise the request runs later on the main loop, and
// only if the window still exists then, so success means queued, not done.
std::expected<void, std::string> MainWindow::queue(std::function<void(GtkWindow*)> request) {
  if (!app_->window_alive_.load()) return std::unexpected(std::string("the window `main` is closed"));
  post_to_main([app = app_, request = std::move(request)] {
    if (GtkWindow* window = app->gtk_window()) request(window);
  });
  return {};
}

std::expected<void, std::string> MainWindow::show() {
  return queue([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

std::expected<void, std::string> MainWindow::hide() {
  return queue([](GtkWindow* w) {
    // Without a tray host a hidden window could never come back: iconify it instead.
    if (tray_host_available())
      gtk_widget_hide(GTK_WIDGET(w));
    else
      gtk_window_iconify(w);
  });
}

std::expected<void, std::string> MainWindow::unminimize() {
  return queue([](GtkWindow* w) { gtk_window_deiconify(w); });
}

std::expected<void, std::string> MainWindow::set_focus() {
  return queue([](GtkWindow* w) { gtk_window_present(w); });
}

std::expected<bool, std::string> MainWindow::is_visible() {
  GtkWindow* window = app_->gtk_window();
  if (!window) return std::unexpected(std::string("the window `main` is closed"));
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)));
}

// The page draws without the GPU anyway; without compositing mode WebKit also skips setting up the
// GL display it would never use, which makes start-up faster. WebKit reads the switch once, when
// its first settings are made, so it is set only for that moment (after the toolkit started, which
// may start a session bus): the programs the agent starts, a browser opened for a link among them,
// never inherit it. A value the user set stays and reaches them unchanged.
void disable_compositing_mode() {
  constexpr const char* name = "WEBKIT_DISABLE_COMPOSITING_MODE";
  if (g_getenv(name) != nullptr) return;
  g_setenv(name, "1", TRUE);
  g_object_unref(webkit_settings_new());
  g_unsetenv(name);
}

}  // namespace

// Each link is opened by a detached xdg-open; a failed start is logged, not reported to the
// caller.
OpenerService system_opener() {
  return OpenerService{[](const std::string& url) {
    if (auto started = start_detached("xdg-open", {url}); !started)
      std::cout << "Failed to open " << url << ": " << started.error() << std::endl;
  }};
}

NotificationService desktop_notifications() { return NotificationService{&show_desktop_notification}; }

// Each plugin call records its name in registrations_; calling it again replaces the service and
// records the name again.
ShellBuilder& ShellBuilder::plugin(OpenerService service) {
  opener_ = std::move(service);
  registrations_.push_back("opener");
  return *this;
}

// The file-system service carries nothing used here; only its name is recorded.
ShellBuilder& ShellBuilder::plugin(FileSystemService) {
  registrations_.push_back("fs");
  return *this;
}

ShellBuilder& ShellBuilder::plugin(NotificationService service) {
  notifications_ = std::move(service);
  registrations_.push_back("notification");
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  registrations_.push_back("setup");
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
  invoke_ = std::move(handler);
  registrations_.push_back("invoke");
  return *this;
}

ShellBuilder& ShellBuilder::trust_certificate(std::string pem_file, std::string host) {
  // Adds a pair without recording a registration; one file may be given for several hosts.
  certificates_.emplace_back(std::move(pem_file), std::move(host));
  return *this;
}

std::expected<std::unique_ptr<Shell>, std::string> ShellBuilder::build(web::AppContext context) {
  // The context is checked before the display is touched. gtk_init_check gets no arguments, so the
  // command line does not reach GTK, and compositing is switched off before any window or view
  // exists. Services not given become empty defaults.
  if (context.windows.empty()) return std::unexpected(std::string("the application context has no window"));
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open a display"));
  disable_compositing_mode();
  Services services{opener_.value_or(OpenerService{}), notifications_.value_or(NotificationService{}), setup_,
                    invoke_, certificates_};
  return std::make_unique<GtkApp>(std::move(context), std::move(services));
}

void request_close(shell::App& app) {
  // Does nothing for an app that is not a GtkApp.
  if (auto* gtk_app = dynamic_cast<GtkApp*>(&app)) gtk_app->close_window();
}

}  // namespace qp::platform
