/*
 * Test helpers that reach the session bus over connections of their own: a main-loop pump with a
 * deadline, asynchronous method calls made to look synchronous, a property getter, a menu reader
 * and clicker, a minimal status-notifier host, and a bus-name lock. Every wait goes through
 * iterate_until, which runs the default main context, so replies and name callbacks arrive only
 * while something is iterating. The watcher and the lock each own a private connection and hand
 * their raw pointer to callbacks. Their destructors remove those callbacks by unowning the name
 * and unregistering the object before closing the connection.
 */
#include "tray_support.hpp"

namespace qp::test {

namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// Introspection data for the exported host. on_method acts only on RegisterStatusNotifierItem,
// on_property serves the three properties, and of the signals only StatusNotifierItemRegistered is
// ever emitted.
constexpr const char* WATCHER_XML = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Takes ownership of the error: it copies the message and frees the error. A null error becomes
// "unknown error".
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// A connection of its own, as another process on the session bus would have.
std::expected<GDBusConnection*, std::string> connect_session() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return std::unexpected("no session bus: " + take_error(error));
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) return std::unexpected("cannot connect: " + take_error(error));
  return connection;
}

// A null connection is ignored. The connection is closed before its reference is dropped, so the
// bus sees the peer leave at once and releases any names it held.
void close_connection(GDBusConnection* connection) {
  if (connection == nullptr) return;
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace

// done is tested before the deadline, so a condition that is already true returns true even with a
// zero limit. False comes back only after the deadline has passed with done still false.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Non-blocking with a short sleep, so the deadline holds even when nothing is pending.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Pumps events for the whole span, since the condition never becomes true.
void iterate_for(std::chrono::milliseconds span) {
  iterate_until([] { return false; }, span);
}

// limit serves twice: as the D-Bus call timeout in milliseconds, and, plus one second, as the
// local wait for the callback.
std::expected<Reply, std::string> call_method(GDBusConnection* connection, const std::string& bus_name,
                                              const std::string& path, const std::string& interface,
                                              const std::string& method, GVariant* params,
                                              std::chrono::milliseconds limit) {
  struct Outcome {
    bool done = false;
    GVariant* reply = nullptr;
    GError* error = nullptr;
  };
  // Shared with the callback, which may come after a timed-out wait returned.
  auto* outcome = new Outcome;
  g_dbus_connection_call(
      connection, bus_name.c_str(), path.c_str(), interface.c_str(), method.c_str(), params, nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &o->error);
        o->done = true;
      },
      outcome);
  // The bus answers a timed-out call itself, so the callback always comes; wait a little longer.
  iterate_until([&] { return outcome->done; }, limit + std::chrono::seconds(1));
  if (!outcome->done) return std::unexpected(method + ": no answer");  // leaks the outcome on purpose
  // Once done is set, the callback is finished with the outcome, so it is adopted here and freed
  // on every return path below.
  std::unique_ptr<Outcome> owned(outcome);
  if (owned->reply == nullptr) return std::unexpected(method + ": " + take_error(owned->error));
  // Reply owns the returned reference and releases it with g_variant_unref.
  return Reply(owned->reply, &g_variant_unref);
}

// Calls Properties.Get and unwraps the reply's (v) tuple, so the caller gets the inner value.
// Errors are prefixed with the property name.
std::expected<Reply, std::string> get_property(GDBusConnection* connection, const std::string& bus_name,
                                               const std::string& path, const std::string& interface,
                                               const std::string& name) {
  auto reply = call_method(connection, bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface.c_str(), name.c_str()));
  if (!reply) return std::unexpected(name + ": " + reply.error());
  GVariant* boxed = nullptr;
  g_variant_get(reply->get(), "(v)", &boxed);
  return Reply(boxed, &g_variant_unref);
}

std::expected<std::vector<MenuEntry>, std::string> read_menu(GDBusConnection* connection,
                                                             const std::string& bus_name,
                                                             const std::string& menu_path) {
  // The menu's object is exported a moment after the item registers; a busy machine shows the gap.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Parent 0, depth -1 and an empty property list ask for the whole tree with all properties. Only
  // the root's direct children become entries.
  auto reply = call_method(connection, bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  while (!reply && reply.error().find("does not exist") != std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    iterate_until([] { return false; }, std::chrono::milliseconds(100));
    reply = call_method(connection, bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  }
  if (!reply) return std::unexpected(reply.error());
  std::vector<MenuEntry> entries;
  guint revision = 0;
  GVariant* root = nullptr;
  // The layout reply is (revision, (id, properties, children)), so child 2 of the root is the
  // array of variant-boxed children.
  g_variant_get(reply->get(), "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    // Only the number of nested children is kept. Property names other than label, enabled and
    // visible are kept by name only.
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, &grandchildren);
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      const std::string name = key;
      if (name == "label")
        entry.label = g_variant_get_string(value, nullptr);
      else if (name == "enabled")
        entry.enabled = g_variant_get_boolean(value);
      else if (name == "visible")
        entry.visible = g_variant_get_boolean(value);
      else
        entry.other_properties.push_back(name);
      // Each {&sv} step borrows the key but hands over a new reference to the value, so the value
      // is released on every round.
      g_variant_unref(value);
    }
    entry.children = g_variant_n_children(grandchildren);
    entries.push_back(entry);
    // Every child value and unpacked @ field is a new reference, so each one is released once the
    // entry has been copied.
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return entries;
}

// The menu is read afresh on each call, so the id matches the current layout. Only top-level
// entries are searched, and the first visible one with the exact label gets a "clicked" Event with
// int32 0 data and timestamp 0.
std::expected<void, std::string> click_menu_entry(GDBusConnection* connection, const std::string& bus_name,
                                                  const std::string& menu_path, const std::string& label) {
  auto entries = read_menu(connection, bus_name, menu_path);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    if (entry.label != label || !entry.visible) continue;
    auto sent = call_method(connection, bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u));
    if (!sent) return std::unexpected(label + ": " + sent.error());
    return {};
  }
  return std::unexpected("no menu entry " + label);
}

