// The bootloader a head restarts into for firmware programming. It answers its
// information request and writes and reads the firmware memory one page at a time; every
// other frame gets the error reply, since the application is not running.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simulator/frames.h"

namespace bk::headsim {

class Bootloader {
 public:
  static constexpr std::size_t kPageSize = 0x80;
  // The pages it lets the programmer fill: above itself, below its own copy at the top.
  static constexpr std::uint16_t kStartAddress = 0x1000;
  static constexpr std::uint16_t kEndAddress = 0xF000;
  static constexpr std::size_t kMemorySize = 0x10000;

  Bootloader(std::uint8_t version, std::uint8_t arch);

  // [02 8F] the information, [04 8F lo hi] a page read, [84 8F lo hi + page] a page
  // write; anything else [02 FF].
  [[nodiscard]] Bytes answer(const Bytes& frame);

  // The firmware memory, erased (0xFF) where nothing was written.
  const Bytes& firmware() const { return firmware_; }

 private:
  Bytes information() const;

  std::uint8_t version_;
  std::uint8_t arch_;
  Bytes firmware_;
};

}  // namespace bk::headsim
