/*
 * Builds command texts and sends nothing itself. The builders return bare text; command_line adds
 * the line ending as a separate step, which the LED text has to bypass.
 */
#include "vorn/device_commands.h"

#include <fmt/format.h>

#include "common/json_helper.h"

namespace bk::vorn {

std::string command_line(std::string_view text) { return fmt::format("{}\r\n", text); }

std::string acoustic_command(bool on) { return on ? "ar on" : "ar off"; }

std::string acoustic_threshold_command(std::uint64_t threshold) {
  return fmt::format("ar set {}", threshold);
}

std::vector<std::string> camera_commands(const nlohmann::json& settings) {
  std::vector<std::string> commands;
  // Presence is tested and not the value, so an exposure of 0 still gives "exp 0".
  if (const auto exposure = json_helper::get_u64_opt(settings, "exposure")) {
    commands.push_back(fmt::format("exp {}", *exposure));
  }
  if (const auto gain = json_helper::get_u64_opt(settings, "gain")) {
    commands.push_back(fmt::format("gain {}", *gain));
  }
  return commands;
}

std::string led_command(const nlohmann::json& levels) {
  // The order is fixed as green, red, pulse: {"red": 5} alone gives "led 0 5 0".
  return fmt::format("led {} {} {}", json_helper::get_u64(levels, "green", 0),
                     json_helper::get_u64(levels, "red", 0), json_helper::get_u64(levels, "pulse", 0));
}

std::string dot_command(bool on, std::string_view tag) {
  return on ? fmt::format("dot on {}", tag) : std::string("dot off");
}

std::string read_setting_command(std::string_view name) { return fmt::format(":{}", name); }

std::string write_setting_command(std::string_view name, std::string_view value) {
  return fmt::format(":{}={}", name, value);
}

std::optional<std::string> quil_command(const nlohmann::json& request) {
  const auto gm = request.find("gm");
  // A JSON true is not a number and gives no command.
  if (!request.is_object() || gm == request.end() || !gm->is_number()) return std::nullopt;
  // Compared as a double, so 0.5 counts as on instead of being cut to 0.
  return gm->get<double>() != 0 ? "gm on" : "gm off";
}

}  // namespace bk::vorn
