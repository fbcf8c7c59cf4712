#include "server/peers/datagram_queue.h"

#include "platform/log.h"

namespace bk::peers {

void DatagramQueue::push(PeerMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kCapacity) {
      queue_.pop_front();
      if (dropped_++ == 0) {
        log::warn("server::peers", "Peer queue {} full: dropping its oldest datagrams", name_);
      }
    }
    queue_.push_back(std::move(message));
  }
  // After the push: a reader that cleared its wake-up and found the queue empty is
  // signalled again, so it never sleeps past a queued datagram.
  if (on_push_) on_push_->signal();
}

std::optional<PeerMessage> DatagramQueue::pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  PeerMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

bool DatagramQueue::empty() const {
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

std::size_t DatagramQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace bk::peers
