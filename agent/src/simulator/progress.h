// Where a long head operation reports how far it got: {"response": "progress", ...}
// messages for the client that asked, handed to a sink (the way to that client, on the
// thread the operation runs on, so its progress and its final answer stay in order).
// Without a sink nothing is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>


namespace bk {

class ProgressReporter {
 public:
  using Sink = std::function<void(nlohmann::json)>;

  ProgressReporter() = default;
  explicit ProgressReporter(Sink sink) : sink_(std::move(sink)) {}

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

  // The end of a flow that failed: error is the failure's number, never 0.
  void failed(std::uint32_t error) const {
    send({{"response", "progress"}, {"complete", true}, {"error", error == 0 ? 1 : error}});
  }

  void send(nlohmann::json value) const {
    if (sink_) sink_(std::move(value));
  }

 private:
  Sink sink_;
};

}  // namespace bk
