/*
 * Runs each search's probe on the worker and merges its links on the loop's thread. hand_over()
 * queues an entry with its probe, the result returns as a loop task, and merged() pairs it with
 * the oldest entry, so both must keep the same order. Only the loop's thread touches the queue,
 * which therefore has no lock.
 */
#include "simulator/head_searches.h"

#include <algorithm>
#include <utility>

#include "platform/log.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "simulator::manager";

}  // namespace

HeadSearches::HeadSearches(EventSender loop, Merge merge)
    : loop_(std::move(loop)), merge_(std::move(merge)) {}

void HeadSearches::hand_over(SearchOptions options, SearchStart start, AfterSearch then) {
  InFlight& search = in_flight_.emplace_back(InFlight{std::move(start), {}});
  if (then) search.waiting.push_back(std::move(then));
  const bool queued = worker_.post([this, options = std::move(options), loop = loop_,
                                    open = std::weak_ptr(open_)](std::stop_token stop) {
    // Links are move-only; the loop's task must be copyable.
    auto found = std::make_shared<std::vector<SimulatorConnection>>(devices(options, stop));
    // Nobody merges them any more: the links close here, on the way out.
    if (stop.stop_requested()) return;
    (void)loop->send(Event::loop_task([this, open, found] {
      // Checked before any member is used: after stop() the object behind this may be gone.
      if (!open.lock()) {
        log::debug(kModule, "Search results dropped: the searches have stopped");
        return;
      }
      merged(std::move(*found));
    }));
  });
  if (queued) return;
  // The worker took no probe, so the entry must go, or the next result would be paired with it.
  std::vector<AfterSearch> waiting = std::move(in_flight_.back().waiting);
  in_flight_.pop_back();
  for (const auto& waiter : waiting) waiter(SearchEnd::Stopped);
}

bool HeadSearches::may_change(const std::string& serial) const {
  // With searches holding {A} and {A, B}, B may change because the first lacks it, while A may
  // not.
  return std::ranges::any_of(in_flight_, [&](const InFlight& search) {
    return std::ranges::find(search.start.held_keys, serial) == search.start.held_keys.end();
  });
}

void HeadSearches::after_all(AfterSearch then) {
  if (in_flight_.empty()) {
    then(SearchEnd::Merged);
    return;
  }
  // Searches finish oldest first, so the last one's end means all have ended. One handed over
  // later is not waited for.
  in_flight_.back().waiting.push_back(std::move(then));
}

void HeadSearches::merged(std::vector<SimulatorConnection> found) {
  if (in_flight_.empty()) return;
  // Out of the queue first: a waiter may start the next search.
  InFlight search = std::move(in_flight_.front());
  in_flight_.pop_front();
  merge_(search.start, std::move(found));
  for (const auto& waiter : search.waiting) waiter(SearchEnd::Merged);
}

void HeadSearches::stop() {
  // Before the worker is joined, so that a result already posted finds the searches closed.
  open_.reset();
  worker_.stop();
  for (const InFlight& search : std::exchange(in_flight_, {})) {
    for (const auto& waiter : search.waiting) waiter(SearchEnd::Stopped);
  }
}

}  // namespace bk
