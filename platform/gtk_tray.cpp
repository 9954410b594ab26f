#include "platform/gtk_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <set>
#include <utility>

#include "platform/atomic_file.hpp"

namespace qp::platform {
namespace {

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The icon must not be readable or replaceable by other users: the folder is ours alone.
std::expected<void, std::string> ensure_private_folder(const std::string& dir) {
  if (dir.empty() || dir.front() != '/')
    return std::unexpected("the runtime folder is not an absolute path: " + dir);
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return std::unexpected(system_error("cannot inspect", prefix));
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(system_error("cannot create", prefix));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(system_error("cannot inspect", dir));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("the runtime folder is not a real folder: " + dir);
  if (st.st_uid != ::geteuid()) return std::unexpected("the runtime folder belongs to another user: " + dir);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(system_error("cannot restrict", dir));
  return {};
}

std::expected<std::string, std::string> encode_png(const shell::TrayIconSpec& spec) {
  constexpr unsigned max_side = 1024;
  if (spec.width == 0 || spec.height == 0 || spec.width > max_side || spec.height > max_side ||
      spec.rgba.size() != std::size_t{spec.width} * spec.height * 4)
    return std::unexpected("the tray icon is not " + std::to_string(spec.width) + " x " +
                           std::to_string(spec.height) + " RGBA pixels");
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(spec.width), static_cast<int>(spec.height),
                                               static_cast<int>(spec.width * 4), nullptr, nullptr);
  if (pixbuf == nullptr) return std::unexpected(std::string("cannot build the tray icon"));
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text =
        std::string("cannot encode the tray icon: ") + (error ? error->message : "unknown error");
    g_clear_error(&error);
    return std::unexpected(text);
  }
  std::string png(buffer, length);
  g_free(buffer);
  return png;
}

// Whole or not at all, and a symlink planted at the target is replaced, never followed.
std::expected<void, std::string> write_private_file(const std::string& path, const std::string& bytes) {
  auto written = write_file_atomically(
      path, bytes, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!written)
    return std::unexpected("cannot write " + written.error().path.string() + ": " +
                           written.error().message());
  return {};
}

// Runs `fn` from the main loop, outside whatever toolkit signal is being emitted now: a handler
// may replace the very menu whose item it was called for.
void post_to_main_loop(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct TrayState;

struct ItemHandler {
  std::weak_ptr<TrayState> state;
  std::string id;
};

// The exported menu, and the secondary activate target kept out of it: the indicator only
// forwards a secondary activate to a visible, sensitive item that hangs below its menu, so the
// target sits in a side menu attached to the first item, where the menu exporter never looks.
struct BuiltMenu {
  GtkWidget* menu = nullptr;
  GtkWidget* side = nullptr;
  GtkWidget* target = nullptr;

  void destroy() {
    for (GtkWidget* w : {side, menu}) {
      if (w == nullptr) continue;
      gtk_widget_destroy(w);
      g_object_unref(w);
    }
    menu = side = target = nullptr;
  }
};

struct TrayState {
  shell::App* app = nullptr;
  std::function<void(shell::App&, const std::string&)> on_menu;
  std::function<void(shell::App&, const shell::TrayEvent&)> on_tray;
  std::string id;
  AppIndicator* indicator = nullptr;
  BuiltMenu menu;

  ~TrayState() {
    if (indicator != nullptr) {
      app_indicator_set_secondary_activate_target(indicator, nullptr);
      g_object_unref(indicator);
    }
    menu.destroy();
  }

  void deliver_menu(const std::string& id) {
    if (!on_menu) return;
    try {
      on_menu(*app, id);
    } catch (const std::exception& e) {
      std::cerr << "Tray menu handler failed: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Tray menu handler failed" << std::endl;
    }
  }

  void deliver_tray(const shell::TrayEvent& event) {
    if (!on_tray) return;
    try {
      on_tray(*app, event);
    } catch (const std::exception& e) {
      std::cerr << "Tray event handler failed: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Tray event handler failed" << std::endl;
    }
  }
};

void connect_handler(GtkWidget* widget, GCallback callback, ItemHandler* handler) {
  g_signal_connect_data(
      widget, "activate", callback, handler,
      [](gpointer data, GClosure*) { delete static_cast<ItemHandler*>(data); }, GConnectFlags{});
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  // The menu exporter activates any item a client names, disabled ones included.
  if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
  const auto* handler = static_cast<ItemHandler*>(data);
  post_to_main_loop([state = handler->state, id = handler->id] {
    if (auto s = state.lock()) s->deliver_menu(id);
  });
}

void on_secondary_activate(GtkMenuItem*, gpointer data) {
  const auto* handler = static_cast<ItemHandler*>(data);
  post_to_main_loop([state = handler->state, id = handler->id] {
    auto s = state.lock();
    if (!s) return;
    shell::TrayEvent event;
    event.kind = shell::TrayEvent::Kind::Click;
    event.button = shell::TrayEvent::Button::Left;
    event.state = shell::TrayEvent::ButtonState::Up;
    event.id = id;
    s->deliver_tray(event);
  });
}

BuiltMenu build_menu(const std::shared_ptr<TrayState>& state, const shell::TrayMenu& items) {
  BuiltMenu built;
  built.menu = gtk_menu_new();
  g_object_ref(built.menu);
  GtkWidget* first = nullptr;
  for (const auto& item : items.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    connect_handler(widget, G_CALLBACK(on_item_activate), new ItemHandler{state, item.id});
    gtk_menu_shell_append(GTK_MENU_SHELL(built.menu), widget);
    gtk_widget_show(widget);
    if (first == nullptr) first = widget;
  }
  if (first != nullptr) {
    built.side = gtk_menu_new();
    g_object_ref(built.side);
    built.target = gtk_menu_item_new();
    connect_handler(built.target, G_CALLBACK(on_secondary_activate), new ItemHandler{state, state->id});
    gtk_menu_shell_append(GTK_MENU_SHELL(built.side), built.target);
    gtk_widget_show(built.target);
    gtk_menu_attach_to_widget(GTK_MENU(built.side), first, nullptr);
  }
  return built;
}

// The indicator's bus objects are named after its id, so an icon made while an earlier one is
// still being torn down (it lingers until its pending bus calls end) needs an id of its own.
std::set<unsigned>& ids_in_use() {
  static std::set<unsigned> numbers;  // main thread only
  return numbers;
}

std::string claim_indicator_id(unsigned& number) {
  number = 1;
  while (ids_in_use().contains(number)) ++number;
  ids_in_use().insert(number);
  return number == 1 ? std::string(TRAY_INDICATOR_ID)
                     : std::string(TRAY_INDICATOR_ID) + "-" + std::to_string(number);
}

class AppIndicatorTray final : public shell::TrayIcon {
 public:
  explicit AppIndicatorTray(std::shared_ptr<TrayState> state) : state_(std::move(state)) {}

  std::expected<void, std::string> set_menu(const shell::TrayMenu& menu) override {
    BuiltMenu next = build_menu(state_, menu);
    // The indicator checks its target against the new menu, and its walk up from the old
    // target would run off the old menu's top.
    app_indicator_set_secondary_activate_target(state_->indicator, nullptr);
    app_indicator_set_menu(state_->indicator, GTK_MENU(next.menu));
    app_indicator_set_secondary_activate_target(state_->indicator, next.target);
    std::swap(state_->menu, next);
    next.destroy();
    return {};
  }

 private:
  std::shared_ptr<TrayState> state_;
};

}  // namespace

