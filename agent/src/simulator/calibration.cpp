#include "simulator/calibration.h"

#include <algorithm>
#include <bit>

#include "platform/log.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::calibration";

// Field readers: a field past the end of the data reads as 0, so a short file gives a
// record of zeros instead of a read beyond the buffer.
std::uint8_t u8_at(std::span<const std::uint8_t> d, std::size_t i) {
  return i < d.size() ? d[i] : 0;
}
// Low byte first: 0x34, 0x12 gives 0x1234. If only the low byte is present the high one reads as
// 0, so a lone 0x34 gives 0x0034.
std::uint16_t u16_at(std::span<const std::uint8_t> d, std::size_t i) {
  return static_cast<std::uint16_t>(u8_at(d, i) | (u8_at(d, i + 1) << 8));
}
// Reinterprets the 16 bits as two's complement, so 0xFFFE becomes -2.
std::int16_t i16_at(std::span<const std::uint8_t> d, std::size_t i) {
  return static_cast<std::int16_t>(u16_at(d, i));
}
// The low half comes first: bytes 78 56 34 12 give 0x12345678.
std::uint32_t u32_at(std::span<const std::uint8_t> d, std::size_t i) {
  return static_cast<std::uint32_t>(u16_at(d, i)) |
         (static_cast<std::uint32_t>(u16_at(d, i + 2)) << 16);
}
// Takes the four bytes as an IEEE 754 bit pattern, not as a number to convert: 00 00 80 3F gives
// 1.0. NaN and infinity patterns pass through unchanged.
float f32_at(std::span<const std::uint8_t> d, std::size_t i) {
  return std::bit_cast<float>(u32_at(d, i));
}
template <std::size_t N>
std::array<float, N> f32s_at(std::span<const std::uint8_t> d, std::size_t i) {
  std::array<float, N> out{};
  // Elements are packed 4 bytes apart, so three floats from offset 6 are read at 6, 10 and 14, and
  // the next field starts at 18.
  for (std::size_t k = 0; k < N; ++k) out[k] = f32_at(d, i + 4 * k);
  return out;
}

// Up to count fixed-size records from offset on; a record the data does not fully hold
// ends the table.
template <class Record>
std::vector<Record> read_table(std::span<const std::uint8_t> d, std::size_t offset,
                               std::size_t count) {
  std::vector<Record> out;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t at = offset + k * Record::kSize;
    // With 16-byte records, offset 0 and count 3, 40 bytes of data give two records: the third
    // would end at 48. The result can therefore be shorter than the count asked for.
    if (at + Record::kSize > d.size()) break;
    out.push_back(Record::from_data(d.subspan(at, Record::kSize)));
  }
  return out;
}

template <class T>
std::string join(const std::vector<T>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    // Unqualified, so the overload is chosen by the item's type; servo points and imager records
    // both pass through here.
    out += to_string(item);
  }
  return out;
}

