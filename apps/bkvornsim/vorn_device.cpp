/*
 * Turns the agent's byte stream into JSON answer lines, switching between two readings of one
 * input buffer. receive appends the bytes, and run_input then either splits off commands and
 * answers them or, once an "fw" command has started a transfer, feeds the bytes to the firmware
 * receiver. When the transfer finishes, whatever follows it is read as commands again. Buffer and
 * mode outlast a call, so commands and frames may arrive in pieces.
 */
#include "vorn_device.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace bk::vornsim {

namespace {

using nlohmann::json;

// The indent of -1 keeps the text on one line, as the link's line protocol needs. Commands are
// echoed into answers, and the replace handler stops invalid UTF-8 in them from making dump throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A decimal number that fits 32 bits, digits only.
std::optional<std::uint32_t> parse_number(std::string_view text) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum. Leading zeros count
  // towards the length.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> number_after(std::string_view command, std::string_view prefix) {
  if (!command.starts_with(prefix)) return std::nullopt;
  return parse_number(command.substr(prefix.size()));
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(' ', at)) != std::string_view::npos) {
    // npos is the largest size_t, so min turns "no further blank" into the end of the text.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    found.push_back(text.substr(at, end - at));
    at = end;
  }
  return found;
}

std::string error_answer(std::string_view error, std::string_view command) {
  return compact({{"error", error}, {"command", command}});
}

std::string unknown(std::string_view command) { return error_answer("unknown command", command); }

std::string ack(int value) { return compact({{"ack", value}}); }

std::optional<std::string> led_answer(std::string_view command) {
  const auto parts = words(command);
  // "led 1 2 3" has four words and gives {"led":[1,2,3]}; "led 1 2" gives nothing and ends up as
  // an unknown command.
  if (parts.size() != 4 || parts[0] != "led") return std::nullopt;
  json levels = json::array();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto level = parse_number(parts[i]);
    if (!level) return std::nullopt;
    levels.push_back(*level);
  }
  return compact({{"led", levels}});
}

}  // namespace

VornDevice::VornDevice(std::string calibration) : calibration_(std::move(calibration)) {}

DeviceOutput VornDevice::receive(std::string_view bytes) {
  DeviceOutput output;
  input_.append(bytes);
  run_input(output, false);
  return output;
}

// During a transfer the buffered bytes are firmware, so they are not tested for an unfinished
// "led".
bool VornDevice::waiting_for_led_digits() const { return !transfer_running_ && input_.waiting_for_led_digits(); }

DeviceOutput VornDevice::led_grace_over() {
  DeviceOutput output;
  run_input(output, true);
  return output;
}

void VornDevice::link_closed() {
  input_.clear();
  // The receiver is abandoned but kept, so firmware() and transfer_state() can still report on it.
  // Settings and calibration also outlast the link.
  if (transfer_running_) transfer_->abandon();
  transfer_running_ = false;
}

void VornDevice::run_input(DeviceOutput& output, bool led_grace_over) {
  for (;;) {
    if (transfer_running_) {
      // True means the transfer has just finished, so the loop goes round again to read the
      // remaining bytes as commands.
      if (!feed_transfer(output)) return;
      continue;
    }
    const auto command = input_.next(led_grace_over);
    if (!command) return;
    output.lines.push_back(answer(*command));
  }
}

bool VornDevice::feed_transfer(DeviceOutput& output) {
  const std::string raw = input_.take_raw();
  if (raw.empty()) return false;
  std::vector<int> acks;
  const std::uint64_t before = transfer_->frames();
  // The limit is on the receiver's running frame total, not on this call: with 5 frames in and 3
  // to go it is 8.
  const std::uint64_t limit = frames_before_hang_up_ ? before + *frames_before_hang_up_ : UINT64_MAX;
  const std::size_t used = transfer_->take(raw, acks, limit);
  // Bytes the receiver did not use go back to the buffer, either to be completed by later input or
  // to be read as commands after the transfer.
  input_.give_back(std::string_view(raw).substr(used));
  if (frames_before_hang_up_) {
    *frames_before_hang_up_ -= transfer_->frames() - before;
    if (*frames_before_hang_up_ == 0) {
      // Gone before the last frame could be acked, like a device losing power.
      if (!acks.empty()) acks.pop_back();
      // The count works once; a later link starts without it.
      frames_before_hang_up_.reset();
      output.hang_up = true;
    }
  }
  for (const int value : acks) output.lines.push_back(ack(value));
  // Acks of the earlier frames are already queued and still go out. link_closed drops the
  // remaining input, and the caller has to close the link itself on seeing hang_up.
  if (output.hang_up) {
    link_closed();
    return false;
  }
  if (transfer_->finished()) transfer_running_ = false;
  // While the transfer runs this is false, which ends the loop in run_input instead of offering
  // the same incomplete bytes again.
  return !transfer_running_;
}

