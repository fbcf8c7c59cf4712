// What a head's bring-up and its multi-frame transfers keep between frames: the EEPROM
// read cursor, the flash file and imager flash reads, a client's EEPROM read, and the
// recent shot times.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "simulator/frames.h"

namespace bk {

// The bring-up read of the main EEPROM, 128 bytes at a time.
struct EepromCursor {
  bool reading = false;
  std::uint16_t offset = 0;
};

struct FlashTransfer {
  std::uint16_t index_address = 0;
  std::uint16_t data_address = 0;
  std::uint16_t data_length = 0;
  std::uint16_t page_size = 0;
  std::uint16_t address = 0;
  std::uint32_t pages_left = 0;
  // Absent: no read running; -1: the index page; k: data page k.
  std::optional<std::int32_t> mode;
  Bytes file;
};

struct ImagerTransfer {
  std::optional<std::uint8_t> imager;  // 1 or 2 while a read runs
  std::uint16_t start = 0;
  bool header_requested = false;
  std::optional<std::uint16_t> length;  // known once the header arrived
  std::uint32_t chunk = 0;
  Bytes file;
};

// A client's EEPROM read: collected until the requested count has arrived.
struct EepromRequest {
  std::uint32_t tag = 0;
  std::uint32_t address = 0;
  std::uint32_t count = 0;
  Bytes collected;
};

struct BringUpState {
  EepromCursor eeprom;
  FlashTransfer flash;
  ImagerTransfer imager;
  std::optional<EepromRequest> client_read;
  Bytes flash_file;
  Bytes imager_files[2];
  std::uint8_t error_mask = 0;
  std::deque<double> shot_times[2];
};

}  // namespace bk