// True for an empty span as well, so a caller that needs a given length has to check it
// separately.
bool printable_ascii(std::span<const std::uint8_t> d) {
  return std::ranges::all_of(d, [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

// The signature decides calibrated: it must be four printable ASCII characters. Four 0xFF bytes,
// for example, leave it empty and calibrated false. The numeric fields are decoded either way.
void decode_tolva_fields(TolvaCalibration& t, std::span<const std::uint8_t> block) {
  const auto sig = block.first(std::min<std::size_t>(4, block.size()));
  t.signature = sig.size() == 4 && printable_ascii(sig) ? std::string(sig.begin(), sig.end())
                                                        : std::string();
  t.calibrated = !t.signature.empty();
  t.add_x = i16_at(block, 20);
  t.add_y = i16_at(block, 22);
  t.ppd_h = i16_at(block, 24);
  t.ppd_v = i16_at(block, 26);
}

// Offsets count from the start of the values, which sit at byte 32 of the full block; laser_x is
// therefore block byte 32 and offset_y starts at byte 38.
void decode_tolva_values(TolvaCalibration& t, std::span<const std::uint8_t> values) {
  t.laser_x = i16_at(values, 0);
  t.laser_y = i16_at(values, 2);
  t.offset_x = i16_at(values, 4);
  t.offset_y = i16_at(values, 6);
}

}  // namespace

ServoPoint ServoPoint::from_data(std::span<const std::uint8_t> data) {
  return {f32_at(data, 0), u16_at(data, 4)};
}

// The initialiser is positional, so the order of these reads must follow the order of the struct's
// fields.
CameraPoint CameraPoint::from_data(std::span<const std::uint8_t> data) {
  return {f32_at(data, 0), i16_at(data, 4), i16_at(data, 6), f32_at(data, 8), f32_at(data, 12)};
}

SimulatorServoOffsets SimulatorServoOffsets::from_data(std::span<const std::uint8_t> data) {
  return {i16_at(data, 0), i16_at(data, 2), i16_at(data, 4), i16_at(data, 6)};
}

SimulatorHeadCalibration SimulatorHeadCalibration::from_data(std::span<const std::uint8_t> data) {
  return {f32_at(data, 0), f32_at(data, 4), f32_at(data, 8), f32_at(data, 12)};
}

// Decodes the fixed header and the camera point count that follows it; the point lists stay empty
// until decode_imager_calibration fills them.
SimulatorImagerCalibration SimulatorImagerCalibration::from_data(
    std::span<const std::uint8_t> data) {
  SimulatorImagerCalibration r;
  // This check is what allows the plain data[...] indexing below, which has no bounds test of its
  // own.
  if (data.size() < kHeaderSize) return r;
  r.signature = u32_at(data, 0);
  r.length = u16_at(data, 4);
  r.laser_offset = f32s_at<3>(data, 6);
  r.camera_offset = f32s_at<3>(data, 18);
  r.laser_align = f32s_at<2>(data, 30);
  r.camera_axis = f32s_at<3>(data, 38);
  r.camera_right = f32s_at<3>(data, 50);
  r.servo_range_y = f32_at(data, 62);
  r.gain = i16_at(data, 66);
  r.exposure = i16_at(data, 68);
  r.gain_flags = data[70];
  r.colour_gain_red = data[71];
  r.colour_gain_green = data[72];
  r.reserved_73 = data[73];
  r.colour_gain_blue = data[74];
  r.servo_type_y = data[83];
  r.servo_offset_y = i16_at(data, 84);
  r.reserved_86 = u16_at(data, 86);
  r.num_servo_points = u16_at(data, 88);
  // This count lies just past the header, so a file that ends with the header gives 0 here.
  r.num_camera_points = u16_at(data, kHeaderSize);
  return r;
}

bool SimulatorImagerCalibration::is_valid() const {
  log::debug(kModule, "SimulatorImagerCalibration::is_valid length={}", length);
  return length >= 1 && length <= 1023;
}

// Layout after the header: camera count, camera points, servo count, servo points. The servo table
// can be located only once the camera count is known.
std::optional<SimulatorImagerCalibration> decode_imager_calibration(
    std::span<const std::uint8_t> data) {
  if (data.size() < SimulatorImagerCalibration::kHeaderSize) return std::nullopt;
  auto r = SimulatorImagerCalibration::from_data(data);

  std::size_t at = SimulatorImagerCalibration::kHeaderSize;
  log::debug(kModule, "num_camera_points={}", r.num_camera_points);
  at += 2;
  r.camera_points = read_table<CameraPoint>(data, at, r.num_camera_points);
  // Advances by the declared count, not by the records actually read. If the camera table was cut
  // short, this lands past the end of the data, the servo count reads as 0 and no servo points are
  // made up from leftover bytes.
  at += std::size_t{r.num_camera_points} * CameraPoint::kSize;

  const std::uint16_t servo_count = u16_at(data, at);
  log::debug(kModule, "num_servo_points={}", servo_count);
  at += 2;
  // Sized by the count stored in front of the table; num_servo_points keeps the value from header
  // offset 88.
  r.servo_points = read_table<ServoPoint>(data, at, servo_count);
  return r;
}

SimulatorImagerCalibration SimulatorImagerCalibration::v5_simulator() {
  SimulatorImagerCalibration r;
  r.signature = kSignature;
  r.gain = 11;
  r.exposure = kDefaultExposure;
  r.laser_align = {-1.0f, 1.0f};
  r.camera_points = {
      {-3.09f, -467, -24, 0.22f, -0.01f},  {-2.52f, -459, -324, 0.22f, -0.15f},
      {-1.85f, -96, -324, 0.047f, -0.157f}, {-0.86f, 274, -320, -0.133f, -0.157f},
      {-0.06f, 274, -18, -0.133f, -0.01f},  {0.81f, 273, 288, -0.133f, 0.14f},
      {1.91f, -103, 288, -0.05f, 0.14f},    {2.6f, -471, 281, 0.22f, 0.14f},
  };
  r.servo_points = {{-0.7f, 4880}, {1.7f, 12721}};
  // Derived from the lists, so adding or removing a point above keeps counts and length
  // consistent.
  r.num_camera_points = static_cast<std::uint16_t>(r.camera_points.size());
  r.num_servo_points = static_cast<std::uint16_t>(r.servo_points.size());
  // The size the file would have, which also marks the record valid.
  r.length = static_cast<std::uint16_t>(kHeaderSize + 2 + r.camera_points.size() * CameraPoint::kSize +
                                        2 + r.servo_points.size() * ServoPoint::kSize);
  return r;
}

// A file shorter than the header returns early with a default record. The imager list is not
// filled here; apply_calibration does that.
SimulatorCalibration SimulatorCalibration::from_data(std::span<const std::uint8_t> data) {
  SimulatorCalibration r;
  if (data.size() < kHeaderSize) return r;
  r.format = u32_at(data, 0);
  log::debug(kModule, "SimulatorCalibration format {:x}", r.format);
  r.length = i16_at(data, 4);
  r.acoustic_release = data[6];
  r.servo_type_x = data[7];
  r.servo_offset_x = {i16_at(data, 8), i16_at(data, 10)};
  r.num_servo_points = {u16_at(data, 22), u16_at(data, 24)};
  r.heads = {SimulatorHeadCalibration::from_data(data.subspan(26, SimulatorHeadCalibration::kSize)),
             SimulatorHeadCalibration::from_data(data.subspan(50, SimulatorHeadCalibration::kSize))};
  // The length is signed, so a stored 0xFFFF becomes -1 and fails, as do 0 and 4096. The servo
  // table is read only when this passes.
  r.valid_ = r.length > 0 && r.length < 4096;
  if (r.valid_) {
    // Both heads share one table, the first head's points in front: counts of 2 and 2 read four
    // records, and index 2 is the second head's first point. The sum is taken as size_t so two
    // large 16-bit counts cannot wrap.
    r.servo_points = read_table<ServoPoint>(
        data, kHeaderSize, std::size_t{r.num_servo_points[0]} + r.num_servo_points[1]);
  }
  return r;
}

// Returns the verdict stored when the record was built; changing length afterwards does not alter
// it.
bool SimulatorCalibration::is_valid() const {
  log::debug(kModule, "SimulatorCalibration::is_valid length={}", length);
  return valid_;
}

SimulatorCalibration SimulatorCalibration::v5_simulator() {
  SimulatorCalibration r;
  r.format = kSignature;
  const ServoPoint low{-1.3f, 4330};
  const ServoPoint high{1.65f, 13140};
  r.servo_points = {low, high, low, high};
  r.num_servo_points = {2, 2};
  r.length = static_cast<std::int16_t>(kHeaderSize + r.servo_points.size() * ServoPoint::kSize);
  // Set by hand because these values do not go through from_data, which otherwise decides
  // validity.
  r.valid_ = true;
  r.imagers = {SimulatorImagerCalibration::v5_simulator(),
               SimulatorImagerCalibration::v5_simulator()};
  return r;
}

AppliedCalibration apply_calibration(std::string_view serial,
                                     std::span<const std::uint8_t> flash_file,
                                     std::span<const std::uint8_t> imager1_file,
                                     std::span<const std::uint8_t> imager2_file,
                                     std::uint8_t unit_type, std::uint8_t head_type) {
  log::info(kModule, "Set calibration for simulator {}", serial);
  AppliedCalibration out{SimulatorCalibration::from_data(flash_file), head_type};
  auto& calibration = out.calibration;

  if (auto imager = decode_imager_calibration(imager1_file)) {
    calibration.imagers.push_back(std::move(*imager));
  }
  // Above 15 means some bit of the upper four is set: 0x03 uses only imager 1's file, 0x33 uses
  // both.
  if (head_type > 15) {
    auto imager = decode_imager_calibration(imager2_file);
    // The list is indexed by imager: without imager 1's record, imager 2's would be
    // taken for imager 1's.
    if (imager && calibration.imagers.size() == 1) {
      calibration.imagers.push_back(std::move(*imager));
    } else if (imager) {
      log::warn(kModule, "Imager 2 calibration of {} ignored: imager 1 has none", serial);
    }
  }

  if ((unit_type == 5 || unit_type == 6) && !calibration.is_valid()) {
    log::info(kModule, "Using default V5 calibration...");
    // Replaces the whole record, including imager records just read from the files. The head type
    // is changed along with it so that it agrees with the two default imagers. Other unit types
    // keep their invalid record, so callers still need to check validity.
    calibration = SimulatorCalibration::v5_simulator();
    out.head_type = 0x33;
  }
  log::info(kModule, "CALIBRATION:\n{}", calibration);
  return out;
}

std::optional<TolvaCalibration> TolvaCalibration::from_data(std::span<const std::uint8_t> data) {
  // 28 bytes reach the end of ppd_v, the last field decoded here. The laser and offset values lie
  // further on and are left to the other two decoders.
  if (data.size() < 28) return std::nullopt;
  TolvaCalibration t;
  decode_tolva_fields(t, data);
  std::copy_n(data.begin(), std::min(data.size(), kBlockSize), t.raw.begin());
  return t;
}

std::optional<TolvaCalibration> TolvaCalibration::from_status_data(
    std::span<const std::uint8_t> data) {
  if (data.size() != kBlockSize) return std::nullopt;
  // The dereference below relies on the exact size check: a full block is longer than the minimum
  // from_data asks for.
  auto t = from_data(data);
  decode_tolva_values(*t, data.subspan(32, 8));
  return t;
}

// The data holds the block from byte 32 on, so its first byte lands in raw[32]. The signature and
// the other leading fields come from base, which is copied and left unchanged.
std::optional<TolvaCalibration> TolvaCalibration::from_eeprom(std::span<const std::uint8_t> data,
                                                              const TolvaCalibration& base) {
  if (data.size() < 8) return std::nullopt;
  TolvaCalibration t = base;
  decode_tolva_values(t, data);
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 32), t.raw.begin() + 32);
  return t;
}

