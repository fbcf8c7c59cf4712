// Commands that present targets on a head and drive its lasers, LEDs, display and
// imagers. Failures of the head are logged, not answered: the page sees the head's state.
#include "process/commands/head_control_commands.h"

#include "common/json_helper.h"
#include "platform/log.h"
#include "process/commands/head_adapter.h"
#include "simulator/manager.h"
#include "simulator/oled.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "process::commands::heads";

constexpr std::uint16_t kPrimeStartX = 9200;
constexpr std::uint16_t kPrimeStartY = 9000;

// Turns an optional switch into the byte the head calls take: 0 for false, 1 for true, and 2 when
// the request did not give the key. The 2 keeps "not mentioned" distinct from "off", so a caller
// must not replace it with 0.
std::uint8_t tri_state(const std::optional<bool>& value) {
  return value ? static_cast<std::uint8_t>(*value ? 1 : 0) : 2;
}

// Head numbers counted from 1 become slot indexes; what is not a number becomes 0.
std::vector<std::uint8_t> slot_indexes(const json& list) {
  std::vector<std::uint8_t> slots;
  for (const auto& element : list) {
    const bool number = element.is_number_unsigned() ||
                        (element.is_number_integer() && element.get<std::int64_t>() >= 0);
    slots.push_back(number ? static_cast<std::uint8_t>(element.get<std::uint64_t>() - 1) : 0);
  }
  return slots;
}

// Fills in whatever the element leaves out: coordinates become 0, the head becomes default_head,
// and the laser is on unless "laser" turns it off. Coordinates are narrowed to 16 bits, so a
// negative x wraps to a large one here; callers that care about the sign have to read the JSON
// value again.
SimulatorServoPoint servo_point(const json& element, std::uint32_t default_head) {
  return {static_cast<std::uint16_t>(json_helper::get_i32(element, "x", 0)),
          static_cast<std::uint16_t>(json_helper::get_i32(element, "y", 0)),
          static_cast<std::uint8_t>(json_helper::get_u32(element, "head", default_head)),
          json_helper::get_bool(element, "laser", true)};
}

// A prime list: points without both coordinates repeat the last position, laser off.
void append_prime_points(const json& list, std::uint32_t head_number,
                         std::vector<SimulatorServoPoint>& points) {
  // Start position for a list in which no element carries a coordinate. x and y then hold the last
  // position that was really aimed at.
  std::uint16_t x = kPrimeStartX;
  std::uint16_t y = kPrimeStartY;
  // Looks ahead for the first element with a coordinate, so that blank elements at the front wait
  // where the first real point will be. For [{}, {"x": 9500, "y": 9100}] the blank one becomes
  // (9500, 9100) with the laser off, not (9200, 9000). A lone "x": 9500 seeds (9500, 9000).
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    const bool has_x = element.contains("x") && !element["x"].is_null();
    const bool has_y = element.contains("y") && !element["y"].is_null();
    if (has_x || has_y) {
      x = static_cast<std::uint16_t>(json_helper::get_i32(element, "x", kPrimeStartX));
      y = static_cast<std::uint16_t>(json_helper::get_i32(element, "y", kPrimeStartY));
      break;
    }
  }
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    const auto head = static_cast<std::uint8_t>(json_helper::get_u32(element, "head", head_number));
    const auto px = static_cast<std::uint16_t>(json_helper::get_i32(element, "x", 0));
    const auto py = static_cast<std::uint16_t>(json_helper::get_i32(element, "y", 0));
    // A coordinate of 0 counts as missing, just like an absent key. Only a full point moves x and
    // y on, so several blanks in a row all repeat the same position.
    if (element.contains("x") && element.contains("y") && px != 0 && py != 0) {
      points.push_back({px, py, head, json_helper::get_bool(element, "laser", true)});
      x = px;
      y = py;
    } else {
      // The element still yields a point instead of being skipped, which keeps one point per
      // object in the list and so the timing of those that follow.
      points.push_back({x, y, head, false});
      log::debug(kModule, "FREEZE");
    }
  }
}

}  // namespace

