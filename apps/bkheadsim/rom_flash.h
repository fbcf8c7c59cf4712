// The v5 head's SPI flash as its ROM bootloader writes it: 4 MiB, erased in 4 KiB
// sectors, checked by the MD5 digest of a range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "simulator/frames.h"

namespace bk::headsim {

class RomFlash {
 public:
  static constexpr std::size_t kSize = 4 * 1024 * 1024;
  static constexpr std::size_t kSectorSize = 4096;

  RomFlash() : bytes_(kSize, 0xFF) {}

  // Whether [address, address + size) lies within the flash.
  static bool holds(std::uint64_t address, std::uint64_t size) { return address <= kSize && size <= kSize - address; }

  // Erases (0xFF) the sectors that size bytes from address need, counted from address;
  // false, erasing nothing, when they run past the end.
  bool erase(std::uint32_t address, std::uint32_t size);
  // Stores the bytes at address; false, storing nothing, when they run past the end.
  bool write(std::uint32_t address, const std::uint8_t* data, std::size_t size);
  // The MD5 digest of the range as 32 lower-case hex digits; empty when it runs past the end.
  std::string md5_hex(std::uint32_t address, std::uint32_t size) const;

  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace bk::headsim