// Patches the block, renews its checksum and returns all of it, not just the changed bytes. Input
// running past the end is cut off.
Bytes TolvaCalibration::update(std::size_t offset, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size() && offset + i < kBlockSize; ++i) {
    raw[offset + i] = bytes[i];
  }
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < kBlockSize; ++i) sum = static_cast<std::uint8_t>(sum + raw[i]);
  // Makes all bytes of the block add up to 0 modulo 256: if the others sum to 0xF0, this byte
  // becomes 0x10. It is computed after the patch and overwrites anything the patch put in the last
  // byte.
  raw[kBlockSize - 1] = static_cast<std::uint8_t>(-sum);
  // The kept record describes what the head will hold once the block is written.
  decode_tolva_fields(*this, raw);
  decode_tolva_values(*this, std::span<const std::uint8_t>(raw).subspan(32, 8));
  return Bytes(raw.begin(), raw.end());
}

// The numbers are included even when calibrated is false, so a reader should look at that flag
// first. The raw block is left out.
json TolvaCalibration::to_json() const {
  return {{"signature", signature}, {"calibrated", calibrated}, {"add_x", add_x},
          {"add_y", add_y},         {"ppd_h", ppd_h},           {"ppd_v", ppd_v},
          {"laser_x", laser_x},     {"laser_y", laser_y},       {"offset_x", offset_x},
          {"offset_y", offset_y}};
}

