// What a head's answers to the identification request [02 84] and the bootloader status
// request [02 8F] say it is. Pure, so every rule can be tested without a head.
#pragma once

#include <cstdint>
#include <optional>

#include "common/head_codes.h"

namespace bk {

// Device kinds of a link's identification record.
namespace device_kind {
inline constexpr std::uint8_t kUnknown = 0;
inline constexpr std::uint8_t kV4 = 1;
inline constexpr std::uint8_t kV5Model5 = 2;
inline constexpr std::uint8_t kV5Model6 = 3;
inline constexpr std::uint8_t kTolva = 4;
inline constexpr std::uint8_t kGunAdapter = 5;  // identity "BKGA"
inline constexpr std::uint8_t kBootloader = 6;
inline constexpr std::uint8_t kErrorNoBootloader = 7;
}  // namespace device_kind

struct DeviceTypeReply {
  // Why a reply gave no kind, for the caller's log.
  enum class Note : std::uint8_t { None, Invalid, Unexpected, UnknownDevice };
  std::uint8_t kind = device_kind::kUnknown;
  std::optional<std::uint8_t> firmware;
  std::optional<std::uint8_t> model;
  std::optional<std::uint32_t> device_id;
  // The head answered with an error reply: ask its bootloader next.
  bool error_reply = false;
  Note note = Note::None;
};

// Classifies the reply to the status request [02 84].
[[nodiscard]] DeviceTypeReply decode_device_query(const Bytes& reply);

// The 8-bit sum of a reply's bytes from 6 on (0 for a valid 70-byte status block).
[[nodiscard]] std::uint8_t identification_checksum(const Bytes& reply);

struct BootloaderStatus {
  std::uint8_t arch = 0;
  std::optional<std::uint8_t> version;
};

// The reply to [02 8F] after an error reply: any reply counts as a bootloader.
[[nodiscard]] BootloaderStatus decode_bootloader_status(const Bytes& reply);

// The device id carried by a long identification reply: a little-endian u32 at bytes
// 14..17 followed by its complement, so that stray bytes are never taken for an id.
[[nodiscard]] std::optional<std::uint32_t> decode_device_id(const Bytes& reply);

}  // namespace bk
