// What the frames a connected head sends mean: the status and EEPROM answers that start
// bring-up, events, status and errors; the answers of the flash reads go to the
// FlashReader; a client's EEPROM read took its data already (MemoryAccess). Runs with the head's
// operations, one frame at a time in arrival order.
#include <cmath>
#include <numeric>

#include "common/head_replies.h"
#include "platform/log.h"
#include "simulator/motion.h"
#include "simulator/configuration.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::messages";
constexpr auto kTopupGuard = std::chrono::milliseconds(300);
constexpr std::size_t kShotHistory = 5;

std::uint16_t u16(const SimulatorData& f, std::size_t at) {
  return static_cast<std::uint16_t>(f[at] | f[at + 1] << 8);
}

}  // namespace

void SimulatorConfiguration::process_message(const SimulatorData& frame) {
  log::debug(kModule, "SIM {}: msg 0x{:02X} {} bytes", identity.serial, frame[1], frame.size());
  switch (frame[1]) {
    case head_code::kStatusReply: return on_status_data(frame);
    case head_code::kAck: return flash_reader_.on_acknowledgement();
    case head_code::kFlashInfoReply: return flash_reader_.on_flash_file_info(frame);
    case head_code::kFlashPageReply: return flash_reader_.on_flash_page(frame);
    case head_code::kImagerInfoReply: return flash_reader_.on_imager_info(frame);
    case head_code::kEepromReply: return on_eeprom_data(frame);
    case head_code::kEvent: return on_event(frame);
    case head_code::kGunAdapterData: return on_gun_adapter_data(frame);
    case head_code::kAcousticPeakReply: {
      const auto peak = decode_acoustic_peak(frame);
      if (!peak) break;
      log::debug(kModule, " Acoustic release peak value: {}", *peak);
      return broadcast({{"response", "acoustic_info"}, {"peak", *peak}});
    }
    case head_code::kHardwareStatusReply: return on_hardware_status(frame);
    case head_code::kImagerSignatureReply: return;
    case head_code::kImagerFlashReply: return flash_reader_.on_imager_flash_data(frame);
    case head_code::kError: return on_error_response();
    default:
      break;
  }
  log::debug(kModule, "  [message {} not processed]", static_cast<std::int8_t>(frame[1]));
}

void SimulatorConfiguration::on_status_data(const SimulatorData& f) {
  const std::size_t n = f.size();
  const auto status = decode_status_data(f);
  if (!status) {
    log::debug(kModule, "Status data of {} bytes dropped", n);
    return;
  }
  identity.firmware = status->firmware;
  identity.bootloader = status->bootloader;
  if (status->form == StatusData::Form::Identification) {
    if (status->head_type != identity.head_type) {
      identity.head_type = mode != 0 ? (status->head_type & 0x0F) : status->head_type;
    }
    if (status->unit_type) {
      identity.unit_type = *status->unit_type;
    } else {
      const bool serial_link =
          link_ && link_->identification().connection_type == SimulatorConnectionType::Usb;
      identity.unit_type = serial_link ? 'B' : 4;
    }
    data.status_flags = status->status_flags;
  } else {
    identity.unit_type = *status->unit_type;
    data.acoustic_release = status->acoustic_release;
    log::debug(kModule, "Status block checksum {}", byte_sum(status->block));
    if (identity.unit_type == 5) {
      log::debug(kModule, "It's a Brask 5!! {}", hex_bytes(f));
      identity.head_type = 0x33;
      data.calibration = SimulatorCalibration::v5_simulator();
    } else {
      log::debug(kModule, "It's a Tolva!! {}", hex_bytes(f));
      data.tolva = TolvaCalibration::from_status_data(status->block);
      identity.head_type = 0xF0;
    }
  }

  if (is_tolva()) {
    if (n < 64) {
      if (const auto sent = send_command(SimulatorCommands::read_data_command(0x20, 32)); !sent) {
        log::debug(kModule, "Error sending read servos command: {}", sent.error());
      }
    } else {
      state = sim_state::kReady;
      fire_calibrated_simulator_event();
    }
    return;
  }
  if (eeprom_read_.reading) {
    log::warn(kModule, "EEPROM read already in progress");
    return;
  }
  eeprom_read_ = {true, 0};
  data.eeprom_image.clear();
  if (const auto sent = send_command(SimulatorCommand::read_servo_offsets()); !sent) {
    log::debug(kModule, "Error sending read servos command: {}", sent.error());
  }
}

