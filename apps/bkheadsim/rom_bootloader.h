// The mask-ROM serial bootloader of the v5 head's ESP32-S2: SLIP-framed requests
// [00 code len-u16 checksum-u32 data...] answered with [01 code len-u16 value-u32 data...],
// little-endian throughout, where the data ends with the ROM's four status bytes
// [status error 00 00]. It syncs, reads and writes registers (the SPI controller runs
// the flash's JEDEC id command), writes the flash plain or zlib-compressed block by block,
// answers the MD5 digest of a flash range and leaves for the application on a flash end.
// Every answer follows what esptool (loader.py) and its serial protocol documentation
// expect of the real chip.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "inflater.h"
#include "rom_flash.h"
#include "simulator/frames.h"
#include "slip.h"

namespace bk::headsim {

// The request codes, as the protocol's command table numbers them (the emulator keeps
// its own, so that a wrong code on the agent's side shows).
namespace rom_code {
inline constexpr std::uint8_t kFlashBegin = 0x02;
inline constexpr std::uint8_t kFlashData = 0x03;
inline constexpr std::uint8_t kFlashEnd = 0x04;
inline constexpr std::uint8_t kSync = 0x08;
inline constexpr std::uint8_t kWriteRegister = 0x09;
inline constexpr std::uint8_t kReadRegister = 0x0A;
inline constexpr std::uint8_t kSpiSetParameters = 0x0B;
inline constexpr std::uint8_t kEnableSpiFlash = 0x0D;  // SPI_ATTACH
inline constexpr std::uint8_t kSetBaudRate = 0x0F;
inline constexpr std::uint8_t kFlashDeflateBegin = 0x10;
inline constexpr std::uint8_t kFlashDeflateData = 0x11;
inline constexpr std::uint8_t kFlashDeflateEnd = 0x12;
inline constexpr std::uint8_t kFlashMd5 = 0x13;
inline constexpr std::uint8_t kGetSecurityInfo = 0x14;
}  // namespace rom_code

// The second status byte of a failure [01 error 00 00].
namespace rom_error {
inline constexpr std::uint8_t kInvalidRequest = 0x05;  // unknown command, wrong length
inline constexpr std::uint8_t kFailedToAct = 0x06;     // no transfer begun, past the flash end
inline constexpr std::uint8_t kBadChecksum = 0x07;
inline constexpr std::uint8_t kBadSequence = 0x08;
inline constexpr std::uint8_t kInflateError = 0x0B;
}  // namespace rom_error

// What the chip answers to register reads: its identity and its eFuse MAC.
namespace esp32s2 {
inline constexpr std::uint32_t kChipMagicRegister = 0x40001000;
inline constexpr std::uint32_t kChipMagic = 0x000007C6;
inline constexpr std::uint32_t kUartBufferRegister = 0x3FFFFD14;
// 7C:DF:A1:12:34:56: Espressif's vendor prefix, a unicast, globally administered address.
inline constexpr std::uint32_t kMacLowRegister = 0x3F41A044;
inline constexpr std::uint32_t kMacLow = 0xA1123456;  // the last four bytes
inline constexpr std::uint32_t kMacHighRegister = 0x3F41A048;
inline constexpr std::uint32_t kMacHigh = 0x00007CDF;  // the first two, in the low half
inline constexpr std::uint32_t kMacWord3Register = 0x3F41A050;
inline constexpr std::uint32_t kBlock2VersionRegister = 0x3F41A06C;
inline constexpr std::uint32_t kBlock2Version = 0x00000001;

inline constexpr std::uint32_t kSpiBase = 0x3F402000;
inline constexpr std::uint32_t kSpiCommand = kSpiBase + 0x00;
inline constexpr std::uint32_t kSpiUser = kSpiBase + 0x18;
inline constexpr std::uint32_t kSpiUser2 = kSpiBase + 0x20;
inline constexpr std::uint32_t kSpiMisoLength = kSpiBase + 0x28;
inline constexpr std::uint32_t kSpiData0 = kSpiBase + 0x58;
inline constexpr std::uint32_t kSpiCommandUser = 1u << 18;  // starts the user command
inline constexpr std::uint16_t kJedecReadId = 0x009F;
// What the flash chip answers to its JEDEC id command: maker 0x20, type 0x40, 4 MiB.
inline constexpr std::uint32_t kFlashId = 0x00164020;
}  // namespace esp32s2

// Faults set from the control interface.
struct RomFaults {
  std::set<std::uint32_t> corrupt_blocks;   // data blocks (by sequence) stored damaged
  std::map<std::uint8_t, unsigned> drops;   // answers still to leave out, by code
  bool silent = false;                      // takes nothing in, answers nothing
  bool compressed = true;                   // false: the deflate commands are unknown
  std::chrono::milliseconds erase_time{0};  // how long erasing a MiB takes (0: no time)

  // Forgets the damaged blocks, the answers still to drop and the slow erase.
  void clear() {
    corrupt_blocks.clear();
    drops.clear();
    erase_time = std::chrono::milliseconds{0};
  }
};

class RomBootloader {
 public:
  static constexpr std::uint32_t kInitialBaudRate = 115200;

  RomBootloader();
  ~RomBootloader();

  // The framed responses to these received bytes, which may cut frames anywhere.
  [[nodiscard]] Bytes receive(const std::uint8_t* data, std::size_t size);
  [[nodiscard]] Bytes receive(const Bytes& bytes) { return receive(bytes.data(), bytes.size()); }

  // The chip was reset into the ROM: a half-received frame and a transfer under way are
  // forgotten; the flash, the registers and the faults stay.
  void restart();

  RomFaults& faults() { return faults_; }
  const RomFlash& flash() const { return flash_; }
  // The last speed asked for; a pseudo-terminal has none to change.
  std::uint32_t baud_rate() const { return baud_rate_; }
  std::uint32_t read_register(std::uint32_t address) const;
  // How long the chip was busy (erasing) before the answers of the last receive could
  // leave; zero after the call.
  std::chrono::milliseconds take_busy_time() { return std::exchange(busy_, std::chrono::milliseconds{0}); }
  // Whether a flash end of the last receive told the ROM to leave for the application
  // (it answers first); false after the call.
  bool take_exit() { return std::exchange(exit_, false); }

 private:
  struct Transfer;

  // The response packet to one request; none when the ROM stays quiet.
  std::optional<Bytes> answer(const Bytes& packet);
  std::optional<Bytes> sync(const Bytes& data) const;
  Bytes flash_end(std::uint8_t code, const Bytes& data);
  Bytes write_register(const Bytes& data);
  Bytes flash_begin(std::uint8_t code, const Bytes& data, bool compressed);
  Bytes flash_data(std::uint8_t code, std::uint8_t checksum, const Bytes& data, bool compressed);
  Bytes flash_md5(const Bytes& data) const;

  SlipReader reader_;
  RomFlash flash_;
  std::map<std::uint32_t, std::uint32_t> registers_;  // what was written
  std::unique_ptr<Transfer> transfer_;
  RomFaults faults_;
  std::uint32_t baud_rate_ = kInitialBaudRate;
  std::chrono::milliseconds busy_{0};
  bool exit_ = false;
};

}  // namespace bk::headsim
