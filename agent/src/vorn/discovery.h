// VornDiscovery: finds Vorn devices on the network. While enabled, a thread sends "?bk?"
// to UDP port 8113 of the broadcast address and of the address a device has on its own
// access point every five seconds, and reports each device it has not reported yet.
// The discovery owns its thread: switching discovery off or destroying it ends the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/event.h"
#include "platform/sockets.h"

namespace bk::vorn {

inline constexpr std::uint16_t kDiscoveryPort = 8113;

// Shared with the discovery thread under the discovery's mutex.
struct VornDiscoveryState {
  bool enabled = false;
  bool forget = false;                // empty the known list at the next round
  std::optional<std::string> host;    // "host" of the last answer that had one
};

class VornDiscovery {
 public:
  explicit VornDiscovery(EventSender events,
                         std::vector<std::string> targets = {"255.255.255.255", "192.168.4.1"},
                         std::uint16_t port = kDiscoveryPort);
  ~VornDiscovery();
  VornDiscovery(const VornDiscovery&) = delete;
  VornDiscovery& operator=(const VornDiscovery&) = delete;

  // Enables discovery, forgets the devices reported so far and starts the thread.
  void find_simulators();
  // Switches the queries on or off; off lets the thread end, on starts it again once
  // find_simulators has been asked for.
  void set_discovery(bool on);
  // Devices answering again are reported again.
  void forget();
  std::optional<std::string> host() const;

 private:
  void start_thread();
  void stop_thread();
  void find();  // the thread's body
  static std::optional<net::UniqueFd> open_socket();
  // One query to a target and the one answer it waits for.
  void query(int socket, const std::string& target, std::vector<std::string>& known);

  EventSender events_;
  const std::vector<std::string> targets_;
  const std::uint16_t port_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  VornDiscoveryState state_;
  bool stop_ = false;
  bool requested_ = false;  // find_simulators has run once
  bool running_ = false;    // the thread is in its loop
  std::thread thread_;
};

}  // namespace bk::vorn