// Sends all points in one call, then sets the lasers separately for heads that were named without
// a usable position. A missing "points" is refused, but an empty array is still passed on, and no
// laser call follows it.
CommandResult HeadControlCommands::simulator_point(CommandContext& context,
    SimulatorConfiguration& head) {
  const json& params = context.params();
  const auto list = json_helper::get_array_opt(params, "points");
  if (!list) return CommandStatus::MissingParameters;
  std::vector<SimulatorServoPoint> points;
  // present and aimed use the head number itself as the bit (head 1 is 1, head 2 is 2), while
  // lasers uses bit number head - 1. For heads 1 and 2 the two layouts agree.
  std::uint8_t present = 0, aimed = 0, lasers = 0;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    const SimulatorServoPoint point = servo_point(element, 1);
    points.push_back(point);
    const auto bit = static_cast<std::uint8_t>(point.head);
    present |= bit;
    // Tests the JSON values, not point.x and point.y: an x of -5 has already wrapped to 65531 in
    // the point and would pass as a position.
    if (json_helper::get_i32(element, "x", 0) > 0 && json_helper::get_i32(element, "y", 0) > 0) aimed |= bit;
    if (point.laser) lasers |= static_cast<std::uint8_t>(1u << ((point.head - 1) & 7));
  }
  if (!head.point(points)) log::debug(kModule, "Error sending simulator point command");
  // The masks differ only if some head had no element with both coordinates above 0. Example: head
  // 1 at (0, 0) with its laser on and head 2 at (9000, 9000) give present 3 and aimed 2, so the
  // call below is laser(1, 2).
  if (present != aimed) {
    const auto laser_of = [&](int n) -> std::uint8_t {
      const auto bit = static_cast<std::uint8_t>(n);
      // 2 goes out for a head the request did not name and for one whose laser already came with
      // an aimed point, so this call carries a real value only for the remaining heads.
      if (!(present & bit) || (aimed & bit)) return 2;
      return (lasers >> (n - 1)) & 1;
    };
    if (!head.laser(laser_of(1), laser_of(2))) log::warn(kModule, "Failed to send simulator laser");
  }
  return CommandStatus::Done;
}

// Accepts either one "points" list or the pair "points1" and "points2", flattens them into one
// vector and hands it over with the frame rate, 55 if none is given. The list an element sits in
// only supplies its default head; a "head" key in the element wins.
CommandResult HeadControlCommands::simulator_prime(CommandContext& context,
    SimulatorConfiguration& head) {
  const json& params = context.params();
  const double frame_rate = json_helper::get_f64_opt(params, "framerate").value_or(55.0);
  const bool move_to_start = json_helper::get_bool(params, "move_to_start", false);
  const std::uint8_t restart = json_helper::get_u8(params, "restart", 0);
  std::vector<SimulatorServoPoint> points;
  // Once the key "points" exists the other two lists are not looked at, even if its value turns
  // out not to be an array. An empty "points" array is passed on as it is, whereas the pair below
  // must yield at least one point.
  if (params.contains("points")) {
    const auto list = json_helper::get_array_opt(params, "points");
    if (!list) return CommandStatus::MissingParameters;
    append_prime_points(*list, 1, points);
  } else {
    // The second list is appended after the first, not interleaved. Each call starts with its own
    // last position, so blanks in "points2" never repeat a position from "points1".
    if (const auto first = json_helper::get_array_opt(params, "points1")) append_prime_points(*first, 1, points);
    if (const auto second = json_helper::get_array_opt(params, "points2")) append_prime_points(*second, 2, points);
    if (points.empty()) return CommandStatus::MissingParameters;
  }
  if (const auto primed = head.prime(points, move_to_start, restart, frame_rate); !primed) {
    log::debug(kModule, "Error sending simulator prime: {}", to_string(primed.error()));
  }
  return CommandStatus::Done;
}

CommandResult HeadControlCommands::simulator_launch(CommandContext& context,
    SimulatorConfiguration& head) {
  const json& params = context.params();
  // "from" stays optional all the way to the head, so an absent value is not confused with 0.
  const auto launched = head.launch(json_helper::get_u8(params, "head", 0),
                                     json_helper::get_bool(params, "switch", false),
                                     json_helper::get_u32_opt(params, "from"));
  if (!launched) log::debug(kModule, "Error sending simulator launch: {}", launched.error());
  return CommandStatus::Done;
}

