// FlashReader: bring-up's reads that span many frames, after the EEPROM — the head's
// flash file (its index page, then its data pages), its imagers' records and their
// flash files. Each answer from the head moves a read on by one request; when all are
// in, the calibration they carry is applied and the head is ready.
#pragma once

#include <cstdint>
#include <optional>

#include "simulator/frames.h"

namespace bk {

class SimulatorConfiguration;

// Where the head keeps its flash file, as its flash file information says; a page size
// of 0 means there is none to read.
struct FlashFileLayout {
  std::uint16_t index_address = 0;
  std::uint16_t data_address = 0;
  std::uint16_t data_length = 0;
  std::uint16_t page_size = 0;
};

// The flash file read in flight.
struct FlashPageRead {
  std::uint16_t address = 0;
  std::uint32_t pages_left = 0;
  // Absent: no read running; -1: the index page; k: data page k.
  std::optional<std::int32_t> mode;
  Bytes file;
};

// An imager's flash file read in flight.
struct ImagerFileRead {
  std::optional<std::uint8_t> imager;  // 1 or 2 while a read runs
  std::uint16_t start = 0;
  bool header_requested = false;
  std::optional<std::uint16_t> length;  // known once the header arrived
  std::uint32_t chunk = 0;
  Bytes file;
};

class FlashReader {
 public:
  explicit FlashReader(SimulatorConfiguration& head) : head_(head) {}

  // Asks for the flash file information; its answer starts the reads.
  void start();
  // The head's answers, in arrival order.
  void on_flash_file_info(const SimulatorData& frame);
  void on_flash_page(const SimulatorData& frame);
  void on_imager_info(const SimulatorData& frame);
  void on_acknowledgement();
  void on_imager_flash_data(const SimulatorData& frame);
  // Opens the imagers and asks for their records; the answer continues bring-up.
  void read_imagers();

  const FlashFileLayout& layout() const { return layout_; }
  // Forgets the reads in flight and the files read.
  void forget();

 private:
  void read_flash_page(std::uint16_t address, std::uint32_t pages, std::int32_t mode);
  void finish_flash_file();
  void read_imager_flash_file(std::uint8_t imager);
  void finish_imager_flash_file();
  void read_imager_signature(std::uint8_t imager);
  void process_calibration_data();
  void set_calibration();

  SimulatorConfiguration& head_;
  FlashFileLayout layout_;
  FlashPageRead flash_;
  ImagerFileRead imager_;
  Bytes flash_file_;
  Bytes imager_files_[2];
};

}  // namespace bk
