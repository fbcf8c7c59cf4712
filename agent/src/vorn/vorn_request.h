// The "vorn" command's request: the first member of the table below that is present
// with its type decides what the client asked for. Pure, so the rules are tested alone.
//   connect (text) · close (text) · detect (bool, "tag") · still (text) · camera (object)
//   image (text) · angles (text) · acoustic (number, then text) · quil (object)
//   led (object) · discover (bool) · wifiscan (text) · wificonnect (text)
//   calibration (any) · request ("version" | "simstatus")
//   provision (text; "register" needs text "ssid" and "password")
//   setvar (text, with text "value") · getvar (text) · erasecalibration (text)
//   sleep (true) · update (integer, with text "version") · firmware (text "data:...")
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace bk::vorn::request {

using json = nlohmann::json;

struct Connect { std::string address; };
struct Close {};
struct Detect { bool on = false; std::string tag; };
struct Still { std::string name; };
struct Camera { json settings; };
struct Image { std::string name; };
struct Angles { std::string name; };
struct AcousticThreshold { std::uint64_t threshold = 0; };
struct AcousticSwitch { bool on = false; };
struct Quil { json request; };
struct Leds { json levels; };
struct Discover { bool on = false; };
struct WifiScan { std::string key; };
struct WifiConnect { std::string network; };
struct Calibration { json value; };
struct DeviceQuery { std::string command; };  // "status" or "hwstat"
struct Provision { std::string action; };
struct SetVar { std::string name; std::string value; };
struct GetVar { std::string name; };
struct EraseCalibration { std::string code; };
struct Sleep {};
struct Update { std::int64_t value = 0; std::string version; };
struct Firmware { std::string data_url; };
struct Nothing {};  // no row matched: the command does nothing

using VornRequest =
    std::variant<Connect, Close, Detect, Still, Camera, Image, Angles, AcousticThreshold, AcousticSwitch, Quil,
                 Leds, Discover, WifiScan, WifiConnect, Calibration, DeviceQuery, Provision, SetVar, GetVar,
                 EraseCalibration, Sleep, Update, Firmware, Nothing>;

enum class RequestError : std::uint8_t {
  Missing,  // a member the matched row needs is absent
  Invalid,  // the matched row's member has a value it cannot take
};

std::expected<VornRequest, RequestError> parse(const json& params);

}  // namespace bk::vorn::request
