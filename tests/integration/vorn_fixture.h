// The fixture of the Vorn tests: bkvornsim on an address of the test's namespace, the
// bkagent program with an erase digest configured and no NetworkManager, and a WebSocket
// client sending "vorn" commands.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_session.h"
#include "base64_text.h"
#include "isolated_network.h"
#include "vorn_emulator.h"
#include "ws_client.h"

namespace bk::test {

using nlohmann::json;
using namespace std::chrono_literals;

inline std::string sha1_hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string text;
  for (const unsigned char byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

std::string firmware_image(std::size_t size);

class Vorn : public ::testing::Test {
 protected:
  static constexpr const char* kEraseCode = "wipe-it-please";

  void SetUp() override { BK_REQUIRE_ISOLATED_NETWORK(); }

  // agent_args follow --only-extra-ports; a launcher runs the agent (see AgentProcess).
  void start(const std::string& address = "127.0.0.1", std::vector<std::string> emulator_args = {},
             const std::vector<std::string>& agent_args = {},
             const std::vector<std::string>& launcher = {}) {
    emulator_ = std::make_unique<VornEmulator>(address, 80, emulator_args);
    ASSERT_TRUE(emulator_->started());
    json config = config_;
    if (erase_configured_) config["vorn_erase_digest"] = sha1_hex(kEraseCode);
    std::vector<std::string> args{"--only-extra-ports"};
    args.insert(args.end(), agent_args.begin(), agent_args.end());
    // No NetworkManager here, whatever the machine runs: the host WiFi answers must say so.
    session_ = std::make_unique<AgentSession>("0x600", args, WsOptions{}, config.dump(),
                                              std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"},
                                              launcher);
    ASSERT_TRUE(session_->started());
  }

  WsClient& client() { return session_->client(); }
  std::string log() { return session_->agent().log(); }

  bool send(const json& params) {
    json command = params;
    command["cmd"] = "vorn";
    return client().send(command.dump());
  }

  // The next Vorn message the match accepts.
  std::optional<json> vorn_message(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = 10s,
                                   WsClient* from = nullptr) {
    return (from ? *from : client()).wait_for([&](const json& v) { return v.value("response", "") == "vorn" && match(v); },
                                              timeout);
  }
  std::optional<json> device_event(const std::string& member, std::chrono::milliseconds timeout = 10s) {
    return vorn_message([&](const json& v) {
      return v.value("action", "") == "event" && v["event"].is_object() && v["event"].contains(member);
    }, timeout);
  }
  std::optional<json> link_event(const std::string& name, std::chrono::milliseconds timeout = 10s, WsClient* from = nullptr) {
    return vorn_message([&](const json& v) { return v.value("action", "") == "event" && v["event"] == name; }, timeout,
                        from);
  }

  // Connects the emulator and reads its calibration; the "cal" value.
  json connect_device() {
    EXPECT_TRUE(send({{"connect", emulator_->address()}}));
    EXPECT_TRUE(link_event("connected").has_value());
    const auto cal = link_event("cal");
    EXPECT_TRUE(cal.has_value()) << log();
    return cal ? (*cal)["cal"] : json();
  }

  // How far a table of requests has brought the device: cases are ordered by it.
  enum class State { Unconnected, Connected, Transferring };
  // Moves the device on to wanted (never back): connects it, or starts a transfer that
  // waits for an acknowledgement the device does not send.
  void step_to(State& state, State wanted) {
    if (state == State::Unconnected && wanted != State::Unconnected) {
      connect_device();
      state = State::Connected;
    }
    if (state == State::Connected && wanted == State::Transferring) {
      ASSERT_TRUE(emulator_->control("silent on"));
      ASSERT_TRUE(send({{"firmware", data_url(firmware_image(3000))}}));
      state = State::Transferring;
    }
  }

  // The final "firmware" event of a transfer, counting the progress events before it.
  std::optional<json> firmware_result(std::size_t& progress, std::chrono::milliseconds timeout = 60s) {
    return vorn_message([&](const json& v) {
      if (v.value("action", "") != "firmware") return false;
      if (v.contains("start")) {
        ++progress;
        return false;
      }
      return true;
    }, timeout);
  }

  static std::string data_url(const std::string& bytes) {
    return "data:application/octet-stream;base64," + base64(bytes);
  }

  std::unique_ptr<VornEmulator> emulator_;
  std::unique_ptr<AgentSession> session_;
  // Set before start(): config.json's other members, and whether it has the erase digest.
  json config_ = json::object();
  bool erase_configured_ = true;
};

inline std::string firmware_image(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 1024) & 0xFF);
  return bytes;
}

}  // namespace bk::test
