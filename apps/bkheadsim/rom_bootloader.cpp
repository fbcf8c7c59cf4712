#include "rom_bootloader.h"

#include <algorithm>
#include <array>

#include "reply_frames.h"

namespace bk::headsim {

namespace {

constexpr std::uint8_t kRequest = 0x00;
constexpr std::uint8_t kResponse = 0x01;
constexpr std::size_t kHeaderSize = 8;
// Every data block carries four u32 ahead of its bytes: length, sequence, 0, 0.
constexpr std::size_t kBlockHeaderSize = 16;
// The checksum of a data block starts from this and takes every byte in by XOR.
constexpr std::uint8_t kChecksumSeed = 0xEF;

constexpr std::array<std::uint8_t, 36> kSyncBody = [] {
  std::array<std::uint8_t, 36> body{};
  body.fill(0x55);
  body[0] = 0x07;
  body[1] = 0x07;
  body[2] = 0x12;
  body[3] = 0x20;
  return body;
}();

void append_u16(Bytes& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append_u32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

Bytes response(std::uint8_t code, std::uint32_t value, const Bytes& data) {
  Bytes packet{kResponse, code};
  append_u16(packet, static_cast<std::uint16_t>(data.size()));
  append_u32(packet, value);
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

// The ESP32 ROMs end their data with four status bytes, of which the last two are
// reserved (esptool: STATUS_BYTES_LENGTH 4 for the ROM, 2 for its stub).
Bytes success(std::uint8_t code, std::uint32_t value = 0, Bytes data = {}) {
  data.insert(data.end(), {0x00, 0x00, 0x00, 0x00});
  return response(code, value, data);
}
Bytes failure(std::uint8_t code, std::uint8_t error) { return response(code, 0, {0x01, error, 0x00, 0x00}); }

// A SYNC is answered eight times, each with the value 0x20120707 (a real chip's trace;
// esptool reads seven more answers after the first and takes a value of 0 for its stub).
constexpr int kSyncAnswers = 8;
constexpr std::uint32_t kSyncValue = 0x20120707;
// GET_SECURITY_INFO on an ESP32-S2: flags u32, flash crypt count u8, seven key purposes;
// all zero (no secure boot, no encryption). Later chips add the chip id and an API version.
constexpr std::size_t kSecurityInfoSize = 12;
// SPI_SET_PARAMS: id, total size, block size, sector size, page size, status mask.
constexpr std::size_t kSpiParametersSize = 24;
// One WRITE_REG entry: address, value, mask, delay; esptool appends a second entry to
// wait after the first.
constexpr std::size_t kRegisterWriteSize = 16;

// The little-endian u32 number `index` of a request's data.
std::uint32_t word(const Bytes& data, std::size_t index) { return get_le(data, 4 * index, 4); }

std::uint32_t fixed_register(std::uint32_t address, bool& found) {
  using namespace esp32s2;
  found = true;
  switch (address) {
    case kChipMagicRegister:
      return kChipMagic;
    case kUartBufferRegister:
    case kMacWord3Register:
      return 0;
    case kMacLowRegister:
      return kMacLow;
    case kMacHighRegister:
      return kMacHigh;
    case kBlock2VersionRegister:
      return kBlock2Version;
    default:
      found = false;
      return 0;
  }
}

}  // namespace

// A flash write under way: where its blocks go and, for a compressed one, the stream
// that they continue.
struct RomBootloader::Transfer {
  bool compressed = false;
  std::uint32_t offset = 0;
  std::uint32_t block_size = 0;
  std::uint32_t next_sequence = 0;
  std::uint32_t inflated = 0;  // bytes the compressed stream has written so far
  bool corrupt_next_byte = false;
  Inflater inflater;
};

RomBootloader::RomBootloader() = default;
RomBootloader::~RomBootloader() = default;

Bytes RomBootloader::receive(const std::uint8_t* data, std::size_t size) {
  Bytes sent;
  for (const Bytes& packet : reader_.feed(data, size)) {
    if (faults_.silent) continue;
    const auto reply = answer(packet);
    if (!reply) continue;
    if (const auto drop = faults_.drops.find(packet[1]); drop != faults_.drops.end()) {
      if (--drop->second == 0) faults_.drops.erase(drop);
      continue;
    }
    const Bytes framed = slip_frame(*reply);
    const int copies = packet[1] == rom_code::kSync ? kSyncAnswers : 1;
    for (int i = 0; i < copies; ++i) sent.insert(sent.end(), framed.begin(), framed.end());
  }
  return sent;
}

void RomBootloader::restart() {
  reader_.reset();
  transfer_.reset();
}

std::uint32_t RomBootloader::read_register(std::uint32_t address) const {
  bool fixed = false;
  const std::uint32_t value = fixed_register(address, fixed);
  if (fixed) return value;
  const auto written = registers_.find(address);
  return written == registers_.end() ? 0 : written->second;
}

std::optional<Bytes> RomBootloader::answer(const Bytes& packet) {
  // Anything but a request (a response echoed back, noise) has nobody to answer.
  if (packet.size() < kHeaderSize || packet[0] != kRequest) return std::nullopt;
  const std::uint8_t code = packet[1];
  const Bytes data(packet.begin() + kHeaderSize, packet.end());
  if (get_le(packet, 2, 2) != data.size()) return failure(code, rom_error::kInvalidRequest);
  const bool deflate_command = code >= rom_code::kFlashDeflateBegin && code <= rom_code::kFlashDeflateEnd;
  if (deflate_command && !faults_.compressed) return failure(code, rom_error::kInvalidRequest);

  switch (code) {
    case rom_code::kSync:
      return sync(data);
    case rom_code::kReadRegister:
      if (data.size() < 4) break;
      return success(code, read_register(word(data, 0)));
    case rom_code::kWriteRegister:
      return write_register(data);
    case rom_code::kEnableSpiFlash:
      if (data.size() < 4) break;
      return success(code);
    case rom_code::kSpiSetParameters:
      if (data.size() != kSpiParametersSize) break;
      return success(code);
    case rom_code::kSetBaudRate:
      if (data.size() != 8) break;
      baud_rate_ = word(data, 0);
      return success(code);
    case rom_code::kGetSecurityInfo:
      if (!data.empty()) break;
      return success(code, 0, Bytes(kSecurityInfoSize, 0x00));
    case rom_code::kFlashBegin:
    case rom_code::kFlashDeflateBegin:
      return flash_begin(code, data, deflate_command);
    case rom_code::kFlashData:
    case rom_code::kFlashDeflateData:
      return flash_data(code, packet[4], data, deflate_command);
    case rom_code::kFlashEnd:
    case rom_code::kFlashDeflateEnd:
      return flash_end(code, data);
    case rom_code::kFlashMd5:
      return flash_md5(data);
    default:
      break;
  }
  return failure(code, rom_error::kInvalidRequest);
}

std::optional<Bytes> RomBootloader::sync(const Bytes& data) const {
  if (!std::equal(data.begin(), data.end(), kSyncBody.begin(), kSyncBody.end())) return std::nullopt;
  return success(rom_code::kSync, kSyncValue);
}

// (flag): 0 reboots, 1 runs the application; either way the ROM answers and is gone
// (esptool never sends it to the ROM in the middle of a session for that reason).
Bytes RomBootloader::flash_end(std::uint8_t code, const Bytes& data) {
  if (data.size() != 4) return failure(code, rom_error::kInvalidRequest);
  transfer_.reset();
  exit_ = true;
  return success(code);
}

// Entries of (address, value, mask, delay): only the masked bits change. Starting the
// SPI user command runs it at once, so its start bit already reads back clear.
Bytes RomBootloader::write_register(const Bytes& data) {
  using namespace esp32s2;
  if (data.empty() || data.size() % kRegisterWriteSize != 0) {
    return failure(rom_code::kWriteRegister, rom_error::kInvalidRequest);
  }
  for (std::size_t entry = 0; entry < data.size() / kRegisterWriteSize; ++entry) {
    const std::size_t first = entry * 4;
    const std::uint32_t address = word(data, first);
    const std::uint32_t mask = word(data, first + 2);
    std::uint32_t value = (read_register(address) & ~mask) | (word(data, first + 1) & mask);
    if (address == kSpiCommand && (value & kSpiCommandUser) != 0) {
      if ((read_register(kSpiUser2) & 0xFFFF) == kJedecReadId) registers_[kSpiData0] = kFlashId;
      value &= ~kSpiCommandUser;
    }
    registers_[address] = value;
  }
  return success(rom_code::kWriteRegister);
}

// (size, blocks, block size, offset[, flag]): erases the sectors that size needs from the
// offset; for a compressed write the size is that of the inflated image.
Bytes RomBootloader::flash_begin(std::uint8_t code, const Bytes& data, bool compressed) {
  if (data.size() < 16) return failure(code, rom_error::kInvalidRequest);
  const std::uint32_t size = word(data, 0);
  const std::uint32_t block_size = word(data, 2);
  const std::uint32_t offset = word(data, 3);
  transfer_.reset();
  if (block_size == 0 || !flash_.erase(offset, size)) return failure(code, rom_error::kFailedToAct);
  // The chip answers once its sectors are erased, in proportion to their number.
  const std::uint64_t erased = (std::uint64_t{size} + RomFlash::kSectorSize - 1) / RomFlash::kSectorSize * RomFlash::kSectorSize;
  busy_ += std::chrono::milliseconds(faults_.erase_time.count() * static_cast<std::int64_t>(erased) / (1 << 20));
  transfer_ = std::make_unique<Transfer>();
  transfer_->compressed = compressed;
  transfer_->offset = offset;
  transfer_->block_size = block_size;
  return success(code);
}

// (length, sequence, 0, 0, bytes): checked against the header's checksum byte and the
// sequence expected next before anything is stored.
Bytes RomBootloader::flash_data(std::uint8_t code, std::uint8_t checksum, const Bytes& data, bool compressed) {
  if (data.size() < kBlockHeaderSize || word(data, 0) != data.size() - kBlockHeaderSize) {
    return failure(code, rom_error::kInvalidRequest);
  }
  if (!transfer_ || transfer_->compressed != compressed) return failure(code, rom_error::kFailedToAct);
  Bytes block(data.begin() + kBlockHeaderSize, data.end());
  std::uint8_t sum = kChecksumSeed;
  for (const std::uint8_t byte : block) sum ^= byte;
  if (sum != checksum) return failure(code, rom_error::kBadChecksum);
  const std::uint32_t sequence = word(data, 1);
  if (sequence != transfer_->next_sequence) return failure(code, rom_error::kBadSequence);
  ++transfer_->next_sequence;
  if (faults_.corrupt_blocks.contains(sequence)) transfer_->corrupt_next_byte = true;

  std::uint64_t address = std::uint64_t{transfer_->offset} + std::uint64_t{sequence} * transfer_->block_size;
  if (compressed) {
    auto inflated = transfer_->inflater.inflate(block.data(), block.size());
    if (!inflated) return failure(code, rom_error::kInflateError);
    address = std::uint64_t{transfer_->offset} + transfer_->inflated;
    transfer_->inflated += static_cast<std::uint32_t>(inflated->size());
    block = std::move(*inflated);
  }
  if (!RomFlash::holds(address, block.size())) return failure(code, rom_error::kFailedToAct);
  // A compressed block may inflate to nothing; the damage then falls on the next byte stored.
  if (transfer_->corrupt_next_byte && !block.empty()) {
    block.front() ^= 0xFF;
    transfer_->corrupt_next_byte = false;
  }
  flash_.write(static_cast<std::uint32_t>(address), block.data(), block.size());
  return success(code);
}

// (address, size, 0, 0): the digest as 32 hex characters, then the status bytes.
Bytes RomBootloader::flash_md5(const Bytes& data) const {
  if (data.size() < 8) return failure(rom_code::kFlashMd5, rom_error::kInvalidRequest);
  const std::string digest = flash_.md5_hex(word(data, 0), word(data, 1));
  if (digest.empty()) return failure(rom_code::kFlashMd5, rom_error::kFailedToAct);
  return success(rom_code::kFlashMd5, 0, Bytes(digest.begin(), digest.end()));
}

}  // namespace bk::headsim
