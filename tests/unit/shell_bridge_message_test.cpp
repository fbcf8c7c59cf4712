// Decoding what pages post to the "agentConnection" handler.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_message.h"

namespace {

using namespace bk::shell;
using nlohmann::json;

// A readable form of a decoded message, so the table compares one string.
std::string describe(const BridgeMessage& message) {
  // The generic lambda is instantiated once per alternative, so if constexpr picks the branch at
  // compile time and fields such as threshold are only named for the type that has them. The final
  // else has no type test: an alternative added to BridgeMessage without its own branch here would
  // also read as "ignored".
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, AgentText>) {
          return (m.binary ? "binary " : "request ") + m.text;
        } else if constexpr (std::is_same_v<T, Connect>) {
          return "connect";
        } else if constexpr (std::is_same_v<T, EnableMicrophone>) {
          return "enable microphone";
        } else if constexpr (std::is_same_v<T, ArmDetector>) {
          return "arm " + std::to_string(m.threshold);
        } else if constexpr (std::is_same_v<T, MicrophoneOff>) {
          return "microphone off";
        } else if constexpr (std::is_same_v<T, ForgetConnection>) {
          return "forget";
        } else if constexpr (std::is_same_v<T, ReportFrame>) {
          return "frame";
        } else if constexpr (std::is_same_v<T, ChooseSaveFile>) {
          return "save " + m.reply;
        } else {
          return "ignored";
        }
      },
      message);
}

// One row of the table. A string given as body becomes a JSON string value and is not parsed, so
// the text {"cmd":"info"} reaches the decoder as a string, whereas {{"msg", 1}} is an initializer
// list of key and value pairs and becomes an object.
struct DecodeCase {
  // Becomes the suffix of the test name, so it must be unique in the table and hold only
  // characters GoogleTest accepts in names.
  const char* name;
  json body;
  std::string expected;
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, Decodes) {
  EXPECT_EQ(describe(decode_bridge_message(GetParam().body)), GetParam().expected)
      << GetParam().body.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeTable,
    ::testing::Values(
        DecodeCase{"Request", "{\"cmd\":\"info\"}", "request {\"cmd\":\"info\"}"},
        DecodeCase{"SaveBin", "savebin:name:payload", "binary savebin:name:payload"},
        DecodeCase{"SaveBinNeedsWholePrefix", "savebinx", "request savebinx"},
        DecodeCase{"Connect", {{"msg", 1}}, "connect"},
        DecodeCase{"ConnectAsDouble", {{"msg", 1.0}}, "connect"},
        DecodeCase{"EnableMicrophone", {{"msg", 2}}, "enable microphone"},
        DecodeCase{"ArmWithThreshold", {{"msg", 3}, {"threshold", -30}}, "arm -30"},
        DecodeCase{"ArmWithoutThreshold", {{"msg", 3}}, "arm 0"},
        DecodeCase{"ArmWithTextThreshold", {{"msg", 3}, {"threshold", "-30"}}, "arm 0"},
        DecodeCase{"ArmWithFractionalThreshold", {{"msg", 3}, {"threshold", -30.5}}, "arm 0"},
        DecodeCase{"MicrophoneOff", {{"msg", 4}}, "microphone off"},
        DecodeCase{"Forget", {{"msg", 5}}, "forget"},
        DecodeCase{"Frame", {{"msg", 6}}, "frame"},
        DecodeCase{"SaveWithReply", {{"msg", 7}, {"reply", "report"}}, "save report"},
        DecodeCase{"SaveWithoutReply", {{"msg", 7}}, "save filename"},
        DecodeCase{"SaveWithNumberReply", {{"msg", 7}, {"reply", 5}}, "save filename"},
        DecodeCase{"UnknownMsg", {{"msg", 8}}, "ignored"},
        DecodeCase{"ZeroMsg", {{"msg", 0}}, "ignored"},
        DecodeCase{"FractionalMsg", {{"msg", 1.5}}, "ignored"},
        DecodeCase{"TextMsg", {{"msg", "1"}}, "ignored"},
        DecodeCase{"HugeMsg", {{"msg", 4294967297ull}}, "ignored"},
        DecodeCase{"NoMsg", {{"cmd", "info"}}, "ignored"},
        DecodeCase{"Number", 1, "ignored"},
        DecodeCase{"Array", json::array({1, 2}), "ignored"},
        DecodeCase{"Null", nullptr, "ignored"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
