// A member's FIFO of datagrams, shared by the relay thread and the member's connection
// thread. It holds a fixed number at most: a member that floods, or one that is gone
// while broadcasts go on, costs no more memory than that.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace bk::peers {

struct PeerMessage {
  std::string data;
  bool complete = false;  // true for received datagrams, false for queued output
};

class DatagramQueue {
 public:
  static constexpr std::size_t kCapacity = 256;

  explicit DatagramQueue(std::string name) : name_(std::move(name)) {}
  // Appends; a full queue drops its oldest datagram (logged the first time).
  void push(PeerMessage message);
  std::optional<PeerMessage> pop();
  bool empty() const;
  std::size_t dropped() const;

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::deque<PeerMessage> queue_;
  std::size_t dropped_ = 0;
};

}  // namespace bk::peers