std::string VornDevice::answer(std::string_view command) {
  if (command == "hwstat") return compact({{"hwstat", {{"camera", "ok"}, {"mic", "ok"}, {"temp", 41}}}});
  if (command == "status") return compact({{"status", {{"version", kDeviceVersion}, {"serial", kDeviceSerial}}}});
  if (command == "ar on" || command == "ar off") return compact({{"ar", command.substr(3)}});
  // A malformed number does not stop the search: "ar set 4x" matches no later test either and
  // reaches unknown at the end.
  if (const auto threshold = number_after(command, "ar set ")) return compact({{"ar_threshold", *threshold}});
  if (const auto exposure = number_after(command, "exp ")) return compact({{"exposure", *exposure}});
  if (const auto gain = number_after(command, "gain ")) return compact({{"gain", *gain}});
  if (command == "gm on" || command == "gm off") return compact({{"gm", command.substr(3)}});
  if (const auto leds = led_answer(command)) return *leds;
  if (command == "dot off") return compact({{"dot", "off"}});
  if (command == "dot on") return compact({{"dot", "on"}, {"tag", ""}});
  // The tag is everything after the seven characters of "dot on ", inner blanks included.
  if (command.starts_with("dot on ")) return compact({{"dot", "on"}, {"tag", command.substr(7)}});
  if (command.starts_with(":")) return setting_answer(command);
  if (command == "wifiscan") {
    return compact({{"wifiscan", json::array({{{"ssid", "Range-1"}, {"rssi", -41}},
                                              {{"ssid", "Clubhouse"}, {"rssi", -67}}})}});
  }
  if (command == "sleep") return compact({{"sleep", true}});
  if (command == "erasecal") {
    calibration_.erase();
    return compact({{"erasecal", true}});
  }
  if (command.starts_with("cal ")) return calibration_answer(command);
  if (command.starts_with("fw ")) return firmware_answer(command);
  return unknown(command);
}

// "cal N" reads chunk N; "cal N TEXT" stores chunk N of an upload, which "cal N " ends.
std::string VornDevice::calibration_answer(std::string_view command) {
  const std::string_view rest = command.substr(4);
  // For "3 ab" this is 1; for digits alone the search finds nothing and min gives the full length,
  // which marks a read below.
  const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
  const auto number = parse_number(rest.substr(0, digits));
  if (!number || *number == 0) return unknown(command);
  if (digits == rest.size()) {
    // The chunk is escaped text already, so it goes between the quotes as it is.
    return R"({"cal":")" + std::to_string(*number) + R"(","data":")" + calibration_.chunk(*number) + R"("})";
  }
  if (rest[digits] != ' ') return unknown(command);
  const std::string_view text = rest.substr(digits + 1);
  if (text.empty()) {
    const std::size_t length = calibration_.finish_upload(*number);
    return compact({{"savecal", true}, {"length", length}});
  }
  if (calibration_.store_chunk(*number, text) != CalibrationStore::Stored::Ok) {
    return error_answer("calibration upload too large", command);
  }
  // Not "cal": the agent takes every "cal" object for a chunk it is reading.
  return compact({{"calchunk", *number}, {"length", text.size()}});
}

std::string VornDevice::setting_answer(std::string_view command) {
  const std::string_view body = command.substr(1);
  // Only the first '=' separates, so ":a=b=c" stores "b=c" under "a". Without one, the whole body
  // is the name and the command is a query.
  const std::size_t equals = body.find('=');
  const std::string name(body.substr(0, equals));
  if (name.empty()) return unknown(command);
  if (equals == std::string_view::npos) {
    const auto found = settings_.find(name);
    // A name never set answers null, which differs from one set to empty text.
    return compact({{"var", name}, {"value", found == settings_.end() ? json(nullptr) : json(found->second)}});
  }
  // At the limit a known name can still be changed, since that adds no entry.
  if (settings_.size() >= kMaxSettings && !settings_.contains(name)) {
    return error_answer("too many settings", command);
  }
  const std::string value(body.substr(equals + 1));
  settings_[name] = value;
  return compact({{"var", name}, {"value", value}});
}

std::string VornDevice::firmware_answer(std::string_view command) {
  const auto parts = words(command);
  const auto size = parts.size() == 3 ? parse_number(parts[2]) : std::nullopt;
  if (!size) return unknown(command);
  // This replaces the previous receiver, so the record of the last transfer is gone from here on.
  transfer_.emplace(*size);
  if (corrupt_next_frame_) transfer_->corrupt_next_frame();
  // A corruption asked for between transfers is handed over once and cleared, so it does not hit
  // the following transfer as well.
  corrupt_next_frame_ = false;
  // Set while run_input is still looping, so bytes already buffered behind the "fw" command are
  // taken as firmware.
  transfer_running_ = true;
  return ack(kAckOk);
}

std::string VornDevice::transfer_state() const {
  if (!transfer_) return "idle";
  return (transfer_running_ ? "running " : "ended ") + std::to_string(transfer_->announced());
}

// Before the first transfer, a temporary receiver with size 0 supplies the record, so callers get
// one in either case.
FirmwareRecord VornDevice::firmware() const { return transfer_ ? transfer_->record() : FirmwareReceiver(0).record(); }

void VornDevice::corrupt_next_frame() {
  // A running transfer takes the request directly; otherwise it waits for the next "fw".
  if (transfer_running_) {
    transfer_->corrupt_next_frame();
  } else {
    corrupt_next_frame_ = true;
  }
}

}  // namespace bk::vornsim