CommandResult HeadControlCommands::simulator_events(CommandContext& context,
    SimulatorConfiguration& head) {
  const json& params = context.params();
  // The arguments are matched by position alone. The four literal 2s fill the places this command
  // has no parameter for, with the same "not given" value tri_state produces.
  const auto result = head.events(
      tri_state(json_helper::get_bool_opt(params, "shots1")),
      tri_state(json_helper::get_bool_opt(params, "shots2")), 2, 2, 2, 2,
      tri_state(json_helper::get_bool_opt(params, "acoustic")),
      tri_state(json_helper::get_bool_opt(params, "power")),
      tri_state(json_helper::get_bool_opt(params, "buttons")));
  if (!result) log::debug(kModule, "Error requesting simulator events {}", to_string(result.error()));
  return CommandStatus::Done;
}

CommandResult HeadControlCommands::simulator_image(CommandContext& context,
    SimulatorConfiguration& head) {
  const json& params = context.params();
  const auto imager = json_helper::get_u8_opt(params, "head");
  if (!imager) return CommandStatus::MissingParameters;
  const auto gain = json_helper::get_u8_opt(params, "gain");
  const auto exposure = json_helper::get_u8_opt(params, "exposure");
  if (gain || exposure) {
    if (const auto set = head.imagers().set_imager(*imager, gain, exposure); !set) {
      log::debug(kModule, "Set_imager error {}", set.error());
    }
    return CommandStatus::Done;
  }
  if (const auto info = head.imagers().read_imager(*imager, json_helper::get_bool(params, "ext", false)); !info) {
    log::debug(kModule, "Read imager error {}", to_string(info.error()));
  }
  return CommandStatus::Done;
}

CommandResult HeadControlCommands::simulator_stop(CommandContext& context,
    SimulatorConfiguration& head) {
  const json& params = context.params();
  // A request without "heads" is not refused, it stops with the value 3. "heads" is a number here
  // but an array in simulator_blink.
  if (const auto stopped = head.stop(json_helper::get_u8(params, "heads", 3)); !stopped) {
    log::debug(kModule, "Stop error {}", to_string(stopped.error()));
  }
  return CommandStatus::Done;
}

CommandResult HeadControlCommands::simulator_hit(CommandContext& context,
    SimulatorConfiguration& head) {
  const json& params = context.params();
  const auto list = json_helper::get_array_opt(params, "stop");
  if (!list) return CommandStatus::MissingParameters;
  // "stop" lists head numbers from 1, so [2] registers a hit on slot 1.
  if (const auto hit = head.hit(slot_indexes(*list)); !hit) {
    log::warn(kModule, "Error {} registering hit", to_string(hit.error()));
  }
  return CommandStatus::Done;
}

CommandResult HeadControlCommands::simulator_blink(CommandContext& context,
    SimulatorConfiguration& head) {
  const json& params = context.params();
  const auto list = json_helper::get_array_opt(params, "heads");
  if (!list) return CommandStatus::MissingParameters;
  if (const auto blinked = head.blink(slot_indexes(*list), json_helper::get_u32(params, "count", 5));
      !blinked) {
    log::warn(kModule, "Error {} blinking", to_string(blinked.error()));
  }
  return CommandStatus::Done;
}

