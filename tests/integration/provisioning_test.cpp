// "simprovision": the head's serial road through bkheadsim, and the session with a
// provisioning service emulated at 192.168.4.1:80 on a veth interface of the test's own
// network namespace, so the agent's fixed address is reached without leaving the machine.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "heads_fixture.h"
#include "proto/codec.h"
#include "proto/messages.h"
#include "provisioning_service.h"
#include "veth_pair.h"

namespace bk::test {
namespace {

using Behaviour = ProvisioningService::Behaviour;

constexpr const char* kServiceAddress = "192.168.4.1";
constexpr std::uint16_t kServicePort = 80;
// The agent gives up on a silent service after 15 s; this only stops a hung test.
constexpr auto kStartLimit = 60s;

std::string hex_frame(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (const auto byte : bytes) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{:02X}", byte);
  }
  return text;
}

// The agent and the service's address in the test's namespace; the service itself is
// made by each test with the behaviour it needs.
class ProvisioningSession : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    link_ = std::make_unique<VethPair>("prov", kServiceAddress);
    ASSERT_TRUE(link_->created());
    session_ = std::make_unique<AgentSession>("0x600");
    ASSERT_TRUE(session_->started());
  }

  json start(WsClient& client, const std::string& reply = "simprovision") {
    EXPECT_TRUE(client.send(
        json({{"cmd", "simprovision"}, {"sim", "any"}, {"action", "start"}, {"reply", reply}}).dump()));
    const auto answer = client.wait_for_response(reply, kStartLimit);
    EXPECT_TRUE(answer.has_value()) << session_->agent().log();
    return answer.value_or(json());
  }

  std::unique_ptr<VethPair> link_;
  std::unique_ptr<AgentSession> session_;
};

TEST_F(ProvisioningSession, StartOpensASecurityZeroSessionAndReadsTheCapabilities) {
  ProvisioningService service(kServiceAddress, kServicePort, Behaviour::Answer);
  ASSERT_TRUE(service.listening()) << service.error();

  const json answer = start(session_->client(), "provstart");
  EXPECT_EQ(answer, (json{{"response", "provstart"},
                          {"provision", {{"start", "ok"}, {"cap", json::parse(ProvisioningService::kCapability)}}}}));

  const auto requests = service.received();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/prov-session");
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].accept, "text/plain");
  const auto& body = requests[0].body;
  const auto command = prov::decode_message<prov::SessionData>(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(command->sec_ver(), prov::SecScheme0);
  ASSERT_TRUE(command->has_sec0());
  EXPECT_EQ(command->sec0().msg(), prov::S0_Session_Command);
  EXPECT_TRUE(command->sec0().has_sc());

  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/proto-ver");
  EXPECT_EQ(requests[1].body, "wifi_scan");

  const std::string log = session_->agent().log();
  EXPECT_NE(log.find("start_session=[82, 3, 162, 1, 0]"), std::string::npos) << log;
  EXPECT_NE(log.find("SessionData: SessionData { sec_ver: SecScheme0, sec0: Sec0Payload { msg: "
                     "S0_Session_Response, sr: S0SessionResp { status: Success } } }"),
            std::string::npos)
      << log;
}

TEST_F(ProvisioningSession, FaultyServicesGiveAnErrorAndNoCapabilities) {
  struct Case {
    const char* name;
    std::optional<Behaviour> behaviour;  // none: nothing listens
    std::optional<std::string> error;    // none: any reason
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"nothing listening", std::nullopt, "connect", 0},
      {"undecodable session answer", Behaviour::Garbage, "invalid session answer", 1},
      {"answer broken off", Behaviour::CloseEarly, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProvisioningService> service;
    if (c.behaviour) {
      service.emplace(kServiceAddress, kServicePort, *c.behaviour);
      ASSERT_TRUE(service->listening()) << service->error();
    }
    const json answer = start(session_->client());
    EXPECT_EQ(answer["response"], "simprovision");
    const json& result = answer["provision"];
    EXPECT_EQ(result["start"], "error") << answer;
    EXPECT_TRUE(result.contains("cap") && result["cap"].is_null()) << answer;
    ASSERT_TRUE(result["error"].is_string()) << answer;
    EXPECT_FALSE(result["error"].get<std::string>().empty());
    if (c.error) {
      EXPECT_EQ(result["error"], *c.error);
    }
    // No capability request follows a failed session.
    if (service) {
      EXPECT_EQ(service->received().size(), c.requests);
    }
  }
}

