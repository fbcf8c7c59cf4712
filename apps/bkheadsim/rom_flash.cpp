/*
 * Bounds-checked erase, store and digest over one in-memory byte array; a range past the end is
 * refused before anything is touched.
 */
#include "rom_flash.h"

#include <algorithm>

#include "simulator/rom_protocol.h"

namespace bk::headsim {

bool RomFlash::erase(std::uint32_t address, std::uint32_t size) {
  // Rounded up in 64 bits, so a size near 4 GiB cannot wrap: 4097 bytes give 2 sectors, 8192
  // bytes.
  const std::uint64_t sectors = (std::uint64_t{size} + kSectorSize - 1) / kSectorSize;
  const std::uint64_t length = sectors * kSectorSize;
  if (!holds(address, length)) return false;
  std::fill_n(bytes_.begin() + address, length, 0xFF);
  return true;
}

bool RomFlash::write(std::uint32_t address, const std::uint8_t* data, std::size_t size) {
  if (!holds(address, size)) return false;
  std::copy_n(data, size, bytes_.begin() + address);
  return true;
}

std::string RomFlash::md5_hex(std::uint32_t address, std::uint32_t size) const {
  if (!holds(address, size)) return {};
  return rom::md5_hex(std::span(bytes_).subspan(address, size));
}

}  // namespace bk::headsim
