// What a Vorn answers on its command link: the split of the agent's bytes into commands,
// one JSON line per command, the calibration it keeps, the settings (":NAME=VALUE") and
// firmware taken over the link. No sockets here, so unit tests can run a device in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calibration_store.h"
#include "command_splitter.h"
#include "firmware_receiver.h"

namespace bk::vornsim {

inline constexpr std::string_view kDeviceVersion = "1.4.0";
inline constexpr std::string_view kDeviceSerial = "VS-0001";
// How long an unterminated "led" whose third number ends the bytes waits for more digits.
inline constexpr std::chrono::milliseconds kLedGrace{30};
// Settings a device keeps at most; more are refused.
inline constexpr std::size_t kMaxSettings = 256;

struct DeviceOutput {
  std::vector<std::string> lines;  // JSON texts, each to go out followed by "\n"
  bool hang_up = false;            // a drop-after-frames count ran out: close the link now
};

class VornDevice {
 public:
  // calibration: the stored raw escaped text.
  explicit VornDevice(std::string calibration);

  // Bytes from the agent.
  [[nodiscard]] DeviceOutput receive(std::string_view bytes);
  // True while a "led" at the end of the bytes may still grow; after kLedGrace without
  // more bytes, led_grace_over takes it as it is.
  bool waiting_for_led_digits() const;
  [[nodiscard]] DeviceOutput led_grace_over();
  // The agent's link closed: half a command is void and a transfer is abandoned.
  void link_closed();

  // The answer to one whole command (without its terminator). "fw" also switches the
  // input to the firmware transfer.
  std::string answer(std::string_view command);

  const std::string& calibration() const { return calibration_.text(); }
  FirmwareRecord firmware() const;
  // "idle" before the first "fw", else "running S" while its bytes are coming or
  // "ended S" (S: the size it announced).
  std::string transfer_state() const;
  void corrupt_next_frame();
  // Hang up once count more firmware frames have come in, without acking the last.
  void drop_after_frames(std::uint64_t count) { frames_before_hang_up_ = count; }
  std::size_t dropped_lines() const { return input_.dropped_lines(); }

 private:
  void run_input(DeviceOutput& output, bool led_grace_over);
  // Feeds the transfer what is buffered; false when it still waits for bytes.
  bool feed_transfer(DeviceOutput& output);
  std::string calibration_answer(std::string_view command);
  std::string setting_answer(std::string_view command);
  std::string firmware_answer(std::string_view command);

  CommandSplitter input_;
  CalibrationStore calibration_;
  std::map<std::string, std::string> settings_;
  std::optional<FirmwareReceiver> transfer_;  // the running or last transfer
  bool transfer_running_ = false;
  bool corrupt_next_frame_ = false;  // asked for before the next transfer began
  std::optional<std::uint64_t> frames_before_hang_up_;
};

}  // namespace bk::vornsim
