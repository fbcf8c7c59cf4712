// HeadSearches: the probing half of the head searches. Each search's probe (opening the
// candidate ports and asking each what it is, seconds for a port where nothing answers)
// runs on one worker of its own, in the order the searches were handed over; what it
// found goes back to the event loop's thread, where the head table is merged. It keeps,
// per search in flight, what the table held when the search began and who waits for it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/device_worker.h"
#include "common/event.h"
#include "simulator/connection.h"
#include "simulator/discovery.h"

namespace bk {

// How a search ended for someone waiting on it; told on the loop's thread. Stopped: the
// agent's stop came first (told while the manager stops, perhaps after the command areas
// have gone, so a waiter then reaches nothing but its requester).
enum class SearchEnd : std::uint8_t { Merged, Stopped };
using AfterSearch = std::function<void(SearchEnd)>;

// What the table held when a search began; its merge decides by it.
struct SearchStart {
  // Heads whose live link kept their port out of the probe.
  std::vector<std::string> held_keys;
  // Every head in the table.
  std::vector<std::string> remembered;
};

class HeadSearches {
 public:
  // On the loop's thread: a search's start and the links its probe identified.
  using Merge = std::function<void(const SearchStart&, std::vector<SimulatorConnection>)>;

  // Results go back through loop.
  HeadSearches(EventSender loop, Merge merge);
  HeadSearches(const HeadSearches&) = delete;
  HeadSearches& operator=(const HeadSearches&) = delete;

  // Queues the probe; then hears once its results are merged.
  void hand_over(SearchOptions options, SearchStart start, AfterSearch then);
  bool busy() const { return !in_flight_.empty(); }
  // False when every search in flight began with the head on a live link, so that none
  // of them can rename, replace or remove it; true for a name the table does not hold.
  bool may_change(const std::string& serial) const;
  // then runs once the last search in flight is merged; at once when none is.
  void after_all(AfterSearch then);
  // The agent's stop: the running probe ends at its next port and the worker is joined;
  // results still on their way to the loop are dropped (their links close), and every
  // waiter is told Stopped.
  void stop();

 private:
  struct InFlight {
    SearchStart start;
    // Its requester first, then whoever waited for the searches up to this one.
    std::vector<AfterSearch> waiting;
  };

  void merged(std::vector<SimulatorConnection> found);

  EventSender loop_;
  Merge merge_;
  // Oldest first: the worker runs the probes in this order and the loop's channel keeps it.
  std::deque<InFlight> in_flight_;
  // Results posted back hold it weakly: once the searches stopped they find it gone.
  std::shared_ptr<const bool> open_ = std::make_shared<const bool>(true);
  // Last: joined before the rest goes.
  DeviceWorker worker_{"head search"};
};

}  // namespace bk