// Serves two command names. Each block below looks for its own keys and acts independently, so one
// request can switch lasers, LEDs, servos and display together. A failed step is logged and the
// next ones still run; a request with none of the keys does nothing and is Done.
CommandResult HeadControlCommands::simulator_control(CommandContext& context,
    SimulatorConfiguration& head) {
  const json& params = context.params();
  const auto laser1 = json_helper::get_bool_opt(params, "laser1");
  const auto laser2 = json_helper::get_bool_opt(params, "laser2");
  // One laser is enough to send the call; the other then goes out as 2. {"laser1": false} becomes
  // laser(0, 2).
  if ((laser1 || laser2) && !head.laser(tri_state(laser1), tri_state(laser2))) {
    log::warn(kModule, "Failed to send simulator laser");
  }
  if (const auto acoustic = json_helper::get_bool_opt(params, "acoustic")) {
    if (!head.acoustic_release(*acoustic)) log::warn(kModule, "Failed to send simulator enable_acoustic_release");
  }
  // "power": true takes over the LED step: "led", "red" and "green" in the same request are then
  // ignored.
  if (json_helper::get_bool(params, "power", false)) {
    if (!head.control_power_led()) log::warn(kModule, "Failed to send simulator control_power_led");
  } else {
    // "led" is another name for "red" and wins when both are there.
    auto red = json_helper::get_bool_opt(params, "led");
    if (!red) red = json_helper::get_bool_opt(params, "red");
    const auto green = json_helper::get_bool_opt(params, "green");
    if ((red || green) && !head.control_redgreen_led(tri_state(red), tri_state(green))) {
      log::warn(kModule, "Failed to send simulator control_redgreen_led");
    }
  }
  // The comparison holds only for an explicit false. A missing key is an empty optional, which is
  // not equal to false, and true asks for nothing, so the servos stop only on request.
  if (json_helper::get_bool_opt(params, "servos") == false && !head.stop_servos()) {
    log::warn(kModule, "Failed to send simulator stop_servos");
  }
  // Collects the display operations in a fixed order, clear before message, pie and battery,
  // whatever the order of the keys in the request. They go to the head in a single call, and in
  // none if nothing was added.
  OledFunction display;
  if (json_helper::get_str_opt(params, "oled") == "clear") display.clear();
  if (const auto message = json_helper::get_object_opt(params, "message")) {
    display.message(json_helper::get_str(*message, "top", ""), json_helper::get_str(*message, "bottom", ""));
  }
  if (const auto pie = json_helper::get_object_opt(params, "pie")) {
    display.pie(json_helper::get_u8(*pie, "x", 64), json_helper::get_u32(*pie, "start", 0),
                json_helper::get_u32(*pie, "sweep", 360));
  }
  if (const auto battery = json_helper::get_object_opt(params, "battery")) {
    display.battery(json_helper::get_u8(*battery, "x", 0), json_helper::get_u8(*battery, "y", 0),
                    json_helper::get_u8(*battery, "start", 255));
  }
  if (!display.is_empty() && !head.oled(display)) log::warn(kModule, "Failed to send simulator oled message");
  return CommandStatus::Done;
}

CommandResult HeadControlCommands::simulator_config(CommandContext& context,
    SimulatorConfiguration& head) {
  const json& params = context.params();
  if (const auto imagers = json_helper::get_array_opt(params, "imagers")) {
    for (std::size_t i = 0; i < imagers->size(); ++i) {
      const json& imager = (*imagers)[i];
      if (!imager.is_object()) continue;
      const auto index = static_cast<std::uint8_t>(i);
      if (const auto gain = json_helper::get_u8_opt(imager, "gain")) {
        if (*gain > 31 || !head.imagers().write_imager_data(index, 1, *gain)) {
          log::warn(kModule, "Failed to send simulator write_imager_data for gain");
        }
      }
      if (const auto exposure = json_helper::get_u8_opt(imager, "exposure")) {
        if (*exposure > 145 || !head.imagers().write_imager_data(index, 2, *exposure)) {
          log::warn(kModule, "Failed to send simulator write_imager_data for exposure");
        }
      }
    }
  }
  auto level = json_helper::get_u8_opt(params, "acoustic");
  if (!level) level = json_helper::get_u8_opt(params, "art");
  if (level && !head.set_acoustic_release_threshold(*level)) {
    log::warn(kModule, "Failed to send simulator set_acoustic_release_threshold");
  }
  return CommandStatus::Done;
}

void HeadControlCommands::register_into(CommandTable& table) {
  using Self = HeadControlCommands;
  // Two ways to register: any wraps a method in with_head, ready in with_ready_head, which also
  // takes a name for the log. Handlers are bound to this object, so it has to outlive the table.
  const auto any = [&](const char* name, auto method) {
    table.add(name, with_head(heads_, head_member(this, method)));
  };
  const auto ready = [&](const char* name, const char* log_name, auto method) {
    table.add(name, with_ready_head(heads_, log_name, head_member(this, method)));
  };
  ready("simpoint", "sim_point", &Self::simulator_point);
  any("simprime", &Self::simulator_prime);
  any("simlaunch", &Self::simulator_launch);
  any("simevents", &Self::simulator_events);
  any("simimage", &Self::simulator_image);
  any("simstop", &Self::simulator_stop);
  any("simhit", &Self::simulator_hit);
  any("simblink", &Self::simulator_blink);
  // Both names run the same method and share one log name, so the log name does not tell which of
  // them the client used.
  ready("simlaser", "sim_control", &Self::simulator_control);
  ready("simcontrol", "sim_control", &Self::simulator_control);
  ready("simconfig", "sim_config", &Self::simulator_config);
}

}  // namespace bk
