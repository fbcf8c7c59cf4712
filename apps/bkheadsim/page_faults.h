// Pages chosen from the control interface whose writes the head refuses or whose
// read-back comes back damaged, to see how a programmer copes with a page that will not
// take or does not verify.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "simulator/frames.h"

namespace bk::headsim {

class PageFaults {
 public:
  // The command codes whose page writes can be refused: firmware pages in the
  // bootloader, flash pages and imager flash pages.
  static bool can_refuse_writes(std::uint8_t code);

  // From now on a page write with this code to this address is refused and not stored.
  void fail_writes(std::uint8_t code, std::uint16_t address) { failing_.emplace(code, address); }
  // From now on a page write with this code to this address is not answered nor stored.
  void mute_writes(std::uint8_t code, std::uint16_t address) { muted_.emplace(code, address); }
  // From now on the read-back [04 code lo hi] of this address has its first data byte
  // inverted.
  void corrupt_reads(std::uint8_t code, std::uint16_t address) { corrupted_.emplace(code, address); }
  void clear();

  // True when frame is a page write to a failing page.
  [[nodiscard]] bool refuses(const Bytes& frame) const;
  // True when frame is a page write to a muted page.
  [[nodiscard]] bool mutes(const Bytes& frame) const;
  // Damages the reply to a read-back of a corrupted page; other replies stay as they are.
  void damage(const Bytes& frame, Bytes& reply) const;

 private:
  using Page = std::pair<std::uint8_t, std::uint16_t>;  // command code, address
  std::set<Page> failing_;
  std::set<Page> muted_;
  std::set<Page> corrupted_;
};

}  // namespace bk::headsim
