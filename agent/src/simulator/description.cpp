#include "simulator/description.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"
#include "common/message.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::description";

// JSON has no form for NaN or infinity, so such a value becomes null here, before it enters the
// document.
json f32_json(float value) {
  return std::isfinite(value) ? json(json_f32(value)) : json(nullptr);
}

// An absent value becomes null, so its key stays in the description and clients see the same set
// of keys.
template <class T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Reads three bytes, lowest first: 01 02 03 gives 0x030201, or 197121. A read that would run past
// the end gives 0, which looks the same as a counter at zero.
std::uint32_t u24_at(std::span<const std::uint8_t> d, std::size_t i) {
  if (i + 3 > d.size()) return 0;
  return d[i] | (d[i + 1] << 8) | (static_cast<std::uint32_t>(d[i + 2]) << 16);
}

// Usage counters kept with an imager's data; a record too short to hold them counts 0.
std::pair<std::uint32_t, std::uint32_t> imager_usage(std::span<const std::uint8_t> data) {
  // The counters end at byte 10, yet a record of 11 bytes is still treated as too short.
  if (data.size() < 12) return {0, 0};
  // The order matters: usage_of unpacks the pair as y servo first, laser second.
  return {u24_at(data, 5), u24_at(data, 8)};
}

json servo_point_json(const ServoPoint& point) {
  return {{"angle", f32_json(point.angle)}, {"servo", point.servo}};
}

// The point's a is the angle, and b and c are the x and y of the offset.
json camera_point_json(const CameraPoint& point) {
  return {{"angle", f32_json(point.a)},
          {"cam", {{"x", point.x}, {"y", point.y}}},
          {"offset", xy_json(point.b, point.c)}};
}

}  // namespace

json SimulatorUsage::to_json() const {
  return {{"target_count", target_count},   {"head1_x_servo", head1_x_servo},
          {"head1_y_servo", head1_y_servo}, {"head1_laser", head1_laser},
          {"head2_x_servo", head2_x_servo}, {"head2_y_servo", head2_y_servo},
          {"head2_laser", head2_laser}};
}

std::optional<SimulatorUsage> usage_of(std::span<const std::uint8_t> eeprom_image,
                                       std::span<const std::uint8_t> imager1_data,
                                       std::span<const std::uint8_t> imager2_data) {
  // Passing this check also guarantees the 18 bytes logged next and the three counters, which end
  // at byte 17.
  if (eeprom_image.size() <= 32) return std::nullopt;
  log::debug(kModule, "SimulatorUsage EEPROM: {}", hex_bytes(eeprom_image.data(), 18));
  SimulatorUsage usage;
  usage.head1_x_servo = u24_at(eeprom_image, 9);
  usage.head2_x_servo = u24_at(eeprom_image, 12);
  usage.target_count = u24_at(eeprom_image, 15);
  // Only the x servo and target counters live in the EEPROM; the y servo and laser counters come
  // from each imager's own data, so they can be 0 while the others are not.
  std::tie(usage.head1_y_servo, usage.head1_laser) = imager_usage(imager1_data);
  std::tie(usage.head2_y_servo, usage.head2_laser) = imager_usage(imager2_data);
  return usage;
}

json servo_points_json(const std::vector<ServoPoint>& points, std::size_t first,
                       std::size_t count) {
  // An empty list is normal and gives null without a warning, even for a count of 0. A filled list
  // with a count of 0 gives an empty array instead.
  if (points.empty()) return nullptr;
  // The whole slice must fit, as no partial list is returned: with 10 points, first 6 and count 5
  // need 11, so the result is null.
  if (points.size() < first + count) {
    log::warn(kModule, "Too few servo points: end_offset={}, servo_points.len()={}",
              first + count, points.size());
    return nullptr;
  }
  json out = json::array();
  for (std::size_t i = first; i < first + count; ++i) out.push_back(servo_point_json(points[i]));
  return out;
}

json xyz_json(float x, float y, float z) {
  return {{"x", f32_json(x)}, {"y", f32_json(y)}, {"z", f32_json(z)}};
}