void SimulatorConfiguration::on_eeprom_data(const SimulatorData& f) {
  // A client's read took its replies already: on a Tolva they are not its calibration block.
  if (memory_.take_read_echo()) return;
  const Bytes block(f.begin() + 2, f.end());
  if (is_tolva()) {
    state = sim_state::kReady;
    if (auto updated = TolvaCalibration::from_eeprom(block, data.tolva.value_or(TolvaCalibration{}))) {
      data.tolva = std::move(updated);
    }
    fire_calibrated_simulator_event();
    return;
  }
  if (!eeprom_read_.reading) return;  // nobody asked for it

  const std::uint16_t offset = eeprom_read_.offset;
  if (offset == 0 && block.size() >= 8) {
    data.servo_offsets = SimulatorServoOffsets::from_data(block);
    log::debug(kModule, "Servo offsets: {}", *data.servo_offsets);
  }
  if (offset == 0 && block.size() == 128) {
    data.eeprom_image = block;
    request_eeprom_block(128);
    return;
  }
  data.eeprom_image.insert(data.eeprom_image.end(), block.begin(), block.end());
  if (is_brask5()) {
    const auto sum = std::accumulate(data.eeprom_image.begin(), data.eeprom_image.end(),
                                     std::uint8_t{0}, [](std::uint8_t a, std::uint8_t b) {
                                       return static_cast<std::uint8_t>(a + b);
                                     });
    if (sum != 0xAA) {
      log::warn(kModule, ">>> Checksum is wrong - set default data");
      memory_.set_default_eeprom_data();
    }
  } else if (offset < 384 && offset != 0) {
    request_eeprom_block(static_cast<std::uint16_t>(offset + 128));
    return;
  } else if (offset == 0) {
    // A short first block: the image is all the head has.
  }
  eeprom_read_.reading = false;
  flash_reader_.start();
}

void SimulatorConfiguration::request_eeprom_block(std::uint16_t offset) {
  eeprom_read_.offset = offset;
  if (const auto sent = send_command(SimulatorCommand::read_eeprom(offset)); !sent) {
    log::debug(kModule, "Error sending EEPROM read: {}", sent.error());
  }
}

void SimulatorConfiguration::on_event(const SimulatorData& f) {
  const std::size_t n = f.size();
  if (n != 4 && n != 7 && n != 26 && n != 27) {
    log::debug(kModule, "Unknown event: 0x{:02X}", n > 2 ? f[2] : 0);
    return;
  }
  // The flag bits are independent, so one event can cause several messages: 0x01 and 0x02 are the
  // imagers, 0x0C the buffers, 0x40 acoustic and 0x80 power.
  const std::uint8_t flags = f[2];
  if (n >= 26) on_shot_event(f);
  if (flags & 0x40) broadcast({{"response", "acoustic"}});
  if ((flags & 0x80) && n >= 6) broadcast({{"response", "power"}, {"on", (f[5] & 0x04) != 0}});
}

void SimulatorConfiguration::on_shot_event(const SimulatorData& f) {
  const std::uint8_t flags = f[2];
  const std::uint8_t imager_mask = identity.head_type <= 15 ? 0x01 : 0x03;
  const auto p = [&](std::size_t i) { return f[i + 2]; };
  json imager1 = nullptr;
  json imager2 = nullptr;
  if ((flags & imager_mask & 1) && (p(8) & 0x10)) {
    imager1 = imager_data_as_json(std::span(f).subspan(10, 8), 1, u16(f, 6),
                                  data.imager_info[0]);
  }
  if ((flags & imager_mask & 2) && (p(16) & 0x10)) {
    imager2 = imager_data_as_json(std::span(f).subspan(18, 8), 2, u16(f, 8),
                                  data.imager_info[0]);
  }
  double seconds = NAN;
  if (targets.launch_time) {
    seconds = std::chrono::duration_cast<std::chrono::microseconds>(
                  clock_->now() - *targets.launch_time)
                  .count() /
              1e6;
  }
  for (int i = 0; i < 2; ++i) {
    if ((i == 0 ? imager1 : imager2).is_null()) continue;
    auto& history = shots_.times[i];
    history.push_back(seconds);
    if (history.size() > kShotHistory) history.pop_front();
  }
  if (!imager1.is_null() || !imager2.is_null()) {
    broadcast({{"response", "shot"},
               {"serial", identity.serial},
               {"heads", flags & imager_mask},
               {"frame", p(2)},
               {"imager1", std::move(imager1)},
               {"imager2", std::move(imager2)},
               {"time", std::isfinite(seconds) ? json(seconds) : json(nullptr)},
               {"errors", shots_.error_mask}});
    shots_.error_mask = 0;
  } else {
    log::debug(kModule, "--- Shot ignored; error mask {}", shots_.error_mask);
  }
  on_buffer_empty(flags);
  if (f.size() == 27 && p(24) > 15) {
    log::debug(kModule, "Button state change: {}", p(24));
    broadcast({{"response", "buttons"}, {"state", p(24) >> 4}});
  }
}

