// Bytes from a head's port, in reads of any size with silences between them, cut into
// frames as the link's worker cuts them (a frame left incomplete by a silence as long as
// the link's gap is given up); every frame then goes through the decoders that
// identification, the reply waits and the WiFi answers apply to it.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/head_identification.h"
#include "common/head_replies.h"
#include "fake_wait_clock.h"
#include "fuzz_support.h"
#include "process/commands/provisioning_answers.h"
#include "simulator/firmware_pages.h"
#include "simulator/frame_splitter.h"
#include "simulator/frames.h"

namespace {

constexpr std::chrono::nanoseconds kGap = bk::kSerialFrameGap;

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

// A frame as the splitter may hand it on: its length byte counts it.
void check_frame(const bk::SimulatorData& frame) {
  FUZZ_CHECK(!frame.empty() && frame.size() <= 256);
  FUZZ_CHECK(frame.size() == (frame[0] == 0 ? 256u : frame[0]));
}

// The silence after a read: none, the whole gap, or half of it (which never gives up).
std::chrono::nanoseconds silence_after(std::uint8_t mode, std::size_t read) {
  switch (mode) {
    case 1: return kGap;
    case 2: return kGap / 2;
    case 3: return read % 2 ? kGap : kGap / 2;
    default: return {};
  }
}

}  // namespace

// The first byte: the read size (low six bits) and the silences between reads (top two).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  bk::fuzz::Input input(data, size);
  const std::uint8_t choice = input.byte();
  const std::size_t read_size = choice % 64 + 1;
  const std::uint8_t silences = choice >> 6;

  auto clock = std::make_shared<bk::test::FakeWaitClock>();
  bk::FrameSplitter splitter(kGap, clock);
  const bk::Bytes& buffer = splitter.buffer();
  std::size_t received = 0;
  std::size_t framed = 0;
  std::size_t dropped = 0;
  for (std::size_t read = 0; !input.empty(); ++read) {
    const auto chunk = input.take(read_size);
    received += chunk.size();
    auto before = buffer;
    before.insert(before.end(), chunk.begin(), chunk.end());
    const auto frames = splitter.push(chunk);
    // The frames and what stays are the buffer, in order, with nothing lost or made up.
    std::size_t at = 0;
    for (const auto& frame : frames) {
      check_frame(frame);
      FUZZ_CHECK(std::equal(frame.begin(), frame.end(), before.begin() + static_cast<std::ptrdiff_t>(at)));
      at += frame.size();
      framed += frame.size();
      decode(frame);
    }
    FUZZ_CHECK(at + buffer.size() == before.size());
    FUZZ_CHECK(std::equal(buffer.begin(), buffer.end(), before.begin() + static_cast<std::ptrdiff_t>(at)));
    // Only a lone byte or an unfinished frame may wait for more.
    FUZZ_CHECK(buffer.size() <= 1 || buffer.size() < (buffer[0] == 0 ? 256u : buffer[0]));

    const auto silence = silence_after(silences, read);
    if (silence == std::chrono::nanoseconds{}) continue;
    clock->advance(silence);
    const std::size_t waiting = buffer.size();
    const bool was_incomplete = splitter.time_left().has_value();
    const auto expired = splitter.expire();
    // Nothing is given up before the gap; after it no frame is left incomplete.
    if (silence < kGap) FUZZ_CHECK(expired.dropped.empty() && expired.frames.empty());
    if (silence >= kGap) {
      FUZZ_CHECK(!splitter.time_left());
      FUZZ_CHECK(was_incomplete == !expired.dropped.empty());
    }
    std::size_t expired_bytes = expired.dropped.size();
    for (const auto& frame : expired.frames) {
      check_frame(frame);
      expired_bytes += frame.size();
      framed += frame.size();
      decode(frame);
    }
    FUZZ_CHECK(expired_bytes + buffer.size() == waiting);
    dropped += expired.dropped.size();
  }
  FUZZ_CHECK(framed + dropped + buffer.size() == received);
  return 0;
}
