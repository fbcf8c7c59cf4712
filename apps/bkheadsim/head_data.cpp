/*
 * Builds the byte images an emulated head starts with. A Writer appends fields to a growing
 * buffer, so the order of the calls is the layout and to() jumps ahead to fixed offsets. The two
 * calibration file builders fill in their length last, and the flash builders then place those
 * files in erased memory beside a length record that HeadModel reads to tell whether there is a
 * file. Checksums are chosen so that the bytes they cover sum to 0xAA modulo 256.
 */
#include "head_data.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace bk::headsim {

namespace {

// Appends little-endian fields, as every record in a head's memories is written.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void u8(std::uint8_t value) { out_.push_back(value); }
  void u16(std::uint16_t value) {
    u8(static_cast<std::uint8_t>(value));
    u8(static_cast<std::uint8_t>(value >> 8));
  }
  // The cast keeps the two's complement bits, so -80 goes out as B0 FF.
  void i16(std::int16_t value) { u16(static_cast<std::uint16_t>(value)); }
  // The top byte of value is dropped: 123456 (0x01E240) becomes 40 E2 01.
  void u24(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value));
    u8(static_cast<std::uint8_t>(value >> 16));
  }
  void f32(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    u16(static_cast<std::uint16_t>(bits));
    u16(static_cast<std::uint16_t>(bits >> 16));
  }
  template <std::size_t N>
  void f32s(const std::array<float, N>& values) {
    for (const float value : values) f32(value);
  }
  // Takes exactly four bytes without looking for a terminator, so the closing \0 of a signature is
  // written too.
  void text(const char* signature) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(signature[i]));
  }
  void zeros(std::size_t count) { out_.insert(out_.end(), count, 0); }
  // Pads with zeros up to offset.
  void to(std::size_t offset) { zeros(offset - out_.size()); }
  void servo_point(const ServoPointValue& point) {
    f32(point.angle);
    u16(point.servo);
  }

 private:
  Bytes& out_;
};

// The length field at bytes 4-5 counts the whole file.
void set_length(Bytes& file) {
  file[4] = static_cast<std::uint8_t>(file.size());
  file[5] = static_cast<std::uint8_t>(file.size() >> 8);
}

}  // namespace

// The sum wraps at 256, which lets a checksum byte be found by plain subtraction.
std::uint8_t byte_sum(const std::uint8_t* data, std::size_t size) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
  return sum;
}

std::uint8_t imager_type(int imager, std::uint8_t head_type) {
  return imager == 1 ? head_type & 0x0F : head_type >> 4;
}

// The fields take 18 bytes, so size must be larger: to() cannot go backwards, and the last byte is
// given up to the checksum.
Bytes initial_eeprom(std::size_t size) {
  Bytes image;
  Writer out(image);
  for (const auto offset : factory::kServoOffsets) out.u16(offset);
  // Byte 8 stays zero so that the first counter starts at byte 9.
  out.zeros(1);
  out.u24(factory::kHead1XServoUsage);
  out.u24(factory::kHead2XServoUsage);
  out.u24(factory::kTargetsPresented);
  out.to(size);
  image.back() = static_cast<std::uint8_t>(0xAA - byte_sum(image.data(), image.size() - 1));
  return image;
}

Bytes main_calibration_file(std::uint8_t head_type) {
  // From 16 on the high nibble, which is imager 2's type, is not zero.
  const std::size_t heads = head_type >= 16 ? 2 : 1;
  Bytes file;
  Writer out(file);
  out.text("BKC\0");
  out.u16(0);  // length, set below
  out.u8(factory::kAcousticRelease);
  out.u8(factory::kServoTypeX);
  for (const auto offset : factory::kServoOffsetX) out.i16(offset);
  out.to(22);
  for (std::size_t head = 0; head < 2; ++head) {
    // A one-head box still has both counts, the second being 0, so the later offsets don't move.
    out.u16(head < heads ? static_cast<std::uint16_t>(factory::kServoPointsX[head].size()) : 0);
  }
  for (std::size_t head = 0; head < 2; ++head) {
    const std::size_t slot = 26 + 24 * head;
    out.to(slot);
    if (head < heads) out.f32s(factory::kHeadCalibration[head]);
  }
  // The points start at 74 for one head or two. At 6 bytes each, two heads with two points give 74
  // + 24 = 98 bytes, one head 86.
  out.to(74);
  for (std::size_t head = 0; head < heads; ++head) {
    for (const auto& point : factory::kServoPointsX[head]) out.servo_point(point);
  }
  set_length(file);
  return file;
}

