#include "rom_flash.h"

#include <openssl/evp.h>

#include <algorithm>

namespace bk::headsim {

bool RomFlash::erase(std::uint32_t address, std::uint32_t size) {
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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes_.data() + address, size, digest, &length, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace bk::headsim
