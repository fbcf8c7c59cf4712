/*
 * Builds one JSON object from settings lines by walking a table that pairs each output member with
 * a key to look up, a type and a default. The text found is converted by its type, and a JSON null
 * from that conversion means "not usable", which selects the default. The table's members are
 * therefore present in the result whatever the lines hold. Layout lines take a separate path
 * because their key may repeat: the values are cut to file names and gathered in an array.
 */
#include "document/migration_settings.h"

#include <string>
#include <string_view>

#include "common/message.h"

namespace bk::migration {
namespace {

using nlohmann::json;

// Picks both the parser and the accepted range: 300 is refused for U8 but fits U32.
enum class Type { F32, U8, I8, U32, I32, Text };

// fallback goes to the output without passing through typed, so a new row must give it a JSON
// value that already suits its type.
struct Setting {
  const char* member;
  const char* key;
  Type type;
  json fallback;
};

// A null result tells read_settings to use the default. For numbers it arises when the text is
// empty, malformed or out of range: WindUnits=300 does not fit a U8, so the member becomes 2, its
// default.
json typed(Type type, std::string_view text) {
  switch (type) {
    case Type::F32:
      if (const auto v = parse_f32(text)) return json_f32(*v);
      break;
    case Type::U8:
      if (const auto v = parse_u8(text)) return *v;
      break;
    case Type::I8:
      if (const auto v = parse_i8(text)) return *v;
      break;
    case Type::U32:
      if (const auto v = parse_u32(text)) return *v;
      break;
    case Type::I32:
      if (const auto v = parse_i32(text)) return *v;
      break;
    // Text cannot fail to convert, so a key with nothing after its "=" gives an empty string
    // instead of the default.
    case Type::Text:
      return std::string(text);
  }
  return nullptr;
}

// Built once, on the first call, and shared by reference afterwards. Keys need not be unique:
// TrapDelay=0.5 sets both trap_delay and inter_shot_delay to 0.5, while a missing TrapDelay leaves
// them at 0.2 and 0.
const std::vector<Setting>& settings_table() {
  static const std::vector<Setting> table = {
      {"shooter_to_wall", "ShooterToWall", Type::F32, json_f32(2.0f)},
      {"shooter_height", "ShooterHeight", Type::F32, json_f32(1.5f)},
      {"simulator_to_wall", "SimulatorToWall", Type::F32, json_f32(1.2f)},
      {"simulator_height", "SimulatorHeight", Type::F32, json_f32(0.7f)},
      {"simulator_to_right", "SimulatorToRight", Type::F32, json_f32(0.0f)},
      {"simulator_centre_pos", "SimulatorCentrePos", Type::F32, json_f32(0.0f)},
      {"simulator_centre_height", "SimulatorCentreHeight", Type::F32, json_f32(0.7f)},
      {"simulator_inverted", "SimInverted", Type::U8, 0},
      {"room_ceiling_height", "CeilingHeight", Type::F32, json_f32(2.4f)},
      {"room_side_wall_left", "SideWallLeft", Type::F32, json_f32(2.5f)},
      {"room_side_wall_right", "SideWallRight", Type::F32, json_f32(2.5f)},
      {"room_slope_height", "SlopeHeight", Type::F32, json_f32(0.0f)},
      {"room_slope_length", "SlopeLength", Type::F32, json_f32(0.0f)},
      {"wind_direction_min", "WindDirectionMin", Type::F32, json_f32(270.0f)},
      {"wind_direction_max", "WindDirectionMax", Type::F32, json_f32(270.0f)},
      {"wind_speed_min", "WindSpeedMin", Type::F32, json_f32(0.0f)},
      {"wind_speed_max", "WindSpeedMax", Type::F32, json_f32(0.0f)},
      {"wind_units", "WindUnits", Type::U8, 2},
      {"clay_speed", "ClaySpeed", Type::F32, json_f32(1.0f)},
      {"trap_delay", "TrapDelay", Type::F32, json_f32(0.2f)},
      // No key of its own is known: it follows the trap delay.
      {"inter_shot_delay", "TrapDelay", Type::F32, json_f32(0.0f)},
      {"blink_time", "BlinkTime", Type::F32, json_f32(0.0f)},
      {"voice_release_delay", "VoiceReleaseDelay", Type::F32, json_f32(0.0f)},
      {"on_report_delay", "OnReportDelay", Type::F32, json_f32(0.0f)},
      {"fixed_launch_delay", "FixedLaunchDelay", Type::F32, json_f32(0.0f)},
      {"random_launch_delay", "RandomLaunchDelay", Type::F32, json_f32(0.0f)},
      {"auto_release_interval", "AutoReleaseInterval", Type::F32, json_f32(-3.0f)},
      {"auto_release_override", "AutoReleaseOverride", Type::U8, 0},
      {"auto_release_sound", "AutoReleaseSound", Type::U8, 0},
      {"min_shot_interval", "MinConsecutiveShotInterval", Type::U32, 200},
      {"target_distance_sound", "TargetDistanceSound", Type::I32, -40},
      {"laser_starting_position", "LaserStartingPosition", Type::U8, 1},
      {"imperial", "ImperialMeasures", Type::U8, 0},
      {"show_second", "ShowSecond", Type::U8, 0},
      {"poi_format", "POIFormat", Type::U8, 0},
      {"result_font_size", "ResultFontSize", Type::U32, 0},
      {"clay_size_multiplier", "ClaySizeMultiplier", Type::F32, json_f32(1.0f)},
      {"trap_size_multiplier", "TrapSizeMultiplier", Type::F32, json_f32(1.0f)},
      {"prefer_layout_image", "PreferLayoutImage", Type::U8, 1},
      {"projector_trap_option", "ProjectorTrapOption", Type::I8, -1},
      {"arcade_options", "ArcadeOptions", Type::U8, 1},
      {"project_clay_colour", "ProjectClayColour", Type::Text, ""},
      {"project_display_options", "ProjDisplayOptions", Type::U8, 7},
      {"project_results_timeout", "ProjectionResultsTimeout", Type::U8, 3},
      {"speech_level", "SpeechLevel", Type::U8, 1},
      {"shot_sound_file", "ShotSoundFile", Type::Text, ""},
      {"rifle_sound_file", "RifleShotSoundFile", Type::Text, ""},
      {"target_distance", "TargetDistance", Type::F32, json_f32(10.0f)},
      {"target_diameter", "TargetDiameter", Type::F32, json_f32(0.1f)},
      {"target_height", "TargetHeight", Type::F32, json_f32(1.4f)},
      {"shots_per_target", "ShotsPerTarget", Type::U32, 10},
  };
  return table;
}

// A Windows file name: the part after the last backslash.
std::string file_name_of(std::string_view path) {
  // Text without a backslash is returned whole, and a path ending in one gives an empty name.
  const auto slash = path.rfind('\\');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

json read_settings(const Lines& lines) {
  json settings = json::object();
  for (const Setting& setting : settings_table()) {
    json value = nullptr;
    // find stops at the first matching line, so later values of a repeated key are ignored here.
    if (const auto text = find(lines, setting.key)) value = typed(setting.type, *text);
    settings[setting.member] = value.is_null() ? setting.fallback : std::move(value);
  }
  json recent = json::array();
  // File order and duplicates are kept; without such lines the member is still written, as an
  // empty array.
  for (const auto& layout : find_all(lines, "Layout")) recent.push_back(file_name_of(layout));
  settings["recent_layouts"] = std::move(recent);
  return settings;
}

}  // namespace bk::migration
