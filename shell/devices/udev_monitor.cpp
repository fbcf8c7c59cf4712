/*
 * Watches udev for USB devices and hands each arrival and removal to the HeadWatcher as a
 * UsbDevice. arm() opens the monitor, attaches its descriptor to the GLib context and then reports
 * the devices already present. After that, GLib calls on_readable() when events wait, and
 * receive() passes them on. Both paths describe a device through describe_usb_device().
 */
#include "udev_monitor.h"

#include <glib-unix.h>
#include <libudev.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "usb_ids.h"

namespace bk::shell {

namespace {

constexpr const char* kSubsystem = "usb";
constexpr const char* kDeviceType = "usb_device";

// A string_view must not be built from a null pointer, so libudev's null answers become an empty
// optional here.
std::optional<std::string_view> text_of(const char* value) {
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The view points into memory owned by the device, so it must be used or copied before the device
// is released.
std::optional<std::string_view> sysattr_or_property(udev_device* device, const char* sysattr,
                                                    const char* property) {
  if (auto value = text_of(udev_device_get_sysattr_value(device, sysattr))) return value;
  return text_of(udev_device_get_property_value(device, property));
}

std::string device_name(udev_device* device) {
  // The product string the device gives, as the registry name is on other systems; the
  // model property survives removal, the sysattr does not.
  if (const char* product = udev_device_get_sysattr_value(device, "product")) return product;
  if (const char* model = udev_device_get_property_value(device, "ID_MODEL")) return model;
  return {};
}

}  // namespace

UsbDevice describe_usb_device(udev_device* device) {
  UsbDevice described;
  if (const char* path = udev_device_get_syspath(device)) described.handle = path;
  described.name = device_name(device);
  described.vid_pid = vid_pid_from(sysattr_or_property(device, "idVendor", "ID_VENDOR_ID"),
                                   sysattr_or_property(device, "idProduct", "ID_MODEL_ID"));
  return described;
}

UdevMonitor::UdevMonitor(HeadWatcher& watcher, LogSink log)
    : watcher_(watcher), log_(std::move(log)) {}

UdevMonitor::~UdevMonitor() {
  // The source goes first because it polls the monitor's descriptor and calls back with this
  // object. Destroying it detaches it from the context; the unref then drops the reference held in
  // watch_.
  if (watch_ != nullptr) {
    g_source_destroy(watch_);
    g_source_unref(watch_);
  }
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  if (udev_ != nullptr) udev_unref(udev_);
}

bool UdevMonitor::arm() {
  // watch_ is set only once the earlier steps have succeeded, so it marks the monitor as armed.
  // After a failure udev_ and monitor_ are kept, and a later call goes on with them.
  if (watch_ != nullptr) return true;
  // Reads errno, so it has to be called straight after the libudev call that failed.
  auto fail = [this](std::string_view what) {
    if (log_) log_(fmt::format("USB monitor not started: {} ({})", what, std::strerror(errno)));
    return false;
  };
  if (udev_ == nullptr) udev_ = udev_new();
  if (udev_ == nullptr) return fail("no udev context");
  if (monitor_ == nullptr) monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (monitor_ == nullptr) return fail("no udev monitor");
  // The filter has to be added before receiving is enabled, because libudev installs it at that
  // point.
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, kSubsystem, kDeviceType) < 0) {
    return fail("cannot filter USB devices");
  }
  if (udev_monitor_enable_receiving(monitor_) < 0) return fail("cannot receive udev events");
  watch_ = g_unix_fd_source_new(udev_monitor_get_fd(monitor_), G_IO_IN);
  g_source_set_callback(watch_, G_SOURCE_FUNC(&UdevMonitor::on_readable), this, nullptr);
  // With no thread-default context this passes null, which GLib takes as the global default
  // context.
  g_source_attach(watch_, g_main_context_get_thread_default());
  // Listening starts first, so that a device arriving meanwhile is not missed (it may be
  // reported twice, which only repeats a "plugged").
  report_present_devices();
  return true;
}

void UdevMonitor::report_present_devices() {
  udev_enumerate* enumerate = udev_enumerate_new(udev_);
  if (enumerate == nullptr) return;
  udev_enumerate_add_match_subsystem(enumerate, kSubsystem);
  // Matches the monitor's own filter, so that the interfaces of a device, also in the "usb"
  // subsystem, are not reported as devices.
  udev_enumerate_add_match_property(enumerate, "DEVTYPE", kDeviceType);
  udev_enumerate_scan_devices(enumerate);
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
    udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
    // A device can vanish between the scan and this lookup; it is then skipped.
    if (device == nullptr) continue;
    watcher_.device_added(describe_usb_device(device));
    udev_device_unref(device);
  }
  udev_enumerate_unref(enumerate);
}

gboolean UdevMonitor::on_readable(gint, GIOCondition, gpointer data) {
  static_cast<UdevMonitor*>(data)->receive();
  return G_SOURCE_CONTINUE;
}

// Takes one event per call. If more are queued the descriptor stays readable, and GLib calls
// again.
void UdevMonitor::receive() {
  udev_device* device = udev_monitor_receive_device(monitor_);
  if (device == nullptr) return;
  // Actions other than "add" and "remove" are dropped. The view belongs to the device, which is
  // therefore released last.
  const std::string_view action = text_of(udev_device_get_action(device)).value_or("");
  if (action == "add") {
    watcher_.device_added(describe_usb_device(device));
  } else if (action == "remove") {
    watcher_.device_removed(describe_usb_device(device));
  }
  udev_device_unref(device);
}

}  // namespace bk::shell
