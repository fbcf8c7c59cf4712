#include "vorn/vorn_request.h"

#include <optional>

#include "platform/files.h"

namespace bk::vorn::request {
namespace {

std::optional<std::string> text(const json& params, const char* name) {
  const auto found = params.find(name);
  if (found == params.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool has(const json& params, const char* name, json::value_t type) {
  const auto found = params.find(name);
  return found != params.end() && found->type() == type;
}

bool is_number(const json& params, const char* name) {
  const auto found = params.find(name);
  return found != params.end() && found->is_number();
}

// "update": the version names a file of the firmware folder, so it must stay a name.
std::expected<VornRequest, RequestError> update(const json& params) {
  // The const operator[] needs the key to exist; parse has already found a number under it.
  const json& value = params["update"];
  // 1.5 passes the number test in parse but is refused here, as only integers are taken.
  if (!value.is_number_integer()) return std::unexpected(RequestError::Invalid);
  const auto version = text(params, "version");
  if (!version) return std::unexpected(RequestError::Missing);
  // Version 1.4 is tested as vorn_1.4.bin; 1..4 is refused for its double dot whatever
  // is_plain_name answers.
  if (!files::is_plain_name("vorn_" + *version + ".bin") || version->find("..") != std::string::npos) {
    return std::unexpected(RequestError::Invalid);
  }
  return Update{value.get<std::int64_t>(), *version};
}

}  // namespace

std::expected<VornRequest, RequestError> parse(const json& params) {
  if (!params.is_object()) return std::unexpected(RequestError::Invalid);
  if (auto address = text(params, "connect")) return Connect{std::move(*address)};
  if (text(params, "close")) return Close{};
  if (has(params, "detect", json::value_t::boolean)) {
    return Detect{params["detect"].get<bool>(), text(params, "tag").value_or("")};
  }
  if (auto name = text(params, "still")) return Still{std::move(*name)};
  if (has(params, "camera", json::value_t::object)) return Camera{params["camera"]};
  if (auto name = text(params, "image")) return Image{std::move(*name)};
  if (auto name = text(params, "angles")) return Angles{std::move(*name)};
  if (is_number(params, "acoustic")) {
    const json& threshold = params["acoustic"];
    if (!threshold.is_number_unsigned()) return std::unexpected(RequestError::Invalid);
    return AcousticThreshold{threshold.get<std::uint64_t>()};
  }
  if (auto acoustic = text(params, "acoustic")) return AcousticSwitch{*acoustic == "on"};
  if (has(params, "quil", json::value_t::object)) return Quil{params["quil"]};
  if (has(params, "led", json::value_t::object)) return Leds{params["led"]};
  if (has(params, "discover", json::value_t::boolean)) return Discover{params["discover"].get<bool>()};
  if (auto key = text(params, "wifiscan")) return WifiScan{std::move(*key)};
  if (auto network = text(params, "wificonnect")) return WifiConnect{std::move(*network)};
  if (params.contains("calibration")) return Calibration{params["calibration"]};
  if (auto query = text(params, "request")) {
    if (*query == "version") return DeviceQuery{"status"};
    if (*query == "simstatus") return DeviceQuery{"hwstat"};
    return std::unexpected(RequestError::Invalid);
  }
  if (auto action = text(params, "provision")) {
    // Half a network would wipe the device's WiFi settings: both or nothing.
    if (*action == "register" && (!text(params, "ssid") || !text(params, "password"))) {
      return std::unexpected(RequestError::Missing);
    }
    return Provision{std::move(*action)};
  }
  if (auto name = text(params, "setvar")) {
    auto value = text(params, "value");
    if (!value) return std::unexpected(RequestError::Missing);
    return SetVar{std::move(*name), std::move(*value)};
  }
  if (auto name = text(params, "getvar")) return GetVar{std::move(*name)};
  if (auto code = text(params, "erasecalibration")) return EraseCalibration{std::move(*code)};
  if (has(params, "sleep", json::value_t::boolean) && params["sleep"].get<bool>()) return Sleep{};
  if (is_number(params, "update")) return update(params);
  if (auto firmware = text(params, "firmware"); firmware && firmware->starts_with("data:")) {
    return Firmware{std::move(*firmware)};
  }
  return Nothing{};
}

}  // namespace bk::vorn::request
