#include "bootloader.h"

#include "common/head_codes.h"
#include "memory_access.h"
#include "reply_frames.h"

namespace bk::headsim {

Bootloader::Bootloader(std::uint8_t version, std::uint8_t arch)
    : version_(version), arch_(arch), firmware_(kMemorySize, 0xFF) {}

Bytes Bootloader::answer(const Bytes& frame) {
  if (frame.size() < 2 || frame[1] != head_code::kBootloaderStatus) return error_reply();
  switch (frame.size()) {
    case 2:
      return information();
    case 4:
      return reply_with(head_code::kImagerFlashReply, read_memory(firmware_, address_of(frame), kPageSize));
    case 4 + kPageSize:
      write_memory(firmware_, address_of(frame), frame.begin() + 4, frame.end());
      return ack_reply();
    default:
      return error_reply();
  }
}

// [08 F0 version page-size 00 start-hi end-hi arch]: the 0 marks the long form that
// carries a start address; the addresses are whole 256-byte blocks.
Bytes Bootloader::information() const {
  return {8,
          head_code::kBootloaderStatusReply,
          version_,
          static_cast<std::uint8_t>(kPageSize),
          0,
          static_cast<std::uint8_t>(kStartAddress >> 8),
          static_cast<std::uint8_t>(kEndAddress >> 8),
          arch_};
}

}  // namespace bk::headsim
