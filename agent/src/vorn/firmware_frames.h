// Firmware over the Vorn's command link: the file goes out in framed blocks of at most
// 1024 bytes, each acknowledged, and ends with the 20 raw bytes of its SHA-1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace bk::vorn {

inline constexpr std::size_t kFirmwareBlock = 1024;
inline constexpr std::uint8_t kFrameStart = 0x3C;  // '<'

// ['<', sequence, length (16-bit little-endian), block]; block holds at most 1024 bytes.
std::vector<std::uint8_t> firmware_frame(std::uint8_t sequence, std::span<const std::uint8_t> block);

// "fw {value} {size}": announces a transfer of size bytes.
std::string firmware_announcement(std::int64_t value, std::size_t size);

using Sha1Digest = std::array<std::uint8_t, 20>;

// OpenSSL's SHA-1, fed block by block as the frames go out.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  Sha1Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha1Digest sha1(std::span<const std::uint8_t> bytes);
std::string hex(std::span<const std::uint8_t> bytes);  // lower case

}  // namespace bk::vorn
