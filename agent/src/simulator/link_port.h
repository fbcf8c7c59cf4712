// LinkPort: one port as a link's worker thread drives it. The serial, FTDI and network
// ports implement it; a test can hand a link a port of its own (see
// SimulatorConnection::attach) and play the head's side in memory.
#pragma once

#include <chrono>

#include "simulator/frame_splitter.h"
#include "simulator/frames.h"

namespace bk {

class LinkPort {
 public:
  enum class Read { Ok, Ended };
  virtual ~LinkPort() = default;
  // The descriptor the worker waits on for input, or -1 to poll every millisecond.
  virtual int fd() const = 0;
  // Writes one whole frame; false ends the worker.
  virtual bool write(const Bytes& frame) = 0;
  // Appends what came to buffer; Ended when the port is gone (the link then ends).
  // `hangup` is set when the wait reported the port closed.
  virtual Read read(Bytes& buffer, bool hangup) = 0;
  // Forgets input the port holds.
  virtual void purge() {}
  // Resets the head into (true) or out of its bootloader.
  virtual void bootloader(bool) {}
  // How long no byte may come while a frame is incomplete before the frame is given up.
  virtual std::chrono::milliseconds frame_gap() const { return kSerialFrameGap; }
};

}  // namespace bk