json xy_json(float x, float y) { return {{"x", f32_json(x)}, {"y", f32_json(y)}}; }

json imager_json(std::size_t index, const SimulatorImagerCalibration& imager,
                 const SimulatorHeadCalibration& head, const Bytes (&imager_info)[2]) {
  // Imager 1's record first; imager 2's when that is missing or for the second imager.
  std::uint8_t firmware = 0;
  // The version is byte 5, hence the minimum of 6 bytes. The second imager never falls back to the
  // first record, and the version stays 0 when no usable record is found.
  if (index == 0 && imager_info[0].size() >= 6) {
    firmware = imager_info[0][5];
  } else if (imager_info[1].size() >= 6) {
    firmware = imager_info[1][5];
  }

  // Starting from an array makes an imager without camera points report [], unlike servo points,
  // where an empty list is null.
  json points = json::array();
  for (const auto& point : imager.camera_points) points.push_back(camera_point_json(point));

  const auto& lo = imager.laser_offset;
  const auto& co = imager.camera_offset;
  const auto& ax = imager.camera_axis;
  const auto& rt = imager.camera_right;
  return {
      {"firmware", firmware},
      {"valid", imager.is_valid()},
      {"laser_offset", xyz_json(lo[0], lo[1], lo[2])},
      {"camera_offset", xyz_json(co[0], co[1], co[2])},
      {"head_offset", xyz_json(head.x, head.y, head.z)},
      {"laser_align", xy_json(imager.laser_align[0], imager.laser_align[1])},
      {"camera_axis", xyz_json(ax[0], ax[1], ax[2])},
      {"camera_right", xyz_json(rt[0], rt[1], rt[2])},
      {"servo_range_x", f32_json(head.servo_range_x)},
      {"servo_range_y", f32_json(imager.servo_range_y)},
      {"servo_type_y", imager.servo_type_y},
      {"servo_offset_y", imager.servo_offset_y},
      {"gain", imager.gain},
      {"exposure", imager.exposure},
      {"gain_flags", imager.gain_flags},
      {"colour_gain_red", imager.colour_gain_red},
      {"colour_gain_green", imager.colour_gain_green},
      {"colour_gain_blue", imager.colour_gain_blue},
      {"camera_points", std::move(points)},
  };
}

