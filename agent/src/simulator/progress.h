// Where a long head operation reports how far it got: {"response": "progress", ...}
// messages for the client that asked, through the event loop's progress channel, which
// reaches the client while the operation still keeps the loop busy. Without a sender
// nothing is reported.
#pragma once

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/event.h"

namespace bk {

class ProgressReporter {
 public:
  ProgressReporter() = default;
  // A null sender reports nothing.
  ProgressReporter(EventSender sender, std::uint32_t connection_id)
      : sender_(std::move(sender)), connection_id_(connection_id) {}

  // {"response": "progress", "progress": position, "total": total} plus the phase when
  // one is named.
  void position(std::uint64_t position, std::uint64_t total, const char* phase = nullptr) const {
    nlohmann::json value{{"response", "progress"}, {"progress", position}, {"total", total}};
    if (phase) value["phase"] = phase;
    send(std::move(value));
  }
  void verify_mismatch() const {
    send({{"response", "progress"}, {"phase", "verify"}, {"error", true}});
  }
  // The end of a page flow: the page (from 1) whose verification failed, 0 when none.
  void complete(std::uint32_t failed_page) const {
    send({{"response", "progress"}, {"complete", true}, {"error", failed_page}});
  }
  // The end of a flow that has no pages to name.
  void complete() const { send({{"response", "progress"}, {"complete", true}}); }

  void send(nlohmann::json value) const {
    if (sender_) (void)sender_->send(Event::forward_message(connection_id_, std::move(value)));
  }

 private:
  EventSender sender_;
  std::uint32_t connection_id_ = 0;
};

}  // namespace bk