std::string to_string(const ServoPoint& p) {
  return fmt::format("Point {{ angle: {}, servo: {} }}", p.angle, p.servo);
}

std::string to_string(const CameraPoint& p) {
  return fmt::format("Point {{ x: {}, y: {} }}", p.x, p.y);
}

std::string to_string(const SimulatorServoOffsets& o) {
  return fmt::format("SimulatorServoOffsets Head1: {{ x: {}, y: {} }}, Head2: {{ x: {}, y: {} }}",
                     o.head1_x, o.head1_y, o.head2_x, o.head2_y);
}

std::string to_string(const SimulatorHeadCalibration& h) {
  return fmt::format("SimulatorHeadCalibration {{ x: {}, y: {}, z: {} }}, servo-range: {{ x: {} }}",
                     h.x, h.y, h.z, h.servo_range_x);
}

// A short form: the point lists and alignment vectors are not printed, which also keeps the full
// calibration text compact.
std::string to_string(const SimulatorImagerCalibration& c) {
  return fmt::format("ImagerCalibration {{ gain: {}, exposure: {}, servo_type_y: {} }}", c.gain,
                     c.exposure, c.servo_type_y);
}

std::string to_string(const SimulatorCalibration& c) {
  return fmt::format(
      "SimulatorCalibration {{ format: {:x}, length: {}, valid: {}, servo_points: [{}, {}], "
      "head1: {}, head2: {}, points: [{}], imagers: [{}] }}",
      c.format, c.length, c.valid(), c.num_servo_points[0], c.num_servo_points[1],
      to_string(c.heads[0]), to_string(c.heads[1]), join(c.servo_points), join(c.imagers));
}

}  // namespace bk