TEST_F(ProvisioningSession, SilentServiceTimesOutAndOtherClientsAreAnsweredAgain) {
  ProvisioningService service(kServiceAddress, kServicePort, Behaviour::Silent);
  ASSERT_TRUE(service.listening()) << service.error();
  auto other = session_->join().client;
  ASSERT_TRUE(other);

  ASSERT_TRUE(session_->client().send(
      json({{"cmd", "simprovision"}, {"sim", "any"}, {"action", "start"}}).dump()));
  ASSERT_TRUE(other->send(R"(["info"])"));
  // The session runs on a worker of its own: the other client is answered while the
  // agent still waits for the service (the session's end is logged before its answer).
  EXPECT_TRUE(other->wait_for_response("info!!", kStartLimit).has_value());
  EXPECT_EQ(session_->agent().log().find("Session: error: timeout"), std::string::npos)
      << "info waited for the session";
  const auto answer = session_->client().wait_for_response("simprovision", kStartLimit);
  ASSERT_TRUE(answer.has_value()) << session_->agent().log();
  EXPECT_EQ((*answer)["provision"],
            (json{{"start", "error"}, {"error", "timeout"}, {"cap", nullptr}}));
  EXPECT_EQ(service.received().size(), 1u);
}

class ProvisioningOverSerial : public Heads {};

TEST_F(ProvisioningOverSerial, ScanNetworkAndRegisterThroughTheHead) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);

  const std::vector<std::uint8_t> register_frame = [] {
    std::vector<std::uint8_t> frame(68, 0);
    frame[0] = 0x44;
    frame[1] = 0x9F;
    frame[2] = 0x03;
    const std::string ssid = "Clubhouse";
    const std::string password = "s3cret-pass";
    std::copy(ssid.begin(), ssid.end(), frame.begin() + 4);
    std::copy(password.begin(), password.end(), frame.begin() + 36);
    return frame;
  }();
  struct Case {
    const char* name;
    json params;
    json result;
    std::string frame;  // what the head must receive; empty: nothing to check
  };
  const std::vector<Case> cases = {
      {"scan", {{"action", "scan"}}, {{"count", 3}}, "03 9F 01"},
      {"first network", {{"action", "wifi"}, {"index", 0}},
       {{"ssid", "Clubhouse"}, {"rssi", -48}, {"channel", 6}}, "04 9F 02 00"},
      {"index as text", {{"action", "wifi"}, {"index", "2"}},
       {{"ssid", "Guest"}, {"rssi", -93}, {"channel", 11}}, "04 9F 02 02"},
      {"past the list", {{"action", "wifi"}, {"index", 3}}, nullptr, "04 9F 02 03"},
      {"no index", {{"action", "wifi"}}, nullptr, ""},
      {"register", {{"action", "register"}, {"ssid", "Clubhouse"}, {"password", "s3cret-pass"},
                    {"channel", 6}}, "ok", hex_frame(register_frame)},
      {"register without a network", {{"action", "register"}, {"password", "x"}}, nullptr, ""},
      {"unknown action", {{"action", "dance"}}, {{"error", "unknown_action"}}, ""},
      {"no action", json::object(), {{"error", "unknown_action"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json command = c.params;
    command["cmd"] = "simprovision";
    command["sim"] = serial;
    const auto answer = answer_of(client(), command);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (json{{"response", "simprovision"}, {"provision", c.result}}));
    if (!c.frame.empty()) {
      EXPECT_TRUE(head.wait_for_received(c.frame, 5s));
    }
  }
  const std::string log = agent().log();
  EXPECT_EQ(log.find("s3cret-pass"), std::string::npos) << log;
  EXPECT_NE(log.find("password=11 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("the head frame carries no channel"), std::string::npos) << log;
}

TEST_F(ProvisioningOverSerial, OddHeadAnswersGiveNull) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);

  std::string thirty_seven = "25 CF 02 00";
  for (int i = 4; i < 37; ++i) thirty_seven += " 41";
  struct Case {
    const char* name;
    std::string reply;  // the head's 0x9F answer, as the emulator's control takes it
    json params;
    json result;
  };
  const std::vector<Case> cases = {
      {"scan answer of two bytes", "02 CF", {{"action", "scan"}}, nullptr},
      {"network answer of 37 bytes", thirty_seven, {{"action", "wifi"}, {"index", 0}}, nullptr},
      {"no scan answer", "none", {{"action", "scan"}}, nullptr},
      {"no register answer", "none", {{"action", "register"}, {"ssid", "Clubhouse"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(head.control("reply 9F " + c.reply));
    json command = c.params;
    command["cmd"] = "simprovision";
    command["sim"] = serial;
    const auto answer = answer_of(client(), command);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (json{{"response", "simprovision"}, {"provision", c.result}}));
  }
  // Without "sim" nothing is done and nothing answered.
  ASSERT_TRUE(head.control("reply 9F default"));
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simprovision"}, {"action", "scan"}}).has_value());
  // An unknown head: no answer from anybody.
  const auto unknown = answer_of(client(), {{"cmd", "simprovision"}, {"sim", "nohead"}, {"action", "scan"}});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, (json{{"response", "simprovision"}, {"provision", nullptr}}));
}

}  // namespace
}  // namespace bk::test
