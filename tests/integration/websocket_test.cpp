// The WebSocket server and the connection commands, through a real client against the
// bkagent program (WebSocket only: flags 0x600).
#include <gtest/gtest.h>

#include "agent_session.h"
#include "isolated_network.h"
#include "ws_client.h"

namespace {

using bk::test::AgentSession;
using bk::test::WsClient;
using bk::test::WsOptions;
using nlohmann::json;
using namespace std::chrono_literals;

class WebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    // Each test joins its own clients: the ids they get are part of what is checked.
    session_ = std::make_unique<AgentSession>("0x600", std::vector<std::string>{}, std::nullopt);
    ASSERT_TRUE(session_->started());
  }

  std::unique_ptr<AgentSession> session_;
};

TEST_F(WebSocket, SubprotocolIsRequiredAndRejectionRegistersNothing) {
  struct Case {
    std::optional<std::string> offer;
    bool accepted;
  } cases[] = {
      {std::nullopt, false},
      {"chat", false},
      {"Brask-Websocket", false},
      {"chat, brask-websocket", true},
      {"brask-websocket", true},
  };
  std::uint32_t expected_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer.value_or("(none)"));
    std::string error;
    WsOptions options;
    options.subprotocol = c.offer;
    auto client = WsClient::connect(options, &error);
    EXPECT_EQ(client != nullptr, c.accepted) << error;
    if (!c.accepted) {
      EXPECT_NE(error.find("declined"), std::string::npos) << error;
      continue;
    }
    const auto hello = client->wait_for_response("hello");
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ((*hello)["connection_id"], expected_id++) << "rejected upgrades take no id";
  }
}

TEST_F(WebSocket, IdsCountUpNeverReusedAndHelloDescribesTheConnection) {
  WsOptions first_options;
  first_options.origin = "http://localhost:11711";
  first_options.target = "/main.html?x=1";
  auto [first, first_id] = session_->join(first_options);
  ASSERT_EQ(first_id, 100u);
  auto [second, second_id] = session_->join();
  EXPECT_EQ(second_id, 101u);

  // The first client hears of the second.
  const auto added = first->wait_for([](const json& v) { return v.value("new_connection", 0) == 101; });
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ((*added)["connections"],
            json::parse(R"([{"id":100,"uri":"http://localhost:11711/main.html?x=1"},{"id":101,"uri":"/"}])"));

  second->close();
  auto [third, third_id] = session_->join();
  EXPECT_EQ(third_id, 102u);
}

TEST_F(WebSocket, PingPongInvalidJsonAndEnvelope) {
  auto [client, id] = session_->join();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->ping("are-you-there"), "are-you-there");

  // Nothing the agent cannot parse closes the connection.
  for (const char* bad : {"{bad json", "", "[", "\"just a string\"", "[\"info\", 5]"}) {
    ASSERT_TRUE(client->send(bad)) << bad;
  }
  ASSERT_TRUE(client->send(R"(["info"])"));
  const auto text = client->read();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"response\":\"info!!\"}\n") << "nothing answered the bad frames";

  // Binary frames are ignored.
  ASSERT_TRUE(client->send(R"({"cmd":"info"})", true));
  ASSERT_TRUE(client->send(R"({"cmd":"nosuch"})"));
  EXPECT_EQ(client->read(),
            "{\"command\":{\"cmd\":\"nosuch\"},\"msg\":\"command not implemented\",\"response\":\"agenterror\"}\n");
}

TEST_F(WebSocket, TxRelaysToOneOrAll) {
  auto [a, a_id] = session_->join();
  auto [b, b_id] = session_->join();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->send(R"({"cmd":"tx","to":101,"text":"hi","n":[1]})"));
  const auto to_b = b->wait_for_response("msg");
  ASSERT_TRUE(to_b.has_value());
  EXPECT_EQ(*to_b, json::parse(R"({"from":100,"n":[1],"response":"msg","text":"hi"})"));

  ASSERT_TRUE(b->send(R"({"cmd":"tx","to":"0","text":"all"})"));
  for (auto* client : {a.get(), b.get()}) {
    const auto got = client->wait_for_response("msg");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, json::parse(R"({"from":101,"response":"msg","text":"all"})"));
  }

  ASSERT_TRUE(a->send(R"({"cmd":"tx","text":"nobody"})"));
  const auto error = a->wait_for_response("agenterror");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ((*error)["msg"], "missing parameters");
}

TEST_F(WebSocket, CloseDeliversTheCloseStringGoodbyeBroadcastsTwice) {
  auto [a, a_id] = session_->join();
  auto [b, b_id] = session_->join();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->send(R"({"cmd":"close","connection":101})"));
  const auto close_text = b->wait_for([](const json& v) { return v.is_string(); });
  ASSERT_TRUE(close_text.has_value());
  EXPECT_EQ(*close_text, "!close");

  ASSERT_TRUE(b->send(R"(["goodbye"])"));
  const auto first = a->wait_for([](const json& v) { return v.value("closed_connection", 0) == 101; });
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE((*first)["connections"].is_null());
  const auto second = a->wait_for([](const json& v) { return v.value("closed_connection", 0) == 101; });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["connections"], json::parse(R"([{"id":100,"uri":"/"}])"));
}

