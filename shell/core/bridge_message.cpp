/*
 * Sorts a posted JSON body into one message type: a string is text for the agent, an object is
 * chosen by its integral "msg" number, and whatever fits neither becomes Ignored.
 */
#include "bridge_message.h"

#include <cmath>
#include <limits>
#include <optional>

namespace bk::shell {

namespace {

// A JSON number with an integral value that fits an int; JavaScript sends every number
// as a double, so 3.0 counts and 3.5 does not.
std::optional<int> integer_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    // Tested as unsigned first: 18446744073709551615 read as a signed 64-bit value would become -1
    // and pass the range test below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    return static_cast<int>(value);
  }
  const double value = it->get<double>();
  if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
  // The range must be checked before the cast, since converting a double that does not fit an int
  // is undefined behaviour.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace

BridgeMessage decode_bridge_message(const nlohmann::json& body) {
  if (body.is_string()) {
    const auto& text = body.get_ref<const std::string&>();
    return AgentText{text, text.starts_with("savebin:")};
  }
  if (!body.is_object()) return Ignored{};
  const auto msg = integer_member(body, "msg");
  if (!msg) return Ignored{};
  switch (*msg) {
    case 1: return Connect{};
    case 2: return EnableMicrophone{};
    // A missing, fractional or out-of-range threshold becomes 0, so -20.5 arms at 0 and not at
    // -20.
    case 3: return ArmDetector{integer_member(body, "threshold").value_or(0)};
    case 4: return MicrophoneOff{};
    case 5: return ForgetConnection{};
    case 6: return ReportFrame{};
    case 7: {
      const auto reply = body.find("reply");
      if (reply != body.end() && reply->is_string()) {
        return ChooseSaveFile{reply->get<std::string>()};
      }
      // Without a string "reply", the struct's default, "filename", is used.
      return ChooseSaveFile{};
    }
    default: return Ignored{};
  }
}

}  // namespace bk::shell
