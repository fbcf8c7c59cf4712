// A pseudo-terminal that looks to the agent like the serial port of a USB head.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "link.h"

namespace bk::headsim {

class PtyLink final : public Link {
 public:
  static std::expected<std::unique_ptr<PtyLink>, std::string> open(Received received,
                                                                   Disconnected disconnected);
  ~PtyLink() override;

  std::string device() const override { return path_; }
  void watch(PollSet& set) override;
  bool send(const Bytes& bytes) override;
  void vanish() override;

 private:
  PtyLink(Received received, Disconnected disconnected)
      : Link(std::move(received), std::move(disconnected)) {}
  void read_master();
  void agent_closed();
  void release_exclusive();
  void close_all();

  std::string path_;
  int master_ = -1;
  // The emulator's own open slave keeps the line alive between the agent's opens: the
  // master never sees a hang-up, and replies wait in the line as on a serial port.
  int slave_ = -1;
  // Reports closes of the slave device (see release_exclusive).
  int inotify_ = -1;
};

}  // namespace bk::headsim
