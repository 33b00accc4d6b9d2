/*
 * Exports a small D-Bus object, then asks the session bus for the identifier as a name; the bus's
 * answer decides which role the process takes. The owner keeps the object, and on_method passes
 * incoming launches to the handler. A process that finds the name taken withdraws its object,
 * sends its arguments to the owner and gets a null guard. Bus failures before that give a guard
 * that is not active. Set the handler before the main loop next runs: a launch without one is
 * answered and dropped.
 */
#include "shell/single_instance.h"

#include <gio/gio.h>

namespace talvex {

namespace {

// A request flag, while the three below are reply codes, so the two 4s are unrelated.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr guint32 kExists = 3;
constexpr int kHandOffTimeoutMs = 10000;

std::string interface_name(const std::string& identifier) { return identifier + ".SingleInstance"; }

}  // namespace

std::string instance_object_path(const std::string& identifier) {
  std::string path = "/";
  for (char c : identifier) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // D-Bus path elements allow only ASCII letters, digits and underscores, so "com.my-app"
    // becomes "/com/my_app".
    path += c == '.' ? '/' : ok ? c : '_';
  }
  return path;
}

void SingleInstance::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                               GVariant* params, GDBusMethodInvocation* invocation, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  if (g_strcmp0(method, "Launch") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no such method");
    return;
  }
  GVariantIter* iter = nullptr;
  const char* cwd = nullptr;
  g_variant_get(params, "(as&s)", &iter, &cwd);
  std::vector<std::string> args;
  const char* a;
  while (g_variant_iter_next(iter, "&s", &a)) args.emplace_back(a);
  g_variant_iter_free(iter);
  // Both strings were borrowed from params, so they are copied before the reply below gives up the
  // invocation that owns it.
  std::string dir = cwd ? cwd : "";
  // Replying before the handler runs keeps a slow handler from holding up the launching process,
  // which blocks on this answer.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (self->handler_) self->handler_(std::move(args), std::move(dir));
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier,
                                                        const std::vector<std::string>& args, const std::string& cwd) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  GError* err = nullptr;
  self->conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!self->conn_) {
    g_clear_error(&err);
    return self;  // no bus: this process runs on its own
  }
  std::string iface = interface_name(identifier);
  std::string xml = "<node><interface name='" + iface +
                    "'><method name='Launch'><arg type='as' name='args' direction='in'/>"
                    "<arg type='s' name='cwd' direction='in'/></method></interface></node>";
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  static const GDBusInterfaceVTable vtable = {&SingleInstance::on_method, nullptr, nullptr, {}};
  std::string path = instance_object_path(identifier);
  // The object is in place before the name is taken, so a launch never finds the name without it.
  self->registration_ = g_dbus_connection_register_object(self->conn_, path.c_str(), info->interfaces[0], &vtable,
                                                          self.get(), nullptr, nullptr);
  // The registration holds its own reference to the interface description.
  g_dbus_node_info_unref(info);
  if (!self->registration_) return self;

  GVariant* reply = g_dbus_connection_call_sync(
      self->conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", identifier.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &err);
  if (!reply) {
    g_clear_error(&err);
    g_dbus_connection_unregister_object(self->conn_, self->registration_);
    self->registration_ = 0;
    return self;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result == kPrimaryOwner || result == kAlreadyOwner) return self;
  // Not the owner, so the object goes and active() turns false.
  g_dbus_connection_unregister_object(self->conn_, self->registration_);
  self->registration_ = 0;
  if (result != kExists) return self;

  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& a : args) g_variant_builder_add(&b, "s", a.c_str());
  GVariant* r = g_dbus_connection_call_sync(self->conn_, identifier.c_str(), path.c_str(), iface.c_str(), "Launch",
                                            g_variant_new("(ass)", &b, cwd.c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, kHandOffTimeoutMs, nullptr, &err);
  if (r) g_variant_unref(r);
  g_clear_error(&err);
  return nullptr;
}

SingleInstance::~SingleInstance() {
  // The registration holds a raw pointer to this guard, so it must end before the guard does.
  if (conn_ && registration_) g_dbus_connection_unregister_object(conn_, registration_);
  if (conn_) g_object_unref(conn_);
}

}  // namespace talvex
