// Reading and writing a head's memories as the hardware does at their ends.
#pragma once

#include <cstddef>

#include "simulator/frames.h"

namespace bk::headsim {

// Reads count bytes at address; what lies past the memory reads as erased.
inline Bytes read_memory(const Bytes& memory, std::size_t address, std::size_t count) {
  Bytes data(count, 0xFF);
  for (std::size_t i = 0; i < count && address + i < memory.size(); ++i) data[i] = memory[address + i];
  return data;
}

// Writes what fits; the rest is dropped as the hardware drops it.
inline void write_memory(Bytes& memory, std::size_t address, Bytes::const_iterator from,
                         Bytes::const_iterator to) {
  for (; from != to && address < memory.size(); ++from, ++address) memory[address] = *from;
}

}  // namespace bk::headsim