TEST_F(WebSocket, DiagAndServersReport) {
  auto [a, a_id] = session_->join();
  auto [b, b_id] = session_->join();
  ASSERT_TRUE(a->send(R"({"cmd":"diag"})"));
  const auto diag = a->wait_for_response("diag");
  ASSERT_TRUE(diag.has_value());
  EXPECT_EQ(*diag, json::parse(R"({"response":"diag","server":{"num_connections":2}})"));

  ASSERT_TRUE(a->send(R"({"cmd":"servers","http":"stop"})"));
  for (auto* client : {a.get(), b.get()}) {
    const auto servers = client->wait_for_response("servers");
    ASSERT_TRUE(servers.has_value());
    EXPECT_EQ((*servers)["status"], json::parse(R"([{"http":false},{"ws":true},{"tcp":false}])"));
  }
}

TEST_F(WebSocket, CloseFrameAndBrokenConnectionGiveDifferentLists) {
  auto [watcher, watcher_id] = session_->join();
  auto [polite, polite_id] = session_->join();
  auto [rude, rude_id] = session_->join();
  ASSERT_TRUE(watcher && polite && rude);

  polite->close();
  const auto after_close =
      watcher->wait_for([](const json& v) { return v.value("closed_connection", 0) == 101; });
  ASSERT_TRUE(after_close.has_value());
  EXPECT_EQ((*after_close)["connections"], json::parse(R"([{"id":100,"uri":"/"},{"id":102,"uri":"/"}])"));

  rude->drop();
  const auto after_drop =
      watcher->wait_for([](const json& v) { return v.value("closed_connection", 0) == 102; });
  ASSERT_TRUE(after_drop.has_value());
  EXPECT_EQ((*after_drop)["connections"], json::parse(R"([{"id":100,"uri":"/"},{"id":102,"uri":"/"}])"))
      << "a broken connection is still listed when its peers hear of it";
  ASSERT_TRUE(watcher->send(R"(["diag"])"));
  const auto diag = watcher->wait_for_response("diag");
  ASSERT_TRUE(diag.has_value());
  EXPECT_EQ((*diag)["server"]["num_connections"], 1);
}

TEST_F(WebSocket, OversizedAndInvalidFramesCloseOnlyTheirClient) {
  auto [bystander, bystander_id] = session_->join();
  auto [big, big_id] = session_->join();
  auto [garbled, garbled_id] = session_->join();
  ASSERT_TRUE(bystander && big && garbled);

  // Reads what is still queued for the client until the agent closes it.
  const auto close_code_of = [](WsClient& client) {
    while (client.read(30s)) {
    }
    return client.close_code();
  };
  // Masking 64 MiB takes the client a while on a busy machine: generous waits below.
  big->send(std::string((64u << 20) + 1, ' '));
  EXPECT_EQ(close_code_of(*big), 1009);

  garbled->send("{\"cmd\":\"info\",\"x\":\"\xff\xfe\"}");
  EXPECT_EQ(close_code_of(*garbled), 1007);

  ASSERT_TRUE(bystander->send(R"(["info"])"));
  EXPECT_TRUE(bystander->wait_for_response("info!!", 30s).has_value());
  EXPECT_NE(session_->agent().log().find("sent a message over"), std::string::npos);
}

TEST_F(WebSocket, SavebinFramesStoreObjects) {
  auto [client, id] = session_->join();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send("savebin:notes.txt:line one\nline: two"));
  const auto saved = client->wait_for_response("savebin");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, json::parse(R"({"name":"notes.txt","response":"savebin"})"));
  EXPECT_EQ(bk::test::read_file(session_->agent().data() / "obj" / "notes.txt"), "line one\nline: two");

  // No second colon within 256 bytes: dropped silently; the connection goes on.
  ASSERT_TRUE(client->send("savebin:" + std::string(300, 'n') + ":late"));
  ASSERT_TRUE(client->send("savebin:../../outside.txt:x"));
  const auto refused = client->wait_for_response("savebin");
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->contains("error"));
  EXPECT_EQ((*refused)["name"], "../../outside.txt");
  EXPECT_FALSE(std::filesystem::exists(session_->agent().data().path().parent_path() / "outside.txt"));
  EXPECT_FALSE(std::filesystem::exists(session_->agent().data() / "outside.txt"));
}

// Load: every client sends numbered "tx" messages to itself and must get every one back,
// in order; clients that vanish mid-stream leave the others untouched.
TEST_F(WebSocket, HundredClientsEachGetAllTheirMessagesInOrder) {
  constexpr int kClients = 100;
  constexpr int kMessages = 200;
  std::vector<std::unique_ptr<WsClient>> clients;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < kClients; ++i) {
    auto [client, id] = session_->join();
    ASSERT_TRUE(client);
    clients.push_back(std::move(client));
    ids.push_back(id);
  }
  std::vector<std::unique_ptr<WsClient>> quitters;
  for (int i = 0; i < 5; ++i) quitters.push_back(session_->join().client);

  for (int n = 0; n < kMessages; ++n) {
    for (int i = 0; i < kClients; ++i) {
      ASSERT_TRUE(clients[i]->send(json{{"cmd", "tx"}, {"to", ids[i]}, {"seq", n}}.dump()));
    }
    if (n == kMessages / 2) {
      for (auto& q : quitters) {
        q->send(R"({"cmd":"tx","to":0,"seq":-1})");
        q->drop();
      }
    }
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(ids[i]);
    int next = 0;
    while (next < kMessages) {
      const auto msg = clients[i]->wait_for(
          [](const json& v) { return v.value("response", "") == "msg" && v.value("seq", -2) >= 0; }, 20s);
      ASSERT_TRUE(msg.has_value()) << "lost after " << next;
      ASSERT_EQ((*msg)["seq"], next) << "out of order";
      ASSERT_EQ((*msg)["from"], ids[i]);
      ++next;
    }
  }
}

}  // namespace
