#include "page_faults.h"

#include "bootloader.h"
#include "head_data.h"
#include "reply_frames.h"

namespace bk::headsim {

namespace {

// Whether frame has the length of a page write with its code.
bool is_page_write(const Bytes& frame) {
  switch (frame[1]) {
    case head_code::kBootloaderStatus:
      return frame.size() == 4 + Bootloader::kPageSize;
    case head_code::kFlash:
      return frame.size() > 4;  // any length of data
    case head_code::kImagerFlash:
      return frame.size() == 4 + factory::kImagerChunk;
    default:
      return false;
  }
}

}  // namespace

bool PageFaults::can_refuse_writes(std::uint8_t code) {
  return code == head_code::kBootloaderStatus || code == head_code::kFlash || code == head_code::kImagerFlash;
}

void PageFaults::clear() {
  failing_.clear();
  muted_.clear();
  corrupted_.clear();
}

bool PageFaults::refuses(const Bytes& frame) const {
  if (frame.size() < 4 || !is_page_write(frame)) return false;
  return failing_.contains({frame[1], address_of(frame)});
}

bool PageFaults::mutes(const Bytes& frame) const {
  if (frame.size() < 4 || !is_page_write(frame)) return false;
  return muted_.contains({frame[1], address_of(frame)});
}

void PageFaults::damage(const Bytes& frame, Bytes& reply) const {
  if (frame.size() != 4 || !corrupted_.contains({frame[1], address_of(frame)})) return;
  // An error reply carries no data to damage.
  if (reply.size() < 3 || head_code::is_error_reply(reply[1])) return;
  reply[2] ^= 0xFF;
}

}  // namespace bk::headsim