json head_description(const HeadIdentity& id, const HeadLinkStatus& link,
                      const HeadCalibrationData& data) {
  json out = {
      {"response", "simulator"},
      {"serial", id.serial},
      {"unit_type", id.unit_type},
      {"mcu", id.mcu},
      {"firmware", optional_json(id.firmware)},
      {"bootloader", optional_json(id.bootloader)},
      {"connection_type", optional_json(link.connection_type)},
      {"usb_vid", optional_json(id.usb_vid)},
      {"usb_pid", optional_json(id.usb_pid)},
      {"alt_connection_types", optional_json(link.alt_connection_types)},
      {"headtypes", id.head_type},
      {"state", link.state},
  };

  // Presence decides, not validity: a record that fails its checks still takes the longer path
  // below and is reported with "valid" false.
  if (!data.calibration) {
    out["acoustic_release"] = data.acoustic_release;
    // True as soon as a Tolva serial is known; the calibration may still be null in the next
    // member.
    out["tolva"] = data.tolva_serial.has_value();
    out["tolva_cal"] = data.tolva ? data.tolva->to_json() : json(nullptr);
    out["tolva_serial"] = optional_json(data.tolva_serial);
    out["eeprom_serial"] = optional_json(data.eeprom_serial);
    return out;
  }

  const auto& cal = *data.calibration;
  // Head types up to 15 have one head, 16 and above have two. This sets the length of servox and
  // servoy only; the imagers array follows the calibration.
  const std::size_t heads = id.head_type < 16 ? 1 : 2;
  json servox = json::array();
  json servoy = json::array();
  for (std::size_t h = 0; h < heads; ++h) {
    // Both heads share one x list, the second head's points following the first's. With counts of
    // 6 and 5, head 1 takes points 0-5 and head 2 takes 6-10.
    const std::size_t first = h == 0 ? 0 : cal.num_servo_points[0];
    servox.push_back(servo_points_json(cal.servo_points, first, cal.num_servo_points[h]));
    // A head the head type announces but no imager file describes has no y points.
    servoy.push_back(h < cal.imagers.size()
                         ? servo_points_json(cal.imagers[h].servo_points, 0,
                                             cal.imagers[h].num_servo_points)
                         : json(nullptr));
  }

  // Offsets that were not read are reported as the default-constructed ones, so clients cannot
  // tell the two cases apart.
  const auto offsets = data.servo_offsets.value_or(SimulatorServoOffsets{});
  json imagers = json::array();
  // The cap of two matches the two information records. cal.heads is indexed alongside, so it must
  // have an entry for each imager handled here.
  for (std::size_t i = 0; i < std::min<std::size_t>(2, cal.imagers.size()); ++i) {
    imagers.push_back(imager_json(i, cal.imagers[i], cal.heads[i], data.imager_info));
  }
  const auto usage = usage_of(data.eeprom_image, data.imager_data[0], data.imager_data[1]);

  out["valid"] = cal.valid();
  out["hardware"] = optional_json(data.status_flags);
  // Taken from the calibration record here, whereas the early return above uses the status byte
  // kept in data.
  out["acoustic_release"] = cal.acoustic_release;
  out["servo_type_x"] = cal.servo_type_x;
  out["servo_offset_x"] = json::array({cal.servo_offset_x[0], cal.servo_offset_x[1]});
  out["servox"] = std::move(servox);
  out["servoy"] = std::move(servoy);
  // One pair per head, x before y; both pairs are present even for a head type with one head.
  out["servo_offsets"] = json::array({json::array({offsets.head1_x, offsets.head1_y}),
                                      json::array({offsets.head2_x, offsets.head2_y})});
  out["imagers"] = std::move(imagers);
  out["usage"] = usage ? usage->to_json() : json(nullptr);
  out["flash_index"] = optional_json(data.flash_index);
  return out;
}

json imager_data_as_json(std::span<const std::uint8_t> d, std::uint8_t imager,
                         std::uint32_t frame, const Bytes& imager1_info) {
  // Copying into five zeroed bytes lets the decoding below index freely whatever the length of d;
  // bytes after the fifth are ignored.
  std::uint8_t b[5] = {};
  std::copy_n(d.begin(), std::min<std::size_t>(d.size(), 5), b);
  // Imager 1's record picks the encoding for both imagers. A missing or one-byte record selects
  // the second form below.
  const bool type2 = imager1_info.size() >= 2 && imager1_info[1] == 2;

  int minx, maxx, miny, maxy;
  if (type2) {
    // Coordinates in units of two pixels, with the 512 bit of each in d0 bits 0-3.
    minx = 512 * (b[0] & 1) + 2 * b[2];
    // With bit 1 of d0 set and b[3] at 100 this gives 512 + 200 = 712. Values are always even and
    // reach 1022 at most.
    maxx = 512 * ((b[0] >> 1) & 1) + 2 * b[3];
    miny = 512 * ((b[0] >> 2) & 1) + 2 * b[4];
    maxy = 512 * ((b[0] >> 3) & 1) + 2 * b[1];
  } else {
    // Bit 4 of d0 is the shot-present flag, so the high bits skip it.
    minx = 256 * (b[0] & 3) + b[2];
    // x has two high bits and reaches 1023, y has one and stops at 511. Bytes 6D 5A 14 1E 28 give
    // minx 256 + 20 = 276, maxx 768 + 30 = 798, miny 256 + 40 = 296 and maxy 256 + 90 = 346.
    maxx = 256 * ((b[0] >> 2) & 3) + b[3];
    miny = 256 * ((b[0] >> 5) & 1) + b[4];
    maxy = 256 * ((b[0] >> 6) & 1) + b[1];
  }
  return {{"head", imager}, {"frame", frame}, {"minx", minx},
          {"miny", miny},   {"maxx", maxx},   {"maxy", maxy}};
}

}  // namespace bk
