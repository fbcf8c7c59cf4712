// What an emulated head really holds, read over its control socket: the tests compare
// it with what the agent claims to have written.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "head_emulator.h"

namespace bk::test {

// "dump MEMORY ADDR COUNT" answers the bytes in hex.
inline std::vector<std::uint8_t> dump(HeadEmulator& head, const std::string& memory, unsigned address,
                                      unsigned count) {
  const std::string answer =
      head.control_answer("dump " + memory + " " + std::to_string(address) + " " + std::to_string(count));
  std::vector<std::uint8_t> bytes;
  std::istringstream in(answer);
  std::string token;
  while (in >> token) bytes.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
  EXPECT_EQ(bytes.size(), count) << answer;
  return bytes;
}

inline std::uint8_t sum8(const std::vector<std::uint8_t>& bytes) {
  return static_cast<std::uint8_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

}  // namespace bk::test
