/*
 * Stores what the host callbacks deliver and lets a test block until something expected is there.
 * The static callbacks get the recorder back from their context pointer, append under mutex_ and
 * notify changed_. The waiting methods test their condition under the same mutex, so a delivery
 * that arrives before the wait starts is found as well.
 */
#include "callback_recorder.h"

namespace bk::test {

void CallbackRecorder::on_message(std::uint32_t id, void* context, const char* data,
                                  std::int32_t length) {
  auto* self = static_cast<CallbackRecorder*>(context);
  // A negative length marks NUL-terminated text; zero or more marks that many raw bytes, so length
  // 0 is an empty binary delivery.
  Delivery delivery{id, length < 0 ? std::string(data) : std::string(data, static_cast<std::size_t>(length)),
                    length >= 0};
  std::lock_guard lock(self->mutex_);
  self->deliveries_.push_back(std::move(delivery));
  self->changed_.notify_all();
}

void CallbackRecorder::on_ready(const char* json, void* context) {
  auto* self = static_cast<CallbackRecorder*>(context);
  std::lock_guard lock(self->mutex_);
  self->ready_ = json;
  self->changed_.notify_all();
}

std::optional<std::size_t> CallbackRecorder::wait_for(
    const std::function<bool(const Delivery&)>& match, std::size_t from,
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::size_t> found;
  // match runs with mutex_ held, so it must not call back into this recorder. Every wake-up scans
  // again from index from, itself included.
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < deliveries_.size(); ++i) {
      if (match(deliveries_[i])) {
        found = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<nlohmann::json> CallbackRecorder::wait_for_response(
    std::uint32_t connection, const std::string& response, std::chrono::milliseconds timeout) {
  std::optional<nlohmann::json> value;
  wait_for(
      [&](const Delivery& d) {
        if (d.binary || d.connection != connection) return false;
        // With exceptions off, text that is not JSON parses to a discarded value, which is not an
        // object and is passed over.
        auto parsed = nlohmann::json::parse(d.data, nullptr, false);
        if (!parsed.is_object() || parsed.value("response", "") != response) return false;
        value = std::move(parsed);
        return true;
      },
      0, timeout);
  return value;
}

std::optional<std::string> CallbackRecorder::wait_for_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return ready_.has_value(); });
  return ready_;
}

std::vector<Delivery> CallbackRecorder::deliveries() {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

}  // namespace bk::test
