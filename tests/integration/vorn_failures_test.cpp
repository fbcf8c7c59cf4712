// What the page hears when a Vorn operation fails: the event it follows the operation by,
// marked "error" with a "reason", then the command's agenterror with the same reason; a
// still whose answer is not an image stores nothing. Also: half a network is never sent,
// the link belongs to the client that opened it, and no secret reaches the log or the
// other clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_test_server.h"
#include "vorn_fixture.h"

namespace bk::test {
namespace {

// The failure event matching `action` and then the agenterror; both must carry reason.
void expect_told(WsClient& client, const std::string& action, const json& same,
                 const std::string& reason) {
  const auto event = client.wait_for([&](const json& v) {
    return v.value("response", "") == "vorn" && v.value("action", "") == action && v.contains("error");
  });
  ASSERT_TRUE(event.has_value()) << "no failing \"" << action << "\" event";
  EXPECT_EQ((*event)["error"], true) << *event;
  for (const auto& [key, value] : same.items()) EXPECT_EQ((*event)[key], value) << *event;
  EXPECT_NE(event->value("reason", "").find(reason), std::string::npos) << *event;
  const auto answer = client.wait_for_response("agenterror");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["command"], "vorn");
  EXPECT_EQ((*answer)["reason"], (*event)["reason"]) << *answer;
}

TEST_F(Vorn, FailedOperationsTellTheRequesterInTheShapeOfTheirEvent) {
  erase_configured_ = false;
  start();
  HttpTestServer web({{"/missing.jpg", {404, "text/plain", "not found\n"}},
                      {"/empty.jpg", {204, "image/jpeg", ""}},
                      {"/page.jpg", {200, "image/jpeg", "not found\n"}}});
  const std::string refused = "http://127.0.0.1:" + std::to_string(free_tcp_port()) + "/x.jpg";
  struct Case {
    State state;
    json params;
    std::string action;  // of the event that says it failed
    json same;           // members that event has besides error and reason
    std::string reason;
  };
  const json no_image = {{"image", "wall"}, {"extra", nullptr}};
  const json no_transfer = {{"result", 0}};
  const std::vector<Case> cases = {
      {State::Unconnected, {{"still", "wall"}}, "image", no_image, "no Vorn address is known"},
      {State::Unconnected, {{"update", 1}, {"version", "9"}}, "firmware", no_transfer, "the Vorn is not connected"},
      {State::Unconnected, {{"firmware", data_url("abc")}}, "firmware", no_transfer, "the Vorn is not connected"},
      {State::Connected, {{"still", "wall"}, {"url", refused}}, "image", no_image, ": connect"},
      {State::Connected, {{"still", "wall"}, {"url", web.url("/missing.jpg")}}, "image", no_image, "(HTTP 404)"},
      {State::Connected, {{"still", "wall"}, {"url", web.url("/empty.jpg")}}, "image", no_image, "(HTTP 204)"},
      {State::Connected, {{"still", "wall"}, {"url", web.url("/page.jpg")}}, "image", no_image, "is not a JPEG image"},
      {State::Connected, {{"update", 1}, {"version", "9"}}, "firmware", no_transfer, "vorn_9.bin does not exist"},
      {State::Connected, {{"firmware", "data:,not base64!"}}, "firmware", no_transfer, "not a Base64 data URL"},
      {State::Connected, {{"erasecalibration", kEraseCode}}, "erasecalibration", json::object(),
       "config.json has no vorn_erase_digest"},
      {State::Transferring, {{"update", 1}, {"version", "9"}}, "firmware", no_transfer, "already running"},
      {State::Transferring, {{"firmware", data_url("abc")}}, "firmware", no_transfer, "already running"},
  };
  State state = State::Unconnected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    ASSERT_NO_FATAL_FAILURE(step_to(state, c.state));
    ASSERT_TRUE(send(c.params));
    expect_told(client(), c.action, c.same, c.reason);
    if (c.action == "image") {
      // Nothing was stored under the name.
      ASSERT_TRUE(send({{"image", "wall"}}));
      const auto data = vorn_message([](const json& v) { return v.value("action", "") == "imagedata"; });
      ASSERT_TRUE(data.has_value());
      EXPECT_TRUE((*data)["imagedata"].is_null()) << *data;
    }
  }
  EXPECT_EQ(emulator_->control_answer("calibration").empty(), false) << "an erase went out";
}

TEST_F(Vorn, ErasingWithTheWrongCodeOrWithoutALinkSaysWhy) {
  start();
  ASSERT_TRUE(send({{"erasecalibration", kEraseCode}}));
  expect_told(client(), "erasecalibration", json::object(), "the Vorn is not connected");
  connect_device();
  ASSERT_TRUE(send({{"erasecalibration", "guess"}}));
  expect_told(client(), "erasecalibration", json::object(), "the erase code is not the right one");
}

