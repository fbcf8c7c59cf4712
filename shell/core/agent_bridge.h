// One page's channel to the agent inside this process: script messages from the page
// become host-interface calls, and the agent's messages are evaluated in the page. It
// also serves the page's microphone shot detector, save dialog and window-frame request.
// All calls come on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acoustic_detector.h"
#include "bridge_host.h"

namespace bk::shell {

struct BridgeServices {
  AgentLink& agent;
  PageHost& page;
  Microphone& microphone;
  Ticker& ticker;
  NowFunction now;
  LogFunction log;
};

class AgentBridge {
 public:
  static constexpr auto kPollInterval = std::chrono::milliseconds(50);

  AgentBridge(BridgeServices services, std::string host);

  // A message body the page posted to "agentConnection", as JSON.
  void handle(const nlohmann::json& body);

  // A message the agent sent to connection id; length is -1 for JSON texts.
  void deliver(std::uint32_t connection_id, std::string_view data, std::int32_t length);

  // Hands a message to the page; escape for JSON texts that must become a string literal.
  void incoming(std::string_view message, bool escape);

  std::uint32_t connection() const { return connection_; }
  const std::string& host() const { return host_; }
  const AcousticDetector& detector() const { return detector_; }

 private:
  void send_to_agent(const std::string& text, bool binary);
  void connect();
  void enable_microphone();
  void arm_detector(int threshold);
  void poll_microphone();
  void report_frame();
  void choose_save_file(const std::string& reply);
  // A completion that does nothing once this bridge is gone.
  template <class F>
  auto while_alive(F f);

  BridgeServices services_;
  std::string host_;
  std::uint32_t connection_ = 0;
  AcousticDetector detector_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace bk::shell
