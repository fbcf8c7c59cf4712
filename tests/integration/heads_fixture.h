// The fixture of the head tests: bkheadsim heads on pseudo-terminals named with --port,
// the bkagent program (WebSocket only) and a WebSocket client sending head commands.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_session.h"
#include "head_emulator.h"
#include "isolated_network.h"
#include "ws_client.h"

namespace bk::test {

using nlohmann::json;
using namespace std::chrono_literals;

class Heads : public ::testing::Test {
 protected:
  void SetUp() override { BK_REQUIRE_ISOLATED_NETWORK(); }

  HeadEmulator& add_head(const std::string& model, std::vector<std::string> args = {}) {
    heads_.push_back(std::make_unique<HeadEmulator>(model, args));
    EXPECT_TRUE(heads_.back()->started()) << heads_.back()->process().err();
    return *heads_.back();
  }

  void start_agent(const std::vector<std::string>& extra_args = {}) {
    // The emulated heads only: a head attached to the machine never sees a test frame.
    std::vector<std::string> args{"--only-extra-ports"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    for (const auto& head : heads_) {
      args.push_back("--port");
      args.push_back(head->device());
    }
    session_ = std::make_unique<AgentSession>("0x600", args);
    ASSERT_TRUE(session_->started());
  }

  AgentProcess& agent() { return session_->agent(); }
  // The client start_agent connected.
  WsClient& client() { return session_->client(); }
  std::unique_ptr<WsClient> connect_client() { return session_->join().client; }

  json search(const json& params = json::object()) {
    json command = params;
    command["cmd"] = "simulators";
    EXPECT_TRUE(client().send(command.dump()));
    return client().wait_for_response("simulators", 60s).value_or(json());
  }

  // The one head a search found; its serial.
  std::string only_head() {
    const json found = search();
    EXPECT_EQ(found["simulators"].size(), 1u) << found;
    return found["simulators"].empty() ? "" : found["simulators"][0]["serial"].get<std::string>();
  }

  // Answers come in order: what an "info" sent now follows is the answer to the command.
  // The command's answer, none when it sent none. A head's commands run in order on
  // that head's worker, so a command naming the same head follows as a barrier: "simread"
  // without an address is answered "missing parameters" with the whole command, marked
  // so it cannot be taken for another. Commands naming no head are followed by "info".
  std::optional<json> answer_of(WsClient& client, const json& command) {
    EXPECT_TRUE(client.send(command.dump()));
    const auto sim = command.find("sim");
    json barrier = {{"cmd", "simread"}, {"barrier", ++barriers_}};
    if (sim != command.end() && sim->is_string()) {
      barrier["sim"] = *sim;
      EXPECT_TRUE(client.send(barrier.dump()));
    } else {
      EXPECT_TRUE(client.send(R"(["info"])"));
    }
    // A head not in the list is refused before the parameters are read: then the
    // barrier's is the last of those refusals (the command's own may be one).
    int unlisted_refusals = command.value("cmd", "") == "simread" ? 2 : 1;
    const auto is_barrier = [&](const json& v) {
      const std::string response = v.value("response", "");
      if (!barrier.contains("sim")) return response == "info!!";
      if (response != "agenterror") return false;
      if (v.value("command", json()) == barrier) return true;
      const bool unlisted = v.value("command", json()) == "simread" &&
                            v.value("reason", "").find("is not in the head list") != std::string::npos;
      return unlisted && --unlisted_refusals == 0;
    };
    std::optional<json> answer;
    const auto end = client.wait_for([&](const json& v) {
      if (is_barrier(v)) return true;
      const std::string response = v.value("response", "");
      if (response != "clients" && response != "simulators" && response != "simulator") answer = v;
      return false;
    }, 60s);
    EXPECT_TRUE(end.has_value()) << "no answer after " << command;
    return answer;
  }

  void connect_head(WsClient& client, const std::string& serial) {
    const auto answer = answer_of(client, {{"cmd", "simconnect"}, {"sim", serial},
                                           {"options", {{"ready", true}}}});
    EXPECT_FALSE(answer.has_value()) << *answer;
  }

  // Connects without "ready" and waits until bring-up (EEPROM, flash and imager
  // calibration read) reports the head ready; the head's entry of that list.
  json bring_up(const std::string& serial) {
    EXPECT_TRUE(client().send(json({{"cmd", "simconnect"}, {"sim", serial}}).dump()));
    const auto ready = client().wait_for([&](const json& v) {
      if (v.value("response", "") != "simulators") return false;
      for (const auto& head : v["simulators"]) {
        if (head["serial"] == serial && head["state"] == 4) return true;
      }
      return false;
    }, 30s);
    EXPECT_TRUE(ready.has_value()) << agent().log();
    return ready ? (*ready)["simulators"][0] : json();
  }

  std::vector<std::unique_ptr<HeadEmulator>> heads_;
  std::unique_ptr<AgentSession> session_;
  int barriers_ = 0;
};

}  // namespace bk::test
