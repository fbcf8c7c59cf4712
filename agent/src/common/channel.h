// Channel<T>: the one way threads hand values to each other. Many senders, one
// receiver; close() wakes every waiter, after which sends fail and the receiver drains
// what is left. A capacity bounds the queue: a full bounded channel blocks its senders
// (send) or refuses them (try_send).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace bk {

template <class T>
class Channel {
 public:
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

  explicit Channel(std::size_t capacity = unbounded) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  static std::shared_ptr<Channel> make(std::size_t capacity = unbounded) {
    return std::make_shared<Channel>(capacity);
  }

  // Queues a value, waiting for room on a full bounded channel. False once closed.
  [[nodiscard]] bool send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Queues the values in order, waking the receiver once for all of them. False once
  // closed (values not queued by then are dropped).
  [[nodiscard]] bool send_all(std::vector<T>& values) {
    std::unique_lock lock(mutex_);
    for (auto& value : values) {
      // A full channel: the receiver must hear of what is queued before this waits for room.
      if (queue_.size() >= capacity_) not_empty_.notify_one();
      not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
      if (closed_) break;
      queue_.push_back(std::move(value));
    }
    const bool sent = !closed_;
    lock.unlock();
    values.clear();
    not_empty_.notify_one();
    return sent;
  }

  // Queues a value unless the channel is closed or full.
  [[nodiscard]] bool try_send(T value) {
    std::unique_lock lock(mutex_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits for the next value; empty once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return pop(lock);
  }

  // As recv, but gives up after the timeout.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
    return pop(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    return pop(lock);
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  bool closed_ = false;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

}  // namespace bk
