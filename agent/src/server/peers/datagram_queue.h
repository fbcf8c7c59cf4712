// A member's FIFO of datagrams, shared by the relay thread and the member's connection
// thread. It holds a fixed number at most: a member that floods, or one that is gone
// while broadcasts go on, costs no more memory than that. A push signals the reader's
// wake-up, so the reader waits on its socket and that wake-up, never in time slices.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sockets.h"

namespace bk::peers {

struct PeerMessage {
  std::string data;
  bool complete = false;  // true for received datagrams, false for queued output
};

class DatagramQueue {
 public:
  static constexpr std::size_t kCapacity = 256;

  // on_push: the reader's wake-up, none for a reader that only looks when it likes.
  explicit DatagramQueue(std::string name, std::shared_ptr<const net::WakeUp> on_push = nullptr)
      : name_(std::move(name)), on_push_(std::move(on_push)) {}
  // Appends and signals the reader; a full queue drops its oldest datagram (logged the
  // first time).
  void push(PeerMessage message);
  std::optional<PeerMessage> pop();
  bool empty() const;
  std::size_t dropped() const;

 private:
  const std::string name_;
  const std::shared_ptr<const net::WakeUp> on_push_;
  mutable std::mutex mutex_;
  std::deque<PeerMessage> queue_;
  std::size_t dropped_ = 0;
};

}  // namespace bk::peers
