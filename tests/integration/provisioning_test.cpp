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

// The same address goes to the veth interface and to the emulated service, and it has to match the
// one fixed in the agent.
constexpr const char* kServiceAddress = "192.168.4.1";
constexpr std::uint16_t kServicePort = 80;
// The agent gives up on a silent service after 15 s; this only stops a hung test.
constexpr auto kStartLimit = 60s;

// Writes bytes in the form used for frames below: {0x04, 0x9F} becomes "04 9F", with capital
// letters and single blanks.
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
    // The interface comes first, because the service can only listen on an address that exists.
    link_ = std::make_unique<VethPair>("prov", kServiceAddress);
    ASSERT_TRUE(link_->created());
    session_ = std::make_unique<AgentSession>("0x600");
    ASSERT_TRUE(session_->started());
  }

  // Sends the start action and waits for the reply under the given name. A missing answer is
  // recorded as a failure together with the agent's log, and null is returned. "sim" is only a
  // filler here, as no head takes part in these tests.
  json start(WsClient& client, const std::string& reply = "simprovision") {
    EXPECT_TRUE(client.send(
        json({{"cmd", "simprovision"}, {"sim", "any"}, {"action", "start"}, {"reply", reply}}).dump()));
    const auto answer = client.wait_for_response(reply, kStartLimit);
    EXPECT_TRUE(answer.has_value()) << session_->agent().log();
    return answer.value_or(json());
  }

  // Members are destroyed in reverse order, so the agent's session ends before the interface it
  // talks through is removed.
  std::unique_ptr<VethPair> link_;
  std::unique_ptr<AgentSession> session_;
};

TEST_F(ProvisioningSession, StartOpensASecurityZeroSessionAndReadsTheCapabilities) {
  ProvisioningService service(kServiceAddress, kServicePort, Behaviour::Answer);
  ASSERT_TRUE(service.listening()) << service.error();

  const json answer = start(session_->client(), "provstart");
  // "cap" must be the service's capability text parsed into JSON, not a string holding it.
  EXPECT_EQ(answer, (json{{"response", "provstart"},
                          {"provision", {{"start", "ok"}, {"cap", json::parse(ProvisioningService::kCapability)}}}}));

  const auto requests = service.received();
  // Exactly two requests in a fixed order: the session first, then the capabilities. The count is
  // fatal because the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/prov-session");
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].accept, "text/plain");
  const auto& body = requests[0].body;
  // The body arrives as a string but holds a binary message, so it is viewed as bytes and decoded
  // with the project's own codec.
  const auto command = prov::decode_message<prov::SessionData>(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(command->sec_ver(), prov::SecScheme0);
  ASSERT_TRUE(command->has_sec0());
  EXPECT_EQ(command->sec0().msg(), prov::S0_Session_Command);
  // The command message carries no data, so its mere presence has to be checked.
  EXPECT_TRUE(command->sec0().has_sc());

  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/proto-ver");
  EXPECT_EQ(requests[1].body, "wifi_scan");

  const std::string log = session_->agent().log();
  // The log is matched character for character; changing the format of these lines breaks the
  // test.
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
  // The service lives for one round of the loop. It is destroyed at the end of each round, which
  // frees the address and port for the next case.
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
    // "cap" must be there and be null. contains() is asked first, since reading a missing key of a
    // const object is undefined.
    EXPECT_TRUE(result.contains("cap") && result["cap"].is_null()) << answer;
    // Fatal, because get<std::string>() below would throw on any other type.
    ASSERT_TRUE(result["error"].is_string()) << answer;
    EXPECT_FALSE(result["error"].get<std::string>().empty());
    if (c.error) {
      EXPECT_EQ(result["error"], *c.error);
    }
    // No capability request follows a failed session.
    if (service) {
      // One request means that only the session was tried; a successful start makes two.
      EXPECT_EQ(service->received().size(), c.requests);
    }
  }
}

// Session answers of every kind a service can give, encoded with the message classes
// protoc made from the .proto files.
std::string encoded(const prov::SessionData& answer) {
  const auto bytes = provision::create_proto_message(answer);
  return std::string(bytes.begin(), bytes.end());
}

