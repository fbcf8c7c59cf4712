// Bytes from a head's port, in reads of any size, cut into frames as the link's worker
// cuts them; every frame then goes through the decoders that identification, the reply
// waits and the WiFi answers apply to it.
#include <algorithm>
#include <cstdint>

#include "common/head_identification.h"
#include "common/head_replies.h"
#include "fuzz_support.h"
#include "process/commands/provisioning_answers.h"
#include "simulator/firmware_pages.h"
#include "simulator/frames.h"

namespace {

void decode(const bk::SimulatorData& frame) {
  // Identification reads whatever frame came back, a lone length byte included.
  (void)bk::decode_device_query(frame);
  (void)bk::identification_checksum(frame);
  (void)bk::decode_bootloader_status(frame);
  (void)bk::decode_device_id(frame);
  (void)bk::hex_bytes(frame);
  // The rest only ever sees frames with a code.
  if (frame.size() < 2) return;
  (void)bk::decode_hardware_status(frame);
  (void)bk::decode_wifi_address(frame);
  (void)bk::decode_status_data(frame);
  (void)bk::decode_flash_file_info(frame);
  (void)bk::decode_imager_info(frame);
  (void)bk::decode_acoustic_peak(frame);
  (void)bk::decode_bootloader_info(frame);
  (void)bk::provision::scan_count(frame);
  (void)bk::provision::network_entry(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  bk::fuzz::Input input(data, size);
  const std::size_t read_size = input.byte() % 64 + 1;

  bk::Bytes buffer;
  std::size_t received = 0;
  std::size_t framed = 0;
  while (!input.empty()) {
    const auto chunk = input.take(read_size);
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    received += chunk.size();
    const auto before = buffer;
    const auto frames = bk::split_rx(buffer);
    // The frames and what stays are the buffer, in order, with nothing lost or made up.
    std::size_t at = 0;
    for (const auto& frame : frames) {
      FUZZ_CHECK(!frame.empty() && frame.size() <= 256);
      FUZZ_CHECK(frame.size() == (frame[0] == 0 ? 256u : frame[0]));
      FUZZ_CHECK(std::equal(frame.begin(), frame.end(), before.begin() + static_cast<std::ptrdiff_t>(at)));
      at += frame.size();
      framed += frame.size();
      decode(frame);
    }
    FUZZ_CHECK(at + buffer.size() == before.size());
    FUZZ_CHECK(std::equal(buffer.begin(), buffer.end(), before.begin() + static_cast<std::ptrdiff_t>(at)));
    // Only a lone byte or an unfinished frame may wait for more.
    FUZZ_CHECK(buffer.size() <= 1 || buffer.size() < (buffer[0] == 0 ? 256u : buffer[0]));
  }
  FUZZ_CHECK(framed + buffer.size() == received);
  return 0;
}