// Connects, exports the object, then claims the name with DO_NOT_QUEUE, so an existing owner makes
// the lost handler fire and start fails instead of waiting. On any early return the destructor
// undoes whatever was set up.
std::expected<std::unique_ptr<StatusNotifierWatcher>, std::string> StatusNotifierWatcher::start(
    std::chrono::milliseconds limit) {
  auto connection = connect_session();
  if (!connection) return std::unexpected(connection.error());
  std::unique_ptr<StatusNotifierWatcher> watcher(new StatusNotifierWatcher);
  watcher->connection_ = *connection;

  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, &error);
  if (node == nullptr) return std::unexpected("bad watcher interface: " + take_error(error));
  // Static because the registration keeps the table pointer. There is no setter, since every
  // property is read-only.
  static const GDBusInterfaceVTable vtable = {
      &StatusNotifierWatcher::on_method, &StatusNotifierWatcher::on_property, nullptr, {}};
  watcher->object_id_ = g_dbus_connection_register_object(
      watcher->connection_, WATCHER_PATH, node->interfaces[0], &vtable, watcher.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  if (watcher->object_id_ == 0) return std::unexpected("cannot export the watcher: " + take_error(error));

  watcher->name_id_ = g_bus_own_name_on_connection(
      watcher->connection_, WATCHER_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<StatusNotifierWatcher*>(self)->acquired_ = true;
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<StatusNotifierWatcher*>(self)->lost_ = true;
      },
      watcher.get(), nullptr);
  StatusNotifierWatcher* raw = watcher.get();
  if (!iterate_until([raw] { return raw->acquired_ || raw->lost_; }, limit) || !watcher->acquired_)
    return std::unexpected(std::string("cannot own ") + WATCHER_NAME);
  return watcher;
}

// Zero ids are skipped, so a watcher from a failed start still cleans up. Unowning and
// unregistering come before the close because the callbacks hold this pointer.
StatusNotifierWatcher::~StatusNotifierWatcher() {
  if (name_id_ != 0) g_bus_unown_name(name_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(connection_, object_id_);
  close_connection(connection_);
}

// Default flags queue the request, so a second process waits in line until the holder releases the
// name. This gives mutual exclusion across test processes on one bus. On timeout the destructor
// withdraws the queued request.
std::expected<std::unique_ptr<BusNameLock>, std::string> BusNameLock::take(const std::string& name,
                                                                           std::chrono::milliseconds limit) {
  auto connection = connect_session();
  if (!connection) return std::unexpected(connection.error());
  std::unique_ptr<BusNameLock> lock(new BusNameLock);
  lock->connection_ = *connection;
  // Queued: the lost handler runs while waiting in line, the acquired one when it is our turn.
  lock->name_id_ = g_bus_own_name_on_connection(
      lock->connection_, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<BusNameLock*>(self)->acquired_ = true;
      },
      nullptr, lock.get(), nullptr);
  BusNameLock* raw = lock.get();
  if (!iterate_until([raw] { return raw->acquired_; }, limit))
    return std::unexpected("cannot take the lock " + name);
  return lock;
}

BusNameLock::~BusNameLock() {
  if (name_id_ != 0) g_bus_unown_name(name_id_);
  close_connection(connection_);
}

// An object path registers under the caller's unique name; a bus name gets the default path. For
// example, ":1.42" becomes {":1.42", "/StatusNotifierItem"}, and "/Item" sent from ":1.42" becomes
// {":1.42", "/Item"}. Items are never removed, and every method, including host registration, gets
// an empty reply.
void StatusNotifierWatcher::on_method(GDBusConnection* connection, const gchar* sender, const gchar*,
                                      const gchar*, const gchar* method, GVariant* params,
                                      GDBusMethodInvocation* invocation, gpointer self) {
  auto* watcher = static_cast<StatusNotifierWatcher*>(self);
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // Items name either their object path (on the caller's connection) or a bus name.
    Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
    watcher->items_.push_back(item);
    const std::string full = item.bus_name + item.path;
    g_dbus_connection_emit_signal(connection, nullptr, WATCHER_PATH, WATCHER_NAME,
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", full.c_str()),
                                  nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The item list is rebuilt from items_ on every read as bus name plus path. A host is always
// reported present, and unknown names get an UnknownProperty error.
GVariant* StatusNotifierWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                             const gchar* name, GError** error, gpointer self) {
  auto* watcher = static_cast<StatusNotifierWatcher*>(self);
  const std::string property = name;
  if (property == "RegisteredStatusNotifierItems") {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : watcher->items_)
      g_variant_builder_add(&builder, "s", (item.bus_name + item.path).c_str());
    return g_variant_builder_end(&builder);
  }
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

}  // namespace qp::test
