// What a page posts to the "agentConnection" handler, decoded from the message body
// (given as JSON, which is how the web view hands script values over).
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace bk::shell {

// A text for the agent: a JSON command, or a "savebin:" upload passed on as bytes.
struct AgentText {
  std::string text;
  bool binary = false;
};
struct Connect {};
struct EnableMicrophone {};
struct ArmDetector {
  int threshold = 0;  // dBFS
};
struct MicrophoneOff {};
struct ForgetConnection {};
struct ReportFrame {};
struct ChooseSaveFile {
  std::string reply = "filename";
};
// Anything else: ignored.
struct Ignored {};

using BridgeMessage = std::variant<Ignored, AgentText, Connect, EnableMicrophone, ArmDetector,
                                   MicrophoneOff, ForgetConnection, ReportFrame, ChooseSaveFile>;

BridgeMessage decode_bridge_message(const nlohmann::json& body);

}  // namespace bk::shell
