// The control language, one command a line, as read from standard input and from the
// control socket:
//   send HEX            raw bytes to the agent, e.g. "send 1A AA 01" or "send 1aaa01"
//   error               the error reply 02 FF
//   reply CODE HEX      answer command CODE with these bytes from now on
//   reply CODE none     answer nothing to CODE
//   reply CODE default  answer CODE as the model does
//   fail CODE           answer the next frame with command CODE with [02 FF], once
//   shot IMAGER [FRAME] a shot seen by imager 1 or 2 (FRAME: its frame number)
//   buttons N           the button state N (0-15)
//   power on|off        the head was switched on or off
//   acoustic            the acoustic release triggered
//   empty MASK [COUNT]  the target buffer of slot 1 (1), slot 2 (2) or both (3) ran empty;
//                       COUNT such events (1-9) go out in one write
//   status              the hardware status
//   motion [V1 .. V6]   a gun-motion sample of six signed 16-bit values
//   fail-page CODE ADDR     refuse every page write with command CODE (8F firmware, 80
//                           flash, 8E imager flash) to ADDR, storing nothing
//   mute-page CODE ADDR     answer nothing to every page write with CODE to ADDR, storing
//                           nothing: a head that falls silent in the middle of a flow
//   corrupt-page CODE ADDR  invert the first data byte of every read-back [04 CODE lo hi]
//                           of ADDR
//   faults clear            forget the failing, muted and corrupted pages and the ROM faults
//                           (damaged blocks, answers still to drop)
//   bootloader on|off       restart into the bootloader or the application, as the serial
//                           control lines would
//   dump MEMORY ADDR COUNT  answer with COUNT (1-4096) bytes of MEMORY from ADDR as a hex
//                           line; MEMORY: firmware, flash, eeprom, imager1, imager2,
//                           imager-eeprom1, imager-eeprom2. Past its end a flash reads as
//                           erased FF, an EEPROM gives fewer bytes
//   rom on|off              a v5 head enters its ESP32 ROM bootloader or restarts into its
//                           application (it also enters on receiving "C0 00", the start of
//                           a SLIP request, and leaves when the agent closes the line)
//   rom corrupt-block N     the flash data block with sequence N (plain or compressed) is
//                           stored with its first stored byte inverted, until faults clear
//   rom drop CODE           the next ROM request with CODE is carried out but not answered
//   rom silent on|off       the ROM takes in and answers nothing
//   rom compressed on|off   off: the deflate commands (10-12) fail as unknown [01 05]
//   rom erase-time MS       erasing takes MS milliseconds a MiB: a flash begin is answered
//                           that much later for the sectors it erases (0: at once), until
//                           faults clear
//   rom md5 ADDR SIZE       answer with the MD5 (hex) of SIZE bytes of ROM flash from ADDR
//   rom state               answer "application" or "rom" and the last baud rate asked for
//   vanish              close the line like an unplug, then exit
//   quit                exit
// Numbers are decimal or 0x-hex; command codes are hex; addresses are 16-bit except the
// ROM flash's (4 MiB).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "head_events.h"
#include "head_model.h"
#include "simulator/frames.h"

namespace bk::headsim {

struct SendCommand {
  Bytes bytes;
};
struct ReplyCommand {
  std::uint8_t code = 0;
  std::optional<Bytes> reply;  // none: answer nothing
};
struct DefaultReplyCommand {
  std::uint8_t code = 0;
};
struct FailCommand {
  std::uint8_t code = 0;
};
struct EventCommand {
  HeadEvent event;
};
struct FailPageCommand {
  std::uint8_t code = 0;
  std::uint16_t address = 0;
  bool operator==(const FailPageCommand&) const = default;
};
struct MutePageCommand {
  std::uint8_t code = 0;
  std::uint16_t address = 0;
  bool operator==(const MutePageCommand&) const = default;
};
struct CorruptPageCommand {
  std::uint8_t code = 0;
  std::uint16_t address = 0;
  bool operator==(const CorruptPageCommand&) const = default;
};
struct ClearFaultsCommand {
  bool operator==(const ClearFaultsCommand&) const = default;
};
struct BootloaderCommand {
  bool on = false;
  bool operator==(const BootloaderCommand&) const = default;
};
struct DumpCommand {
  Memory memory = Memory::Firmware;
  std::uint16_t address = 0;
  std::size_t count = 0;
  bool operator==(const DumpCommand&) const = default;
};
struct RomModeCommand {
  bool on = false;
  bool operator==(const RomModeCommand&) const = default;
};
struct RomCorruptBlockCommand {
  std::uint32_t sequence = 0;
  bool operator==(const RomCorruptBlockCommand&) const = default;
};
struct RomDropCommand {
  std::uint8_t code = 0;
  bool operator==(const RomDropCommand&) const = default;
};
struct RomSilentCommand {
  bool on = false;
  bool operator==(const RomSilentCommand&) const = default;
};
struct RomCompressedCommand {
  bool on = true;
  bool operator==(const RomCompressedCommand&) const = default;
};
struct RomEraseTimeCommand {
  std::chrono::milliseconds time{0};
  bool operator==(const RomEraseTimeCommand&) const = default;
};
struct RomMd5Command {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  bool operator==(const RomMd5Command&) const = default;
};
struct RomStateCommand {
  bool operator==(const RomStateCommand&) const = default;
};
struct VanishCommand {};
struct QuitCommand {};

using ControlCommand =
    std::variant<SendCommand, ReplyCommand, DefaultReplyCommand, FailCommand, EventCommand, FailPageCommand,
                 MutePageCommand, CorruptPageCommand, ClearFaultsCommand, BootloaderCommand, DumpCommand, RomModeCommand,
                 RomCorruptBlockCommand, RomDropCommand, RomSilentCommand, RomCompressedCommand,
                 RomEraseTimeCommand, RomMd5Command, RomStateCommand, VanishCommand, QuitCommand>;

// The most bytes one dump answers with.
inline constexpr std::size_t kMaxDumpCount = 4096;

// Hex bytes, each token an even number of digits ("1A AA 01", "1aaa01"); none when the
// text is empty or not hex.
std::optional<Bytes> parse_hex(std::string_view text);

// The command of one line; an error text for the "error: ..." answer otherwise.
std::expected<ControlCommand, std::string> parse_control_line(std::string_view line);

// Collects bytes from a stream and hands out complete lines (without "\n" or "\r\n").
class LineBuffer {
 public:
  void append(const char* data, std::size_t size) { text_.append(data, size); }
  std::optional<std::string> next_line();

 private:
  std::string text_;
};

}  // namespace bk::headsim