std::expected<std::shared_ptr<shell::TrayIcon>, std::string> create_appindicator_tray(
    shell::App& app, shell::TrayIconSpec spec, const std::string& runtime_dir) {
  if (gdk_display_get_default() == nullptr)
    return std::unexpected(std::string("the tray icon needs a display"));
  auto png = encode_png(spec);
  if (!png) return std::unexpected(png.error());
  std::string folder = runtime_dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (auto made = ensure_private_folder(folder); !made) return std::unexpected(made.error());
  const std::string icon_name = std::string(TRAY_INDICATOR_ID) + "-tray";
  if (auto written = write_private_file(folder + "/" + icon_name + ".png", *png); !written)
    return std::unexpected(written.error());

  auto state = std::make_shared<TrayState>();
  state->app = &app;
  state->on_menu = std::move(spec.on_menu);
  state->on_tray = std::move(spec.on_tray);
  unsigned number = 0;
  state->id = claim_indicator_id(number);
  state->indicator = app_indicator_new_with_path(state->id.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
  if (state->indicator == nullptr) {
    ids_in_use().erase(number);
    return std::unexpected(std::string("cannot create the tray icon"));
  }
  g_object_weak_ref(
      G_OBJECT(state->indicator), [](gpointer data, GObject*) { ids_in_use().erase(GPOINTER_TO_UINT(data)); },
      GUINT_TO_POINTER(number));
  app_indicator_set_icon_full(state->indicator, icon_name.c_str(), spec.tooltip.c_str());
  // Hosts show the title where a tray icon would show its tooltip.
  app_indicator_set_title(state->indicator, spec.tooltip.c_str());
  auto tray = std::make_shared<AppIndicatorTray>(state);
  if (auto set = tray->set_menu(spec.menu); !set) return std::unexpected(set.error());
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

namespace {

// Without an address GLib would try to start a bus of its own; there is none to ask then.
bool session_bus_reachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  return runtime != nullptr && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 &&
         S_ISSOCK(st.st_mode);
}

constexpr const char* TRAY_HOST_NAME = "org.kde.StatusNotifierWatcher";

// What the bus last said about the tray host; written by the watch on the main loop.
std::atomic<bool> tray_host_seen{false};
guint tray_host_watch = 0;  // main thread only

}  // namespace

void watch_tray_host() {
  if (tray_host_watch != 0 || !session_bus_reachable()) return;
  tray_host_watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, TRAY_HOST_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer) { tray_host_seen.store(true); },
      [](GDBusConnection*, const gchar*, gpointer) { tray_host_seen.store(false); }, nullptr, nullptr);
}

bool tray_host_available() {
  if (!session_bus_reachable()) return false;
  watch_tray_host();
  return tray_host_seen.load();
}

}  // namespace qp::platform