prov::SessionData sec0_answer(prov::Status status) {
  prov::SessionData answer;
  answer.mutable_sec0()->set_msg(prov::S0_Session_Response);
  answer.mutable_sec0()->mutable_sr()->set_status(status);
  return answer;
}

TEST_F(ProvisioningSession, AnAnswerThatOpensNoSessionIsAnErrorWithItsReason) {
  struct Case {
    std::string name;
    prov::SessionData answer;
    std::string error;
  };
  std::vector<Case> cases;
  for (int number = prov::Status_MIN; number <= prov::Status_MAX; ++number) {
    const auto status = static_cast<prov::Status>(number);
    if (status == prov::Success) continue;
    cases.push_back({prov::Status_Name(status), sec0_answer(status),
                     "the service refused the session: " + prov::Status_Name(status)});
  }
  {
    prov::SessionData answer;
    answer.set_sec_ver(prov::SecScheme1);
    answer.mutable_sec1()->set_msg(prov::Session_Response0);
    answer.mutable_sec1()->mutable_sr0()->set_status(prov::Success);
    cases.push_back({"security 1", answer, "the service uses security scheme SecScheme1 (only SecScheme0 is spoken here)"});
  }
  {
    prov::SessionData answer;
    answer.set_sec_ver(prov::SecScheme2);
    answer.mutable_sec2()->set_msg(prov::S2Session_Response0);
    answer.mutable_sec2()->mutable_sr0()->set_status(prov::Success);
    cases.push_back({"security 2", answer, "the service uses security scheme SecScheme2 (only SecScheme0 is spoken here)"});
  }
  {
    prov::SessionData answer;
    answer.mutable_sec0()->set_msg(prov::S0_Session_Command);
    answer.mutable_sec0()->mutable_sc();
    cases.push_back({"a command, not a response", answer, "invalid session answer"});
  }
  {
    // A scheme newer than any this agent knows: its payload is a field it skips.
    prov::SessionData answer;
    answer.set_sec_ver(static_cast<prov::SecSchemeVersion>(3));
    cases.push_back({"an unknown scheme", answer, "the service answered no security scheme this agent speaks"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisioningService service(kServiceAddress, kServicePort, Behaviour::Answer, encoded(c.answer));
    ASSERT_TRUE(service.listening()) << service.error();
    const json answer = start(session_->client());
    EXPECT_EQ(answer["provision"], (json{{"start", "error"}, {"error", c.error}, {"cap", nullptr}})) << answer;
    // No capability request follows a refused session.
    EXPECT_EQ(service.received().size(), 1u);
  }
  // The answers a working service gives still open it.
  ProvisioningService working(kServiceAddress, kServicePort, Behaviour::Answer, encoded(sec0_answer(prov::Success)));
  ASSERT_TRUE(working.listening()) << working.error();
  EXPECT_EQ(start(session_->client())["provision"]["start"], "ok");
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

// Adds nothing to Heads; TEST_F takes the suite name from the class, so these tests get a name of
// their own.
class ProvisioningOverSerial : public Heads {};

TEST_F(ProvisioningOverSerial, ScanNetworkAndRegisterThroughTheHead) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);

  // The first byte of a frame is its length: 0x44 is 68. The network name starts at byte 4 and the
  // password at byte 36, with 32 bytes for each, and what they do not fill stays zero. "Clubhouse"
  // takes bytes 4 to 12.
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
  // The head reports three networks, so the valid indexes are 0 to 2. Index 3 is still sent to the
  // head and its answer gives null, while a missing index gives null with no frame expected. An
  // index given as text is converted: "2" becomes the byte 02.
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
    // An empty frame only skips this check; it does not prove that the head received nothing.
    if (!c.frame.empty()) {
      EXPECT_TRUE(head.wait_for_received(c.frame, 5s));
    }
  }
  const std::string log = agent().log();
  // The password reaches the head but must not appear in the log, which gives only its length of
  // 11 bytes.
  EXPECT_EQ(log.find("s3cret-pass"), std::string::npos) << log;
  EXPECT_NE(log.find("password=11 bytes"), std::string::npos) << log;
  // The register case passes a channel although the frame has no place for it, and the agent is
  // expected to say so.
  EXPECT_NE(log.find("the head frame carries no channel"), std::string::npos) << log;
}

