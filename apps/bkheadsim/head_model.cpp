#include "head_model.h"

#include <algorithm>
#include <cstring>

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

// The frame's length byte for a reply of size bytes (256 is written as 0).
std::uint8_t length_byte(std::size_t size) { return static_cast<std::uint8_t>(size & 0xFF); }

Bytes short_reply(std::uint8_t reply_code) { return {2, reply_code}; }

void put_u16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_le(const Bytes& bytes, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

bool is_v5(Model model) {
  return model == Model::V5M5 || model == Model::V5M6 || model == Model::V5M6Id;
}

// A fresh head's EEPROM: servo offsets up front, the rest blank, and a last byte that
// brings the byte sum to 0xAA so the agent accepts the image as intact.
Bytes initial_eeprom(Model model) {
  Bytes image(is_v5(model) ? 256 : 512, 0);
  const std::uint16_t servo_offsets[] = {9000, 7200, 9000, 7200};
  for (std::size_t i = 0; i < 4; ++i) put_u16(image, 2 * i, servo_offsets[i]);
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < image.size(); ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
  image.back() = static_cast<std::uint8_t>(0xAA - sum);
  return image;
}

// A read reply carries at most this much so that its length still fits the length byte.
constexpr std::size_t kMaxReplyData = 254;
constexpr std::size_t kShortReadSize = 128;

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

HeadModel::HeadModel(const HeadConfig& config) : config_(config), eeprom_(initial_eeprom(config.model)) {}

void HeadModel::override_reply(std::uint8_t command, std::optional<Bytes> reply) {
  overrides_[command] = std::move(reply);
}

void HeadModel::clear_override(std::uint8_t command) { overrides_.erase(command); }

std::optional<Bytes> HeadModel::answer(const Bytes& frame) {
  if (frame.size() < 2) return std::nullopt;  // no command code to answer
  const std::uint8_t command = frame[1];
  if (const auto found = overrides_.find(command); found != overrides_.end()) return found->second;

  switch (config_.model) {
    case Model::Silent:
      return std::nullopt;
    case Model::Bootloader:
      if (command == code::kBootloaderStatus) {
        return Bytes{8, code::kBootloaderStatusReply, config_.bootloader_version, 0, 0, 0, 0, config_.arch};
      }
      return short_reply(code::kError);
    default:
      return application_answer(frame);
  }
}

std::optional<Bytes> HeadModel::application_answer(const Bytes& frame) {
  switch (frame[1]) {
    case code::kStatus:
      return identification();
    case code::kBootloaderStatus:
      return short_reply(code::kError);  // not in the bootloader
    case code::kHardwareStatus:
      return Bytes{7, code::kHardwareStatusReply, 80, 1, 2, 3, 4};
    case code::kWifi:
      return wifi_answer(frame);
    case code::kEepromRead:
      return eeprom_read(frame);
    case code::kEepromWrite:
      return eeprom_write(frame);
    default:
      return short_reply(code::kAck);
  }
}

Bytes HeadModel::identification() const {
  const auto firmware = static_cast<std::uint8_t>(config_.firmware);
  switch (config_.model) {
    case Model::V4: {
      Bytes reply(13, 0);
      reply[10] = firmware;
      reply[11] = config_.bootloader_version;
      reply[12] = config_.head_type;
      reply[0] = length_byte(reply.size());
      reply[1] = code::kStatusReply;
      return reply;
    }
    case Model::Tolva: {
      Bytes reply(70, 0);
      reply[0] = length_byte(reply.size());
      reply[1] = code::kStatusReply;
      put_u16(reply, 2, config_.firmware);
      reply[4] = config_.bootloader_version;
      reply[5] = 0x54;  // unit type: tolva
      std::memcpy(&reply[6], "BKTL", 4);
      std::uint8_t sum = 0;
      for (std::size_t i = 6; i < 69; ++i) sum = static_cast<std::uint8_t>(sum + reply[i]);
      reply[69] = static_cast<std::uint8_t>(-sum);
      return reply;
    }
    default: {
      // v5: the v4 layout plus a model byte; the identifying variant adds its id.
      const bool with_id = config_.model == Model::V5M6Id;
      Bytes reply(with_id ? 122 : 14, 0);
      reply[0] = length_byte(reply.size());
      reply[1] = code::kStatusReply;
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
  if (frame.size() == 2) {
    if (!config_.wifi_address) return {3, code::kWifiReply, 0};
    const auto& a = *config_.wifi_address;
    return {7, code::kWifiReply, 1, a[0], a[1], a[2], a[3]};
  }
  switch (frame[2]) {
    case 1:  // scan
      return {4, code::kWifiReply, 1, 2};
    case 2: {  // name of a network found
      if (frame.size() < 4) return short_reply(code::kError);
      const std::uint8_t index = frame[3];
      const std::string name = "Net" + std::to_string(index);
      Bytes reply(4 + name.size());
      reply[0] = length_byte(reply.size());
      reply[1] = code::kWifiReply;
      reply[2] = 2;
      reply[3] = index;
      std::copy(name.begin(), name.end(), reply.begin() + 4);
      return reply;
    }
    case 3:  // connect
      return {3, code::kWifiReply, 3};
    default:
      return short_reply(code::kAck);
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
    return short_reply(code::kError);
  }
  const std::size_t count = address < eeprom_.size() ? std::min(wanted, eeprom_.size() - address) : 0;
  Bytes reply{length_byte(count + 2), code::kEepromRead};
  const auto from = eeprom_.begin() + static_cast<std::ptrdiff_t>(std::min(address, eeprom_.size()));
  reply.insert(reply.end(), from, from + static_cast<std::ptrdiff_t>(count));
  return reply;
}

// [len 89 lo hi data...]: what lies past the image is dropped. The checksum byte is
// the writer's business, as on the hardware.
Bytes HeadModel::eeprom_write(const Bytes& frame) {
  if (frame.size() < 4) return short_reply(code::kError);
  const std::size_t address = get_le(frame, 2, 2);
  for (std::size_t i = 4; i < frame.size() && address + i - 4 < eeprom_.size(); ++i) {
    eeprom_[address + i - 4] = frame[i];
  }
  return short_reply(code::kAck);
}

}  // namespace bk::headsim
