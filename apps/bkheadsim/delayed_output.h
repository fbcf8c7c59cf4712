// Bytes that leave the emulator only after a while: the answers of a chip that is busy
// (a slow flash erase), held on a timer so that the loop goes on serving the control
// socket meanwhile.
#pragma once

#include <chrono>

#include "simulator/frames.h"

namespace bk::headsim {

class DelayedOutput {
 public:
  DelayedOutput();
  ~DelayedOutput();
  DelayedOutput(const DelayedOutput&) = delete;
  DelayedOutput& operator=(const DelayedOutput&) = delete;

  // Queues the bytes behind what is held already; the whole lot leaves `delay` after
  // the time it was due (or after now, when nothing was held).
  void hold(const Bytes& bytes, std::chrono::milliseconds delay);
  bool holding() const { return holding_; }
  // Readable when the held bytes are due.
  int fd() const { return timer_fd_; }
  // The held bytes, once due; nothing before.
  [[nodiscard]] Bytes release();

 private:
  void arm();

  int timer_fd_ = -1;
  bool holding_ = false;
  std::chrono::steady_clock::time_point due_;
  Bytes held_;
};

}  // namespace bk::headsim
