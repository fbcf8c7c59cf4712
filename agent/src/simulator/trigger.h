// Trigger devices: the shooter's "fired" signal. Network triggers answer a UDP
// broadcast query with a short "GM" datagram; connection triggers are agent connections
// (a host's local trigger, or any client that sends "addsensor"). Each agent has one list
// of known triggers, shared with the host interface, which changes it from the host's
// thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/event.h"
#include "common/message.h"

namespace bk {

using json = nlohmann::json;

// Where a network trigger's reply came from.
struct TriggerAddress {
  bool ipv6 = false;
  std::string ip;  // numeric text, no port
  std::uint16_t port = 0;
  bool operator==(const TriggerAddress&) const = default;
};

struct Trigger {
  std::string name;
  std::optional<json> settings;
  std::optional<TriggerAddress> address;
  std::uint32_t connection = 0;
  std::uint8_t kind = 0;    // kept with the record, never reported
  std::uint8_t status = 0;
};

// A trigger the host registered (bkagent_add_trigger) on one of its connections.
struct LocalTrigger {
  std::uint32_t connection = 0;
  json settings;
};

// The trigger list and the mutex that guards it, and where a change is told.
struct TriggerStore {
  // Trigger-list-changed events go to events; without one they are dropped with a log line.
  explicit TriggerStore(EventSender events = nullptr) : events_(std::move(events)) {}

  std::mutex mutex;
  std::vector<Trigger> list;

  // Posts a trigger-list-changed event.
  void notify_changed();

 private:
  const EventSender events_;
};
using TriggerStorePtr = std::shared_ptr<TriggerStore>;

// A decoded "GM" reply.
struct TriggerReply {
  std::string name;
  std::uint8_t kind = 0;
  std::uint8_t status = 0;
};

inline constexpr std::size_t kTriggerReplySize = 100;
inline constexpr std::uint16_t kTriggerQueryPort = 9192;
inline constexpr std::uint16_t kTriggerSearchPort = 11774;

// Decodes the 100-byte receive buffer of which the first `received` bytes arrived;
// absent for anything that is not a trigger's reply.
std::optional<TriggerReply> parse_trigger_reply(std::span<const std::uint8_t> buffer,
                                                std::size_t received);
// The query datagram a search broadcasts.
std::string trigger_query();

class TriggerManager {
 public:
  explicit TriggerManager(TriggerStorePtr triggers);
  // Stops the searches still running and waits for them.
  ~TriggerManager();
  TriggerManager(const TriggerManager&) = delete;
  TriggerManager& operator=(const TriggerManager&) = delete;

  // Starts one search thread that posts a trigger-list-changed event per reply. A search
  // waits (at most 10 s) for the one before it to free the query port.
  void find_triggers(EventSender events);
  // 1-based position of the new trigger, or of the equal one already known.
  std::size_t add_trigger_device(std::optional<TriggerAddress> address, std::string name,
                                 std::uint8_t kind, std::uint8_t status,
                                 std::optional<json> settings, std::uint32_t connection);
  bool remove_trigger_device(std::uint32_t connection);
  void add_trigger(std::uint32_t connection, std::uint8_t kind, std::string name);
  bool remove_trigger(std::uint32_t connection);
  bool is_active(std::uint32_t connection) const;
  std::vector<std::uint32_t> active_list() const { return active_; }
  void update_active_connections();
  json trigger_list() const;
  json all_triggers_json() const;
  Message all_triggers_message(std::uint32_t connection) const;
  Message active_triggers_message(std::uint32_t connection) const;
  json active_triggers_json() const;

  // Used by the host interface from the host's thread: they touch only the shared
  // list and tell the event loop through a trigger-list-changed event.
  static std::size_t add_local_trigger(const LocalTrigger& trigger, TriggerStorePtr triggers);
  static void remove_local_trigger(std::uint32_t connection, TriggerStorePtr triggers);

 private:
  TriggerStorePtr triggers_;
  std::vector<std::uint32_t> active_;
  // Shared with search threads: set to ask a running search to send its query again.
  struct SearchFlag {
    std::mutex mutex;
    bool requested = false;
  };
  std::shared_ptr<SearchFlag> search_;
  struct Search {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Search> searches_;

  static void run_search(const std::stop_token& stop, const TriggerStorePtr& triggers,
                         const std::shared_ptr<SearchFlag>& search, const EventSender& events);
};

}  // namespace bk