void SimulatorConfiguration::on_buffer_empty(std::uint8_t flags) {
  const std::uint8_t empty = flags & 0x0C;
  if (empty == 0) return;
  const auto now = clock_->now();
  auto& t = targets;
  // A flag raised again within 300 ms of the last top-up is dropped before any state changes, so
  // one empty buffer is not answered twice.
  if (t.last_topup && now - *t.last_topup < kTopupGuard) {
    log::warn(kModule, "Buffer empty flags set on shot event within 300ms - ignoring topup");
    return;
  }
  const bool playing1 = t.slots[0].play_state == 1;
  const bool playing2 = t.slots[1].play_state == 1;
  log::debug(kModule, "Buffer empty event!!!! (play_state=[{},{}], topup_synced={})",
             t.slots[0].play_state, t.slots[1].play_state, t.topup_synced);
  t.buffer_empty_flags = empty;
  // 0x04 asks for more by itself. 0x08 alone does so only once the slots are synced and the first
  // has stopped while the second plays.
  if ((empty & 0x04) || (t.topup_synced && !playing1 && playing2)) {
    (void)events_->send(Event::simulator_play_event(identity.serial, 3));
    if (!t.topup_synced && playing1 && playing2) t.topup_synced = true;
    t.last_topup = now;
    return;
  }
  // 0x08 alone while both slots play marks them as synced and starts the guard time, without a
  // play event. Arriving again later while both still play, it ends at the warning below.
  if (!t.topup_synced && playing1 && playing2) {
    t.topup_synced = true;
    t.last_topup = now;
    return;
  }
  log::warn(kModule, "Ignoring topup event!");
}

void SimulatorConfiguration::on_hardware_status(const SimulatorData& f) {
  const auto status = decode_hardware_status(f);
  if (!status) return;
  switch (status->form) {
    case HardwareStatus::Form::Full:
      return broadcast({{"response", "status"}, {"serial", identity.serial},
                        {"battery", status->battery}, {"mic", status->mic},
                        {"level", status->level}, {"threshold", status->threshold},
                        {"events", status->events}});
    case HardwareStatus::Form::Battery:
      return broadcast({{"response", "status"}, {"serial", identity.serial},
                        {"battery", status->battery}});
    case HardwareStatus::Form::Other:
      return;
  }
}

// A payload of 16 bytes is a motion sample, of which from_data uses the first 12. It goes through
// the event queue, while a payload of any other size is broadcast unread.
void SimulatorConfiguration::on_gun_adapter_data(const SimulatorData& f) {
  if (f.size() == 18) {
    log::debug(kModule, " Gun motion data...");
    const auto sample = MotionSample::from_data(std::span(f).subspan(2));
    if (!sample) return;  // cannot happen: the length was checked
    log::debug(kModule, "Send motion sample...");
    if (!events_->send(Event::internal_message(motion_json(identity.serial, *sample),
                                               InternalKind::SimulatorBroadcast))) {
      log::debug(kModule, "Failed to send motion sample to event loop");
    }
    return;
  }
  broadcast({{"response", "quil"}, {"serial", identity.serial}, {"payload", Bytes(f.begin() + 2, f.end())}});
}

void SimulatorConfiguration::on_error_response() {
  log::debug(kModule, "  Simulator error response! (last_command={})", last_command_);
  if (last_command_ == head_code::kTargetData) {
    restore_target_state();
    (void)events_->send(Event::simulator_play_event(identity.serial, 3));
    log::debug(kModule, ">>>>> RETRY!!!!");
  } else if (last_command_ == head_code::kStatus) {
    log::warn(kModule, "Is the simulator in bootloader mode?");
    broadcast({{"response", "bootloader"}});
  }
}

}  // namespace bk
