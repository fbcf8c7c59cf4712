// The texts the agent sends the Vorn for its short commands. Every command ends in CR LF
// except the LED one, which the device reads without a terminator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bk::vorn {

// text + "\r\n".
std::string command_line(std::string_view text);

std::string acoustic_command(bool on);                          // "ar on" / "ar off"
std::string acoustic_threshold_command(std::uint64_t threshold);  // "ar set N"
// "exp N" and "gain N" for the unsigned "exposure" and "gain" members present.
std::vector<std::string> camera_commands(const nlohmann::json& settings);
// "led G R P", unterminated; missing or non-numeric levels are 0.
std::string led_command(const nlohmann::json& levels);
std::string dot_command(bool on, std::string_view tag);  // "dot on TAG" / "dot off"
std::string read_setting_command(std::string_view name);   // ":NAME"
std::string write_setting_command(std::string_view name, std::string_view value);  // ":NAME=VALUE"

// The gun-motion relay switch for a numeric "gm" ("gm on" when non-zero), none otherwise.
std::optional<std::string> quil_command(const nlohmann::json& request);

}  // namespace bk::vorn
