#include "platform/realtime_kit.h"

#include <gio/gio.h>
#include <sys/resource.h>

#include <memory>

namespace bk::platform::realtime_kit {
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
// A broker that does not answer within this long is treated as absent.
constexpr int kCallTimeoutMs = 1000;

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantDeleter {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Bus = std::unique_ptr<GDBusConnection, ObjectDeleter>;
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

std::string taken_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::expected<Bus, std::string> system_bus() {
  GError* error = nullptr;
  // A private connection: the shared one would stay open, and a host's own GLib code
  // may have its own idea of it.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return std::unexpected(taken_message(error));
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) return std::unexpected(taken_message(error));
  return Bus(bus);
}

std::expected<Variant, std::string> call(GDBusConnection* bus, const char* interface,
                                         const char* method, GVariant* parameters,
                                         const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, kPath, interface, method, parameters,
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return std::unexpected(taken_message(error));
  return Variant(reply);
}

// The service's "RTTimeUSecMax": the CPU time a real-time thread may use without
// blocking before the kernel stops it, which the process must have set as its limit.
std::expected<std::uint64_t, std::string> rttime_limit(GDBusConnection* bus) {
  auto reply = call(bus, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kService, "RTTimeUSecMax"), "(v)");
  if (!reply) return std::unexpected(reply.error());
  GVariant* inner = nullptr;
  g_variant_get(reply->get(), "(v)", &inner);
  const Variant value(inner);
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT64)) {
    return static_cast<std::uint64_t>(g_variant_get_int64(inner));
  }
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT64)) return g_variant_get_uint64(inner);
  return std::unexpected(std::string("RTTimeUSecMax is not a number"));
}

}  // namespace

std::expected<void, std::string> make_realtime(pid_t thread, std::uint32_t priority) {
  auto bus = system_bus();
  if (!bus) return std::unexpected(bus.error());
  const auto limit = rttime_limit(bus->get());
  if (!limit) return std::unexpected(limit.error());
  rlimit current{};
  if (::getrlimit(RLIMIT_RTTIME, &current) == 0 &&
      (current.rlim_max == RLIM_INFINITY || current.rlim_max > *limit)) {
    const rlimit bounded{static_cast<rlim_t>(*limit), static_cast<rlim_t>(*limit)};
    if (::setrlimit(RLIMIT_RTTIME, &bounded) != 0) {
      return std::unexpected(std::string("cannot bound RLIMIT_RTTIME"));
    }
  }
  auto reply = call(bus->get(), kService, "MakeThreadRealtime",
                    g_variant_new("(tu)", static_cast<guint64>(thread), priority), nullptr);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> make_high_priority(pid_t thread, int nice) {
  auto bus = system_bus();
  if (!bus) return std::unexpected(bus.error());
  auto reply = call(bus->get(), kService, "MakeThreadHighPriority",
                    g_variant_new("(ti)", static_cast<guint64>(thread), nice), nullptr);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace bk::platform::realtime_kit
