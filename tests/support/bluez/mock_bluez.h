// A private D-Bus bus with python-dbusmock's BlueZ on it, and a gun adapter played on
// that mock: what the gun adapter tests and the shell's window tests drive the driver
// against.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace bk::test {

// Where the played gun adapter and a decoy device appear on the mock.
namespace mock_gun {
inline constexpr const char* kAdapterPath = "/org/bluez/hci0";
inline constexpr const char* kAddress = "AA:BB:CC:DD:EE:FF";
inline constexpr const char* kPath = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
inline constexpr const char* kDecoyPath = "/org/bluez/hci0/dev_11_22_33_44_55_66";
inline const std::string kService = std::string(kPath) + "/service0020";
inline const std::string kNotify = kService + "/char0021";
inline const std::string kWrite = kService + "/char0023";
}  // namespace mock_gun

// Runs the default main context until done() holds or the bound passes.
bool run_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(20));

// A private bus, and (when asked) a mock BlueZ on it.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool start_bluez();
  // The adapter the gun is found through (hci0), powered.
  void add_adapter();
  // A call on the mock BlueZ; a failure fails the test.
  void call(const std::string& path, const char* interface, const char* method, GVariant* arguments);
  // The gun service as BlueZ shows it once a connected device's services are resolved;
  // without its write characteristic when asked (added later by the second call).
  void add_gun_service(bool with_write = true);
  void add_gun_write_characteristic();
  void set_property(const std::string& path, const char* interface, const char* name, GVariant* value);
  // A notification from the gun's notify characteristic.
  void notify(std::string_view bytes);

  const std::string& address() const { return address_; }
  GDBusConnection* bus() const { return bus_; }

 private:
  void add_characteristic(const std::string& path, std::uint16_t id, const char* flag);

  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> bluez_;
  GDBusConnection* bus_ = nullptr;
};

// Every call a driver makes on the mock BlueZ, as (object path, method), heard on the
// main context that is the thread's default when it is made. When asked to play the
// gun adapter it also answers them as the real one does: the adapter appears when a scan
// starts (after another device), gets its service on connection, and answers each query;
// its answer to the last query is followed by one motion capture. Played slowly, its
// service shows on connection without the write characteristic, which comes (with
// ServicesResolved) only after the driver has next listed the objects.
class BluezCalls {
 public:
  enum class Plays { Nothing, Gun, GunResolvingSlowly };
  BluezCalls(PrivateBus& bus, Plays plays);
  ~BluezCalls();
  BluezCalls(const BluezCalls&) = delete;
  BluezCalls& operator=(const BluezCalls&) = delete;

  std::vector<std::pair<std::string, std::string>> calls() const;
  // What the driver wrote to the gun's write characteristic.
  std::vector<std::string> written() const;

 private:
  void called(const std::string& path, const std::string& method, GVariant* args);
  void answer(const std::string& command);

  PrivateBus& bus_;
  const Plays plays_;
  bool write_characteristic_due_ = false;
  guint subscription_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> calls_;
  std::vector<std::string> written_;
};

// A main context of its own, run on a thread of its own, for a mock that must answer
// while the test waits on something else (a program it started).
class MainContextThread {
 public:
  MainContextThread();
  ~MainContextThread();
  MainContextThread(const MainContextThread&) = delete;
  MainContextThread& operator=(const MainContextThread&) = delete;

  // Runs work on the thread, with its context as the default, and waits for it.
  void invoke(const std::function<void()>& work);
  // An object made and, when its last owner lets go, destroyed on the thread: a D-Bus
  // subscription is heard on the context of the thread that made it. Let go of it before
  // this thread goes.
  template <class T, class... Args>
  std::shared_ptr<T> make(Args&&... args) {
    T* made = nullptr;
    invoke([&] { made = new T(std::forward<Args>(args)...); });
    return std::shared_ptr<T>(made, [this](T* object) { invoke([object] { delete object; }); });
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::jthread thread_;
};

}  // namespace bk::test
