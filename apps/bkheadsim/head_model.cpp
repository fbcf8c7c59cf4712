#include "head_model.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/head_replies.h"
#include "head_data.h"
#include "memory_access.h"
#include "reply_frames.h"

namespace bk::headsim {

namespace {

struct ModelName {
  const char* name;
  Model model;
};
constexpr ModelName kModelNames[] = {
    {"v4", Model::V4},       {"v5m5", Model::V5M5},   {"v5m6", Model::V5M6},
    {"v5m6id", Model::V5M6Id}, {"tolva", Model::Tolva}, {"bootloader", Model::Bootloader},
    {"silent", Model::Silent},
};

struct MemoryName {
  const char* name;
  Memory memory;
};
constexpr MemoryName kMemoryNames[] = {
    {"firmware", Memory::Firmware},
    {"flash", Memory::Flash},
    {"eeprom", Memory::Eeprom},
    {"imager1", Memory::Imager1Flash},
    {"imager2", Memory::Imager2Flash},
    {"imager-eeprom1", Memory::Imager1Eeprom},
    {"imager-eeprom2", Memory::Imager2Eeprom},
};

// The networks an emulated head's scan finds: name, signal level (dBm), channel.
struct SeenNetwork {
  std::string_view name;
  std::int8_t level;
  std::uint8_t channel;
};
constexpr SeenNetwork kSeenNetworks[] = {
    {"Clubhouse", -48, 6},
    {"Range Office 5G", -71, 36},
    {"Guest", -93, 11},
};

// [26 CF 02 index, the name zero-filled to 32 bytes, level, channel].
Bytes seen_network_answer(std::uint8_t index, const SeenNetwork& network) {
  constexpr std::size_t kNameAt = 4;
  constexpr std::size_t kNameSize = 32;
  Bytes reply(kNameAt + kNameSize + 2, 0);
  reply[0] = static_cast<std::uint8_t>(reply.size());
  reply[1] = head_code::kWifiReply;
  reply[2] = wifi_request::kNetworkInfo;
  reply[3] = index;
  std::copy_n(network.name.begin(), std::min(network.name.size(), kNameSize),
              reply.begin() + kNameAt);
  reply[kNameAt + kNameSize] = static_cast<std::uint8_t>(network.level);
  reply[kNameAt + kNameSize + 1] = network.channel;
  return reply;
}

void put_u16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool is_v5(Model model) {
  return model == Model::V5M5 || model == Model::V5M6 || model == Model::V5M6Id;
}

// A read reply carries at most this much so that its length still fits the length byte.
constexpr std::size_t kMaxReplyData = 254;
constexpr std::size_t kShortReadSize = 128;
// What the microphone heard loudest since the threshold was set.
constexpr std::uint8_t kAcousticPeak = 0x40;

// The long identification: unit type and identity up front, then the head's 64-byte
// status block from byte 6, which sums to 0 with its last byte.
Bytes full_status_block(std::uint16_t firmware, std::uint8_t bootloader, std::uint8_t unit_type,
                        const char* identity, std::uint8_t acoustic_release) {
  Bytes reply(70, 0);
  reply[0] = frame_length_byte(reply.size());
  reply[1] = head_code::kStatusReply;
  put_u16(reply, 2, firmware);
  reply[4] = bootloader;
  reply[5] = unit_type;
  std::memcpy(&reply[6], identity, 4);
  reply[34] = acoustic_release;
  reply[69] = static_cast<std::uint8_t>(-byte_sum(&reply[6], 63));
  return reply;
}

}  // namespace

std::optional<Model> parse_model(std::string_view name) {
  for (const auto& entry : kModelNames) {
    if (name == entry.name) return entry.model;
  }
  return std::nullopt;
}

std::vector<std::string> model_names() {
  std::vector<std::string> names;
  for (const auto& entry : kModelNames) names.emplace_back(entry.name);
  return names;
}

std::optional<Memory> parse_memory(std::string_view name) {
  for (const auto& entry : kMemoryNames) {
    if (name == entry.name) return entry.memory;
  }
  return std::nullopt;
}

std::vector<std::string> memory_names() {
  std::vector<std::string> names;
  for (const auto& entry : kMemoryNames) names.emplace_back(entry.name);
  return names;
}

HeadModel::HeadModel(const HeadConfig& config)
    : config_(config),
      in_bootloader_(config.model == Model::Bootloader),
      bootloader_(config.bootloader_version, config.arch),
      eeprom_(initial_eeprom(is_v5(config.model) ? 256 : 512)),
      flash_(initial_flash(config.head_type, config.calibrated)) {
  for (int imager = 1; imager <= 2; ++imager) {
    imager_flash_[imager - 1] = initial_imager_flash(imager, config.head_type, config.calibrated);
    imager_eeprom_[imager - 1] = initial_imager_eeprom(imager);
  }
}

void HeadModel::override_reply(std::uint8_t command, std::optional<Bytes> reply) {
  overrides_[command] = std::move(reply);
}

void HeadModel::clear_override(std::uint8_t command) { overrides_.erase(command); }

std::optional<Bytes> HeadModel::answer(const Bytes& frame) {
  if (frame.size() < 2) return std::nullopt;  // no command code to answer
  const std::uint8_t command = frame[1];
  if (const auto refused = refusals_.find(command); refused != refusals_.end()) {
    if (--refused->second == 0) refusals_.erase(refused);
    return error_reply();
  }
  if (const auto found = overrides_.find(command); found != overrides_.end()) return found->second;
  if (config_.model == Model::Silent) return std::nullopt;

  if (command == head_code::kRestart) return restart(frame);
  if (faults_.mutes(frame)) return std::nullopt;
  if (faults_.refuses(frame)) return error_reply();
  auto reply = in_bootloader_ ? std::optional<Bytes>(bootloader_.answer(frame)) : application_answer(frame);
  if (reply) faults_.damage(frame, *reply);
  return reply;
}

Model HeadModel::application_model() const {
  return config_.model == Model::Bootloader ? Model::V4 : config_.model;
}

// [03 99 flags], taken by the application and the bootloader alike; acknowledged before
// the head restarts into what flags bit 0 chooses.
Bytes HeadModel::restart(const Bytes& frame) {
  if (frame.size() != 3) return error_reply();
  in_bootloader_ = (frame[2] & 0x01) != 0;
  return ack_reply();
}

std::optional<Bytes> HeadModel::application_answer(const Bytes& frame) {
  switch (frame[1]) {
    case head_code::kFlash:
      return flash_answer(frame);
    case head_code::kStatus:
      return identification();
    case head_code::kBootloaderStatus:
      return error_reply();  // not in the bootloader
    case head_code::kHardwareStatus:
      return hardware_status();
    case head_code::kWifi:
      return wifi_answer(frame);
    case head_code::kImagerQuery:
      return imager_info();
    case head_code::kEepromRead:
      return eeprom_read(frame);
    case head_code::kEepromWrite:
      return eeprom_write(frame);
    case head_code::kWriteData:
      // Only the Tolva writes its EEPROM this way; to the others it is a plain setting.
      return application_model() == Model::Tolva ? addressed_write(frame) : ack_reply();
    case head_code::kAcousticThreshold:
      if (frame.size() < 3) return error_reply();
      acoustic_threshold_ = frame[2];
      return Bytes{3, head_code::kAcousticPeakReply, kAcousticPeak};
    case head_code::kImagerFlash:
      return imager_flash_answer(frame);
    case head_code::kImagerEepromRead:
      return imager_eeprom_read(frame);
    case head_code::kImagerEepromWrite:
      return imager_eeprom_write(frame);
    case head_code::kTrajectoryUpload:
      return short_reply(head_code::kTrajectoryReply);
    default:
      // Target data, launch, stop and hit, event masks, lights, special flags...
      return ack_reply();
  }
}

Bytes HeadModel::event(const HeadEvent& event) {
  switch (event.kind) {
    case HeadEvent::Kind::Shot:
      ++shots_;
      return shot_event(event.value, event.frame.value_or(shots_), power_on_);
    case HeadEvent::Kind::Buttons:
      return buttons_event(event.value, power_on_);
    case HeadEvent::Kind::Power:
      power_on_ = event.value != 0;
      return power_event(power_on_);
    case HeadEvent::Kind::Acoustic:
      return acoustic_event();
    case HeadEvent::Kind::Motion:
      return motion_event(event.motion);
    case HeadEvent::Kind::Empty: {
      Bytes frames;
      for (std::uint8_t i = 0; i < event.count; ++i) {
        const Bytes one = buffer_empty_event(event.value, power_on_);
        frames.insert(frames.end(), one.begin(), one.end());
      }
      return frames;
    }
    case HeadEvent::Kind::Status:
      break;
  }
  return hardware_status();
}

// Battery, microphone, level, acoustic threshold and event flags.
Bytes HeadModel::hardware_status() const {
  return encode_hardware_status({HardwareStatus::Form::Full, 80, 1, 2, acoustic_threshold_, 4});
}

Bytes HeadModel::identification() const {
  const auto firmware = static_cast<std::uint8_t>(config_.firmware);
  switch (application_model()) {
    case Model::V4: {
      Bytes reply(13, 0);
      reply[10] = firmware;
      reply[11] = config_.bootloader_version;
      reply[12] = config_.head_type;
      reply[0] = frame_length_byte(reply.size());
      reply[1] = head_code::kStatusReply;
      return reply;
    }
    case Model::Tolva:
      return full_status_block(config_.firmware, config_.bootloader_version, 0x54, "BKTL", 0);
    default: {
      if (config_.status_block) {
        return full_status_block(config_.firmware, config_.bootloader_version, 5, "BKS5",
                                 factory::kAcousticRelease);
      }
      // v5: the v4 layout plus a model byte; the identifying variant adds its id.
      const bool with_id = config_.model == Model::V5M6Id;
      Bytes reply(with_id ? 122 : 14, 0);
      reply[0] = frame_length_byte(reply.size());
      reply[1] = head_code::kStatusReply;
      reply[10] = firmware;
      reply[11] = config_.bootloader_version;
      reply[12] = config_.head_type;
      reply[13] = config_.model == Model::V5M5 ? 5 : 6;
      if (with_id) {
        // The complement lets the agent tell an id from line noise.
        put_u32(reply, 14, config_.device_id);
        put_u32(reply, 18, ~config_.device_id);
      }
      return reply;
    }
  }
}

Bytes HeadModel::wifi_answer(const Bytes& frame) const {
  if (frame.size() == 2) return encode_connection_answer(config_.wifi_address);
  switch (frame[2]) {
    case wifi_request::kScan:  // how many networks it found
      return {3, head_code::kWifiReply, static_cast<std::uint8_t>(std::size(kSeenNetworks))};
    case wifi_request::kNetworkInfo: {  // one network found; past the list only the request is echoed
      if (frame.size() < 4) return error_reply();
      const std::uint8_t index = frame[3];
      if (index >= std::size(kSeenNetworks)) {
        return {4, head_code::kWifiReply, wifi_request::kNetworkInfo, index};
      }
      return seen_network_answer(index, kSeenNetworks[index]);
    }
    case wifi_request::kConnect:
      return {3, head_code::kWifiReply, wifi_request::kConnect};
    default:
      return ack_reply();
  }
}

// [04 88 lo hi] reads 128 bytes; [08 88 a0 a1 a2 a3 n0 n1] reads n. Near the end of the
// image the reply is shorter; past it, empty.
Bytes HeadModel::eeprom_read(const Bytes& frame) const {
  std::size_t address = 0;
  std::size_t wanted = 0;
  if (frame.size() == 4) {
    address = get_le(frame, 2, 2);
    wanted = kShortReadSize;
  } else if (frame.size() >= 8) {
    address = get_le(frame, 2, 4);
    wanted = std::min<std::size_t>(get_le(frame, 6, 2), kMaxReplyData);
  } else {
    return error_reply();
  }
  const std::size_t count = address < eeprom_.size() ? std::min(wanted, eeprom_.size() - address) : 0;
  Bytes reply{frame_length_byte(count + 2), head_code::kEepromReply};
  const auto from = eeprom_.begin() + static_cast<std::ptrdiff_t>(std::min(address, eeprom_.size()));
  reply.insert(reply.end(), from, from + static_cast<std::ptrdiff_t>(count));
  return reply;
}

// [len 89 lo hi data...]: what lies past the image is dropped. The checksum byte is
// the writer's business, as on the hardware.
Bytes HeadModel::eeprom_write(const Bytes& frame) {
  if (frame.size() < 4) return error_reply();
  const std::size_t address = get_le(frame, 2, 2);
  for (std::size_t i = 4; i < frame.size() && address + i - 4 < eeprom_.size(); ++i) {
    eeprom_[address + i - 4] = frame[i];
  }
  return ack_reply();
}

// [len 98 lo hi 00 00 data...]: the Tolva's write, the address followed by two bytes
// that are always 0; what lies past the image is dropped.
Bytes HeadModel::addressed_write(const Bytes& frame) {
  constexpr std::size_t kDataStart = 6;
  if (frame.size() < kDataStart) return error_reply();
  write_memory(eeprom_, address_of(frame), frame.begin() + kDataStart, frame.end());
  return ack_reply();
}

// [02 80] the flash file information, [04 80 lo hi] one page, longer frames write.
Bytes HeadModel::flash_answer(const Bytes& frame) {
  if (frame.size() == 2) return flash_file_info();
  if (frame.size() < 4) return error_reply();
  const std::size_t address = get_le(frame, 2, 2);
  if (frame.size() == 4) {
    return reply_with(head_code::kFlashPageReply, read_memory(flash_, address, factory::kFlashPageSize));
  }
  write_memory(flash_, address, frame.begin() + 4, frame.end());
  return ack_reply();
}

// [09 60 index data length page-size]: the length comes from the index record, so a
// file the agent writes is what the next bring-up reads.
Bytes HeadModel::flash_file_info() const {
  std::size_t length = get_le(flash_, factory::kFlashIndexAddress, 2);
  if (length == 0xFFFF) length = 0;  // erased: no file
  length = std::min(length, flash_.size() - factory::kFlashDataAddress);
  Bytes reply(9, 0);
  reply[0] = frame_length_byte(reply.size());
  reply[1] = head_code::kFlashInfoReply;
  put_u16(reply, 2, factory::kFlashIndexAddress);
  put_u16(reply, 4, factory::kFlashDataAddress);
  put_u16(reply, 6, static_cast<std::uint16_t>(length));
  reply[8] = static_cast<std::uint8_t>(factory::kFlashPageSize);
  return reply;
}

bool HeadModel::imager_has_file(int imager) const {
  const Bytes& flash = imager_flash_[imager - 1];
  const std::size_t length = get_le(flash, factory::kImagerFileAddress, 2);
  return length != 0 && factory::kImagerFileAddress + factory::kImagerChunk + length <= flash.size();
}

// [13 77 flags record-1 record-2]; flags bit 0/1: that imager's record is there. A
// record: imager number, type nibble (the head type is imager 1's + 16 x imager 2's),
// 0xC3 when a calibration file is in its flash, the file's flash address, firmware.
Bytes HeadModel::imager_info() const {
  Bytes reply(19, 0);
  reply[0] = frame_length_byte(reply.size());
  reply[1] = head_code::kImagerInfoReply;
  for (int imager = 1; imager <= imager_count(); ++imager) {
    reply[2] |= static_cast<std::uint8_t>(1 << (imager - 1));
    const std::size_t at = 3 + 8 * static_cast<std::size_t>(imager - 1);
    reply[at] = static_cast<std::uint8_t>(imager);
    reply[at + 1] = imager_type(imager, config_.head_type);
    reply[at + 2] = imager_has_file(imager) ? factory::kImagerHasFile : 0;
    put_u16(reply, at + 3, factory::kImagerFileAddress);
    reply[at + 5] = factory::kImagerFirmware;
  }
  return reply;
}

// By frame length: [02 8E] ends programming, [03 8E i] chooses imager i+1 (bit 0x80:
// for reading only), [04 8E lo hi] reads 16 bytes, [06 8E i 00 00 00] reads imager
// i+1's signature, [14 8E lo hi + 16 bytes] writes.
Bytes HeadModel::imager_flash_answer(const Bytes& frame) {
  switch (frame.size()) {
    case 2:
      return ack_reply();
    case 3: {
      const int imager = (frame[2] & 0x7F) + 1;
      if (imager > imager_count()) return error_reply();
      programmed_imager_ = imager;
      return ack_reply();
    }
    case 4:
      return reply_with(head_code::kImagerFlashReply,
                        read_memory(imager_flash_[programmed_imager_ - 1], get_le(frame, 2, 2), factory::kImagerChunk));
    case 6: {
      if (frame[2] >= imager_count()) return error_reply();
      const auto& signature = factory::kImagerSignature;
      return reply_with(head_code::kImagerSignatureReply, Bytes(signature.begin(), signature.end()));
    }
    case 4 + factory::kImagerChunk:
      write_memory(imager_flash_[programmed_imager_ - 1], get_le(frame, 2, 2), frame.begin() + 4, frame.end());
      return ack_reply();
    default:
      return error_reply();
  }
}

// [03 90 n] -> [12 99 + imager n's 16 bytes]
Bytes HeadModel::imager_eeprom_read(const Bytes& frame) const {
  if (frame.size() != 3 || frame[2] < 1 || frame[2] > imager_count()) return error_reply();
  return reply_with(head_code::kImagerEepromReply, imager_eeprom_[frame[2] - 1]);
}

// [len 91 n offset data...]; like the main EEPROM, the checksum is the writer's.
Bytes HeadModel::imager_eeprom_write(const Bytes& frame) {
  if (frame.size() < 4 || frame[2] < 1 || frame[2] > imager_count()) return error_reply();
  write_memory(imager_eeprom_[frame[2] - 1], frame[3], frame.begin() + 4, frame.end());
  return ack_reply();
}

Bytes HeadModel::dump(Memory memory, std::size_t address, std::size_t count) const {
  const auto flash_like = [&](const Bytes& bytes) { return read_memory(bytes, address, count); };
  const auto eeprom_like = [&](const Bytes& bytes) {
    const std::size_t from = std::min(address, bytes.size());
    const std::size_t to = std::min(from + count, bytes.size());
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
  };
  switch (memory) {
    case Memory::Firmware:
      return flash_like(bootloader_.firmware());
    case Memory::Flash:
      return flash_like(flash_);
    case Memory::Eeprom:
      return eeprom_like(eeprom_);
    case Memory::Imager1Flash:
      return flash_like(imager_flash_[0]);
    case Memory::Imager2Flash:
      return flash_like(imager_flash_[1]);
    case Memory::Imager1Eeprom:
      return eeprom_like(imager_eeprom_[0]);
    case Memory::Imager2Eeprom:
      return eeprom_like(imager_eeprom_[1]);
  }
  return {};
}

}  // namespace bk::headsim