TEST_F(ProvisioningOverSerial, ANetworkTheHeadFrameCannotCarryIsRefusedBeforeAnythingIsSent) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  struct Case {
    std::string ssid;
    std::string password;
    std::string error;
  };
  // A WPA2 passphrase may have up to 63 characters; the frame has room for 32.
  const std::vector<Case> cases = {
      {std::string(33, 'n'), "short-pass", "the network name is 33 bytes; the head takes at most 32"},
      {"Clubhouse", std::string(40, 'p'), "the password is 40 bytes; the head takes at most 32"},
      {"Clubhouse", std::string(63, 'p'), "the password is 63 bytes; the head takes at most 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto answer = answer_of(client(), {{"cmd", "simprovision"}, {"sim", serial}, {"action", "register"},
                                             {"ssid", c.ssid}, {"password", c.password}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (json{{"response", "simprovision"}, {"provision", {{"register", "error"}, {"error", c.error}}}}));
  }
  // At the limits it goes out whole; and it is the only connect frame the head received.
  const std::string ssid(32, 'n');
  const std::string password(32, 'p');
  const auto answer = answer_of(client(), {{"cmd", "simprovision"}, {"sim", serial}, {"action", "register"},
                                           {"ssid", ssid}, {"password", password}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["provision"], "ok");
  std::vector<std::uint8_t> frame{0x44, 0x9F, 0x03, 0x00};
  frame.insert(frame.end(), ssid.begin(), ssid.end());
  frame.insert(frame.end(), password.begin(), password.end());
  ASSERT_TRUE(head.wait_for_received(hex_frame(frame), 5s));
  std::size_t connects = 0;
  for (const auto& received : head.received()) connects += received.starts_with("44 9F 03") ? 1 : 0;
  EXPECT_EQ(connects, 1u);
  EXPECT_EQ(agent().log().find(password), std::string::npos);
}

TEST_F(ProvisioningOverSerial, OddHeadAnswersGiveNull) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);

  std::string thirty_seven = "25 CF 02 00";
  // Four header bytes and 33 bytes of 41 make 37, which is the 0x25 in front. The frame's length
  // byte is therefore right, and it is refused for its size alone.
  for (int i = 4; i < 37; ++i) thirty_seven += " 41";
  struct Case {
    const char* name;
    std::string reply;  // the head's 0x9F answer, as the emulator's control takes it
    json params;
    json result;
  };
  // Each case pairs a prepared answer with the action that should meet it. "none" makes the head
  // keep quiet, and that too must end in a null result, not in silence towards the client.
  const std::vector<Case> cases = {
      {"scan answer of two bytes", "02 CF", {{"action", "scan"}}, nullptr},
      {"network answer of 37 bytes", thirty_seven, {{"action", "wifi"}, {"index", 0}}, nullptr},
      {"no scan answer", "none", {{"action", "scan"}}, nullptr},
      {"no register answer", "none", {{"action", "register"}, {"ssid", "Clubhouse"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prepared answer stays in force until the next control command, so each case sets its
    // own.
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
  // The head answers normally again, so the silence here comes from the missing "sim" and not from
  // the head.
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simprovision"}, {"action", "scan"}}).has_value());
  // An unknown head: no answer from anybody.
  const auto unknown = answer_of(client(), {{"cmd", "simprovision"}, {"sim", "nohead"}, {"action", "scan"}});
  ASSERT_TRUE(unknown.has_value());
  // Naming a head that is not there does get a reply, with null, unlike leaving "sim" out.
  EXPECT_EQ(*unknown, (json{{"response", "simprovision"}, {"provision", nullptr}}));
}

}  // namespace
}  // namespace bk::test
