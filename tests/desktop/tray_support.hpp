#pragma once
// A tray host stand-in on the session bus, and D-Bus calls that keep the main loop running.
#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qp::test {

// Iterates the default main context until `done` holds or `limit` passes; answers `done()`.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Iterates the default main context for `span`.
void iterate_for(std::chrono::milliseconds span);

// Owned reply of a method call.
using Reply = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// Calls a method without blocking the main loop: items answered by this process need it.
// `params` may be floating; it is consumed.
std::expected<Reply, std::string> call_method(GDBusConnection* connection, const std::string& bus_name,
                                              const std::string& path, const std::string& interface,
                                              const std::string& method, GVariant* params,
                                              std::chrono::milliseconds limit = std::chrono::seconds(5));
// Reads one property through org.freedesktop.DBus.Properties; the answer is the bare value.
std::expected<Reply, std::string> get_property(GDBusConnection* connection, const std::string& bus_name,
                                               const std::string& path, const std::string& interface,
                                               const std::string& name);

// One exported dbusmenu entry as a panel sees it.
struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::size_t children = 0;
  std::vector<std::string> other_properties;  // anything beyond label, enabled and visibility
};

// The top-level entries of a com.canonical.dbusmenu object, in order.
std::expected<std::vector<MenuEntry>, std::string> read_menu(GDBusConnection* connection,
                                                             const std::string& bus_name,
                                                             const std::string& menu_path);
// Sends "clicked" for the entry with this label, as a panel does when the user picks it.
std::expected<void, std::string> click_menu_entry(GDBusConnection* connection, const std::string& bus_name,
                                                  const std::string& menu_path, const std::string& label);

// A bus name owned as a lock, so tests in parallel processes on one bus take turns with the
// tray host name. Waits in the bus's queue for the name.
class BusNameLock {
 public:
  static std::expected<std::unique_ptr<BusNameLock>, std::string> take(const std::string& name,
                                                                       std::chrono::milliseconds limit);
  ~BusNameLock();
  BusNameLock(const BusNameLock&) = delete;
  BusNameLock& operator=(const BusNameLock&) = delete;

 private:
  BusNameLock() = default;
  GDBusConnection* connection_ = nullptr;
  guint name_id_ = 0;
  bool acquired_ = false;
};

// org.kde.StatusNotifierWatcher on a connection of its own, as a desktop's tray host runs it: it
// records registered items and says a host is there.
class StatusNotifierWatcher {
 public:
  struct Item {
    std::string bus_name;
    std::string path;
  };

  static std::expected<std::unique_ptr<StatusNotifierWatcher>, std::string> start(
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // A copy: registrations arrive whenever the main loop runs, as it does inside every call here.
  std::vector<Item> items() const { return items_; }
  // The watcher's own connection; tests also call the items through it, as a host would.
  GDBusConnection* connection() const { return connection_; }

 private:
  StatusNotifierWatcher() = default;
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer self);

  GDBusConnection* connection_ = nullptr;
  guint object_id_ = 0;
  guint name_id_ = 0;
  bool acquired_ = false;
  bool lost_ = false;
  std::vector<Item> items_;
};

}  // namespace qp::test