TEST_F(Vorn, RegisterWithoutBothTheNetworkAndItsPasswordSendsNothing) {
  start();
  connect_device();
  const std::vector<json> halves = {
      {{"provision", "register"}, {"ssid", "Range"}},
      {{"provision", "register"}, {"password", "hunter22"}},
      {{"provision", "register"}, {"ssid", "Range"}, {"password", 7}},
  };
  for (const auto& half : halves) {
    SCOPED_TRACE(half.dump());
    ASSERT_TRUE(send(half));
    const auto answer = client().wait_for_response("agenterror");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["msg"], "missing parameters") << *answer;
  }
  // The device's settings were never written.
  for (const std::string name : {"ssid", "auth"}) {
    ASSERT_TRUE(send({{"getvar", name}}));
    const auto value = device_event("var");
    ASSERT_TRUE(value.has_value()) << log();
    EXPECT_EQ(value->at("event")["var"], name);
    EXPECT_TRUE(value->at("event")["value"].is_null()) << *value;
  }
  ASSERT_TRUE(send({{"provision", "register"}, {"ssid", "Range"}, {"password", "hunter22"}}));
  ASSERT_TRUE(send({{"getvar", "ssid"}}));
  std::optional<json> named;
  while ((named = device_event("var")) && named->at("event")["var"] != "ssid") {
  }
  ASSERT_TRUE(named.has_value()) << log();
  EXPECT_EQ(named->at("event")["value"], "Range");
}

TEST_F(Vorn, AnotherClientClosingLeavesTheLinkOfTheOneThatOpenedIt) {
  start();
  connect_device();
  {
    auto other = session_->join();
    ASSERT_TRUE(other.client);
    ASSERT_TRUE(other.client->send(R"(["info"])"));
    ASSERT_TRUE(other.client->wait_for_response("info!!").has_value());
    other.client->close();
  }
  // The loop handles the close before this client's next command.
  ASSERT_TRUE(client().send(R"(["info"])"));
  ASSERT_TRUE(client().wait_for_response("info!!").has_value());
  ASSERT_TRUE(send({{"request", "version"}}));
  const auto next = vorn_message([](const json& v) {
    return v.value("action", "") == "event" && (v["event"] == "disconnected" || v["event"].is_object());
  });
  ASSERT_TRUE(next.has_value()) << log();
  EXPECT_TRUE(next->at("event").is_object() && next->at("event").contains("status")) << *next;
}

TEST_F(Vorn, SecretsReachNeitherTheLogNorTheOtherClients) {
  const std::string ap_password = "ap-secret-9f3";
  config_ = {{"vorn_ap_password", ap_password}};
  start();
  connect_device();
  auto other = session_->join();
  ASSERT_TRUE(other.client);
  const std::vector<std::string> secrets = {"auth-secret-71", "reg-secret-52", "half-secret-33", "pop-secret-14",
                                            ap_password};
  ASSERT_TRUE(send({{"setvar", "auth"}, {"value", secrets[0]}}));
  ASSERT_TRUE(send({{"provision", "register"}, {"ssid", "Range"}, {"password", secrets[1]}}));
  // Refused for a missing member: the refusal logs the parameters.
  ASSERT_TRUE(send({{"provision", "register"}, {"password", secrets[2]}}));
  ASSERT_TRUE(client().wait_for_response("agenterror").has_value());
  ASSERT_TRUE(send({{"getvar", "auth"}}));
  // A device message with a proof of possession, which every client hears.
  ASSERT_TRUE(emulator_->control(json({{"pop", secrets[3]}, {"note", "x"}}).dump().insert(0, "event ")));
  ASSERT_TRUE(send({{"wificonnect", "VORN-1234"}}));

  // The other client sees the device's answers with the secrets' lengths instead. They
  // come from the device and the host WiFi job in no fixed order: heard until all are in.
  // The device echoes "auth" for setvar, for register and for getvar: 14, 13, 13 bytes.
  std::vector<json> heard;
  std::vector<json> auth_echoes;
  std::optional<json> pop_echo;
  bool joined = false;
  (void)other.client->wait_for([&](const json& v) {
    if (v.value("response", "") != "vorn") return false;
    heard.push_back(v);
    const json& event = v.value("event", json());
    if (event.is_object() && event.value("var", "") == "auth") auth_echoes.push_back(event["value"]);
    if (event.is_object() && event.contains("pop")) pop_echo = event;
    joined = joined || v.value("action", "") == "wificonnect";
    return joined && pop_echo && auth_echoes.size() == 3;
  }, 20s);
  EXPECT_TRUE(joined) << log();
  EXPECT_EQ(auth_echoes, (std::vector<json>{"<14 bytes>", "<13 bytes>", "<13 bytes>"})) << log();
  ASSERT_TRUE(pop_echo.has_value()) << log();
  EXPECT_EQ((*pop_echo)["pop"], json("<13 bytes>")) << *pop_echo;
  EXPECT_EQ((*pop_echo)["note"], json("x"));

  // Nor does a page's hello carry the access point's password.
  const auto page = WsClient::connect();
  ASSERT_TRUE(page);
  const auto hello = page->wait_for_response("hello");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ((*hello)["config"]["vorn_ap_password"], json("<13 bytes>")) << *hello;
  const std::string text = log();
  EXPECT_NE(text.find("<14 bytes>"), std::string::npos) << "the parameters were not logged at all";
  for (const auto& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    for (const auto& v : heard) EXPECT_EQ(v.dump().find(secret), std::string::npos) << v;
  }
}

}  // namespace
}  // namespace bk::test
