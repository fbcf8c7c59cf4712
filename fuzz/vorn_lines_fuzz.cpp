// What the Vorn sends on its command connection: JSON lines in reads of any size, cut as
// the link cuts them, each read as an acknowledgement, a calibration chunk (fed to a
// calibration read, as the device object does) or an event for the pages.
#include <cstdint>
#include <string>
#include <vector>

#include "common/message.h"
#include "fuzz_support.h"
#include "vorn/calibration_transfer.h"
#include "vorn/device_line.h"
#include "vorn/line_split.h"

namespace {

void handle(const std::string& line, bk::vorn::CalibrationRead& calibration) {
  const auto parsed = bk::vorn::parse_device_line(line);
  if (!parsed) return;
  if (const auto* unreadable = std::get_if<bk::vorn::UnreadableLine>(&*parsed)) {
    (void)bk::Message::to_string({{"action", "event"}, {"event", "error"}, {"error", unreadable->error}});
  } else if (const auto* chunk = std::get_if<bk::vorn::CalibrationChunk>(&*parsed)) {
    if (!calibration.active()) FUZZ_CHECK(calibration.start() == 1);
    const auto step = calibration.on_chunk(chunk->chunk, chunk->data);
    // A step either asks for a chunk or ends the read, never both.
    FUZZ_CHECK(!(step.request && step.result));
    if (step.result) {
      FUZZ_CHECK(!calibration.active());
      (void)bk::Message::to_string(*step.result);
    }
  } else if (const auto* event = std::get_if<bk::vorn::DeviceEvent>(&*parsed)) {
    (void)bk::Message::to_string({{"action", "event"}, {"event", event->value}});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  bk::fuzz::Input input(data, size);
  const std::size_t read_size = input.byte() % 200 + 1;

  bk::vorn::CalibrationRead calibration;
  std::string pending;
  std::size_t dropped = 0;
  std::size_t received = 0;
  std::size_t in_lines = 0;
  while (!input.empty()) {
    const auto bytes = bk::fuzz::as_text(input.take(read_size));
    received += bytes.size();
    std::vector<std::string> lines;
    pending = bk::vorn::split_rx(std::move(pending), bytes, lines, dropped);
    for (const auto& line : lines) {
      FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
      in_lines += line.size();
      handle(line, calibration);
    }
    FUZZ_CHECK(pending.find('\n') == std::string::npos);
    FUZZ_CHECK(pending.size() <= bk::vorn::kMaxLineLength);
  }
  // Nothing is lost or made up: lines, the rest and what was dropped are what came.
  FUZZ_CHECK(in_lines + pending.size() + dropped == received);
  return 0;
}