Bytes imager_calibration_file(int imager) {
  const std::size_t i = imager == 1 ? 0 : 1;
  Bytes file;
  Writer out(file);
  out.text("BKI\0");
  out.u16(0);  // length, set below
  out.f32s(i == 0 ? factory::kLaserOffset1 : factory::kLaserOffset2);
  out.f32s(i == 0 ? factory::kCameraOffset1 : factory::kCameraOffset2);
  out.f32s(factory::kLaserAlign);
  out.f32s(factory::kCameraAxis);
  out.f32s(factory::kCameraRight);
  out.f32(factory::kServoRangeY);
  out.i16(factory::kGain);
  out.i16(factory::kExposure);
  out.u8(factory::kGainFlags);
  out.u8(factory::kColourGain[0]);
  out.u8(factory::kColourGain[1]);
  // A zero byte separates green at 72 from blue at 74.
  out.u8(0);
  out.u8(factory::kColourGain[2]);
  // The fields so far end at byte 74, so this leaves bytes 75-82 zero.
  out.to(83);
  out.u8(factory::kServoTypeY);
  out.i16(factory::kServoOffsetY[i]);
  out.u16(0);
  out.u16(static_cast<std::uint16_t>(factory::kServoPointsY.size()));  // reported in the description
  // The tables, each behind a 16-bit count.
  out.u16(static_cast<std::uint16_t>(factory::kCameraPoints.size()));
  // Each camera point takes 16 bytes; the eight fill bytes 92-219.
  for (const auto& point : factory::kCameraPoints) {
    out.f32(point.a);
    out.i16(point.x);
    out.i16(point.y);
    out.f32(point.b);
    out.f32(point.c);
  }
  out.u16(static_cast<std::uint16_t>(factory::kServoPointsY.size()));
  for (const auto& point : factory::kServoPointsY) out.servo_point(point);
  set_length(file);
  return file;
}

// The layout the agent writes too: the file zero-padded to whole pages at the data
// address, and at the index address [length, checksum] such that these three bytes and
// the file sum to 0xAA.
Bytes initial_flash(std::uint8_t head_type, bool calibrated) {
  Bytes flash(factory::kFlashSize, 0xFF);
  // Left erased, the index record reads as length 0xFFFF, which HeadModel reports as no file.
  if (!calibrated) return flash;
  Bytes file = main_calibration_file(head_type);
  const auto length = static_cast<std::uint16_t>(file.size());
  const auto low = static_cast<std::uint8_t>(length);
  const auto high = static_cast<std::uint8_t>(length >> 8);
  const auto checksum = static_cast<std::uint8_t>(0xAA - byte_sum(file.data(), file.size()));
  flash[factory::kFlashIndexAddress] = low;
  flash[factory::kFlashIndexAddress + 1] = high;
  // The length bytes count towards the sum as well, so they are taken off here.
  flash[factory::kFlashIndexAddress + 2] = static_cast<std::uint8_t>(checksum - low - high);
  // Rounds up to whole pages, 98 bytes to 128. The added zeros leave the checksum valid, and
  // length was taken before them.
  file.resize((file.size() + factory::kFlashPageSize - 1) / factory::kFlashPageSize * factory::kFlashPageSize, 0);
  std::copy(file.begin(), file.end(), flash.begin() + factory::kFlashDataAddress);
  return flash;
}

Bytes initial_imager_flash(int imager, std::uint8_t head_type, bool calibrated) {
  Bytes flash(factory::kImagerFlashSize, 0xFF);
  if (!calibrated) return flash;
  const Bytes file = imager_calibration_file(imager);
  Bytes header(16, 0);
  header[0] = static_cast<std::uint8_t>(file.size());
  header[1] = static_cast<std::uint8_t>(file.size() >> 8);
  header[2] = imager_type(imager, head_type);
  std::copy(header.begin(), header.end(), flash.begin() + factory::kImagerFileAddress);
  std::copy(file.begin(), file.end(), flash.begin() + factory::kImagerFileAddress + 16);
  return flash;
}

Bytes initial_imager_eeprom(int imager) {
  Bytes eeprom(16, 0);
  // The table runs x, y for each head, so the y offsets are at 1 and 3.
  const std::uint16_t offset_y = factory::kServoOffsets[imager == 1 ? 1 : 3];
  eeprom[11] = static_cast<std::uint8_t>(offset_y);
  eeprom[12] = static_cast<std::uint8_t>(offset_y >> 8);
  // For 7200 (20 1C) the other bytes sum to 0x3C, so this byte is 0x6E.
  eeprom[15] = static_cast<std::uint8_t>(0xAA - byte_sum(eeprom.data(), 15));
  return eeprom;
}

}  // namespace bk::headsim
