/*
 * Works out what kind of device answered, from the reply's code, length and contents.
 * decode_device_query sorts out short, error and unexpected replies, then decode_identification
 * tries its rules from the strictest length down to a generic look at the identity text. The
 * bootloader decoder is separate and serves the step after an error reply. Nothing here keeps
 * state.
 */
#include "common/head_identification.h"

#include <string_view>

namespace bk {

namespace {

// Views bytes 6 to 9 in place: the reply must hold at least 10 bytes and outlive the view.
std::string_view identity(const Bytes& r) {
  return {reinterpret_cast<const char*>(r.data()) + 6, 4};
}

// Any reply of 10 or more bytes that no stricter rule took.
std::uint8_t generic_kind(const Bytes& r) {
  if (r.size() < 10) return device_kind::kUnknown;
  const auto id = identity(r);
  if (id == "BKGA") return device_kind::kGunAdapter;
  if (id == "BKS5") return device_kind::kV5Model5;
  return device_kind::kUnknown;
}

DeviceTypeReply decode_identification(const Bytes& r) {
  DeviceTypeReply result;
  const std::size_t n = r.size();
  // A length byte of 0 stands for 256; a mismatch leaves the kind unknown with no note.
  if (n < 6 || (r[0] == 0 ? 256u : r[0]) != n) return result;
  if (n == 13) {
    result.kind = device_kind::kV4;
    return result;
  }
  if (n == 14 && (r[13] == 5 || r[13] == 6)) {
    result.kind = r[13] == 5 ? device_kind::kV5Model5 : device_kind::kV5Model6;
    result.model = r[13];
    result.firmware = r[10];
    return result;
  }
  // A 70-byte reply with a non-zero sum falls through to generic_kind, which still knows BKGA and
  // BKS5 but not BKTL.
  if (n == 70 && identification_checksum(r) == 0) {
    const auto id = identity(r);
    if (id == "BKTL") result.kind = device_kind::kTolva;
    else if (id == "BKS5") result.kind = device_kind::kV5Model5;
    else if (id == "BKGA") result.kind = device_kind::kGunAdapter;
    else result.note = DeviceTypeReply::Note::UnknownDevice;
    return result;
  }
  // With the length check above, r[0] == 122 means exactly 122 bytes, enough for the device id.
  if (n >= 122 && r[0] == 122 && r[13] == 6) {
    result.kind = device_kind::kV5Model6;
    result.model = 6;
    result.firmware = r[10];
    result.device_id = decode_device_id(r);
    return result;
  }
  result.kind = generic_kind(r);
  return result;
}

}  // namespace

std::uint8_t identification_checksum(const Bytes& r) {
  std::uint8_t sum = 0;
  for (std::size_t i = 6; i < r.size(); ++i) sum = static_cast<std::uint8_t>(sum + r[i]);
  return sum;
}

DeviceTypeReply decode_device_query(const Bytes& reply) {
  DeviceTypeReply result;
  if (reply.size() < 2) {
    result.note = DeviceTypeReply::Note::Invalid;
    return result;
  }
  if (reply[1] == head_code::kError) {
    result.error_reply = true;
    return result;
  }
  if (reply[1] != head_code::kStatusReply) {
    result.note = DeviceTypeReply::Note::Unexpected;
    return result;
  }
  return decode_identification(reply);
}

BootloaderStatus decode_bootloader_status(const Bytes& reply) {
  BootloaderStatus status;
  // Byte 7 is taken whatever the reply's code, while the version needs the bootloader code.
  if (reply.size() >= 8) status.arch = reply[7];
  if (reply.size() >= 4 && reply[1] == head_code::kBootloaderStatusReply) status.version = reply[2];
  return status;
}

std::optional<std::uint32_t> decode_device_id(const Bytes& reply) {
  if (reply.size() < 22) return std::nullopt;
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(reply[at]) | static_cast<std::uint32_t>(reply[at + 1]) << 8 |
           static_cast<std::uint32_t>(reply[at + 2]) << 16 |
           static_cast<std::uint32_t>(reply[at + 3]) << 24;
  };
  const std::uint32_t id = u32(14);
  // Bytes 01 02 03 04 give 0x04030201 and must be followed by FE FD FC FB; an all-zero area fails
  // this test.
  if (u32(18) != ~id) return std::nullopt;
  return id;
}

}  // namespace bk
