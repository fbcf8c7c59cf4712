// Firmware-like content for the programming benchmarks: code-like runs with constants
// and noise between them, roughly as compressible as a real application image (not zeros).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

inline std::vector<std::uint8_t> firmware_like_image(std::size_t size, std::uint32_t seed = 12345) {
  std::vector<std::uint8_t> image(size);
  std::uint32_t state = seed;
  const char* code = "\x36\x41\x00\x0c\x02\x1d\xf0\x91\xfe\xff\xa2\xa0\x00\x81\x21\x00\xe0\x08\x00";
  for (std::size_t i = 0; i < image.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    image[i] = (i / 16) % 3 == 0 ? static_cast<std::uint8_t>(state >> 24) : static_cast<std::uint8_t>(code[i % 19]);
  }
  return image;
}

}  // namespace bench
