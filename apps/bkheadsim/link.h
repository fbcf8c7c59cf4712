// The emulator's end of the line to the agent: a pseudo-terminal or a TCP listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "poll_set.h"
#include "simulator/frames.h"

namespace bk::headsim {

class Link {
 public:
  using Received = std::function<void(const std::uint8_t* data, std::size_t size)>;
  // The agent's side went away: whatever part of a frame it sent is void.
  using Disconnected = std::function<void()>;

  Link(Received received, Disconnected disconnected)
      : received_(std::move(received)), disconnected_(std::move(disconnected)) {}
  virtual ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // What the agent is told to open: a device path or "tcp:ADDRESS".
  virtual std::string device() const = 0;
  virtual void watch(PollSet& set) = 0;
  // Queues bytes for the agent; false when nobody could ever read them.
  virtual bool send(const Bytes& bytes) = 0;
  // Closes the line as an unplugged head would.
  virtual void vanish() = 0;

 protected:
  // Writes what is pending as far as the non-blocking fd takes it; false on an error.
  bool flush(int fd);

  Received received_;
  Disconnected disconnected_;
  Bytes pending_;
};

}  // namespace bk::headsim
