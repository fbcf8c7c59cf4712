// The WebSocket server and the connection commands, through a real client against the
// bkagent program (WebSocket only: flags 0x600).
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "agent_session.h"
#include "isolated_network.h"
#include "private_temp_root.h"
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
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use session_
    // unchecked.
    ASSERT_TRUE(session_->started());
  }

  // Connects and reads the hello; the client and its connection id.
  std::pair<std::unique_ptr<WsClient>, std::uint32_t> join(const WsOptions& options = {}) {
    auto joined = session_->join(options);
    return {std::move(joined.client), joined.id};
  }

  // The HTTP status of the agent's answer to an upgrade request with that Origin; 0 when
  // none came within a few seconds.
  static unsigned upgrade_status(const std::string& origin) {
    namespace net = boost::asio;
    namespace http = boost::beast::http;
    net::io_context io;
    boost::beast::tcp_stream stream(io);
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request{http::verb::get, "/", 11};
    request.set(http::field::host, "127.0.0.1:11772");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_protocol, "brask-websocket");
    request.set(http::field::origin, origin);
    http::response<http::string_body> response;
    bool answered = false;
    // This deadline is set once and covers connecting, writing and reading together, so the whole
    // exchange has five seconds.
    stream.expires_after(5s);
    // The three steps are chained through their handlers, which refer to the locals above. An
    // error or the deadline ends the chain with answered still false; io.run() returns when no
    // handler is left, so the locals outlive them.
    stream.async_connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 11772),
                         [&](boost::beast::error_code ec) {
                           if (ec) return;
                           http::async_write(stream, request, [&](boost::beast::error_code ec, std::size_t) {
                             if (ec) return;
                             http::async_read(stream, buffer, response,
                                              [&](boost::beast::error_code ec, std::size_t) {
                                                answered = !ec;
                                              });
                           });
                         });
    io.run();
    return answered ? response.result_int() : 0;
  }

  // Before the session: the agent's folders are made inside it.
  bk::test::PrivateTempRoot private_tmp_;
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
  // This advances in the accepted case alone: the three rejected offers come first, then "chat,
  // brask-websocket" must get 100 and "brask-websocket" 101. "Brask-Websocket" is among the
  // rejected, so the name is matched with case.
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

// Pages of other sites cannot open the agent's WebSocket; its own pages, the origins
// config.json lists and clients without an Origin can.
TEST_F(WebSocket, UpgradesFromForeignOriginsAreRefused) {
  // The fixture's agent has the same flags, and upgrade_status connects to a fixed port, so that
  // agent must be gone before this test starts another with its own config.
  session_.reset();
  const auto agent = std::make_unique<bk::test::AgentProcess>(
      "0x600", std::vector<std::string>{}, R"({"allowed_origins":["http://example.test:8080", 7]})");
  ASSERT_TRUE(agent->ready()) << agent->process().err();
  const struct {
    const char* origin;  // "" sends none
    bool accepted;
  } cases[] = {
      {"", true},
      {"http://127.0.0.1:11711", true},
      {"http://localhost:11711", true},
      {"http://example.test:8080", true},
      {"http://evil.example", false},
      {"http://127.0.0.1:8000", false},
      {"http://example.test:8081", false},
      {"null", false},
  };
  std::uint32_t expected_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    WsOptions options;
    options.origin = c.origin;
    options.target = "/page";
    std::string error;
    auto client = WsClient::connect(options, &error);
    EXPECT_EQ(client != nullptr, c.accepted) << error;
    if (!c.accepted) {
      // The failed connect gives a null client and an error text, so a second, hand-made request
      // is sent to learn the HTTP status.
      EXPECT_EQ(upgrade_status(c.origin), 403);
      EXPECT_NE(agent->log().find(std::string("origin ") + c.origin + " is not one of the agent's pages"),
                std::string::npos);
      continue;
    }
    const auto hello = client->wait_for_response("hello");
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ((*hello)["connection_id"], expected_id++) << "refused upgrades take no id";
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
  // Client 101 has closed, but the counter goes on to 102, so an id that a peer still remembers
  // cannot come to mean another client.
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
  // The error returns the whole command it could not run. Had the binary info frame been run, its
  // reply would be read here first.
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
  // The relayed object keeps the sender's own members, loses "cmd" and "to", and gains "from" and
  // "response".
  EXPECT_EQ(*to_b, json::parse(R"({"from":100,"n":[1],"response":"msg","text":"hi"})"));

  // Id 0 addresses all clients, here given as a string and in the load test as a number. The
  // sender is among the receivers, so the loop expects the message at both.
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
  // The close command delivers a bare JSON string, not an object, so there is no "response" to
  // wait for. It does not itself end the connection: client 101 can still send goodbye afterwards.
  const auto close_text = b->wait_for([](const json& v) { return v.is_string(); });
  ASSERT_TRUE(close_text.has_value());
  EXPECT_EQ(*close_text, "!close");

  ASSERT_TRUE(b->send(R"(["goodbye"])"));
  // Both broadcasts carry the same closed_connection, so they are told apart by their order: the
  // first has null for the list, the second the clients that remain.
  const auto first = a->wait_for([](const json& v) { return v.value("closed_connection", 0) == 101; });
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE((*first)["connections"].is_null());
  const auto second = a->wait_for([](const json& v) { return v.value("closed_connection", 0) == 101; });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["connections"], json::parse(R"([{"id":100,"uri":"/"}])"));
}

// After "goodbye" the agent closes the connection (a normal Close) once its earlier
// replies are out, and runs nothing the client sends after it.
TEST_F(WebSocket, GoodbyeClosesTheConnectionAndRunsNothingMore) {
  auto [a, a_id] = session_->join();
  auto [b, b_id] = session_->join();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->send(R"(["info"])"));
  ASSERT_TRUE(a->send(R"(["goodbye"])"));
  ASSERT_TRUE(a->send(R"({"cmd":"tx","to":0,"text":"behind the goodbye"})"));
  EXPECT_TRUE(a->wait_for_response("info!!").has_value()) << "the reply before the goodbye was lost";
  while (a->read(5s)) {
  }
  EXPECT_EQ(a->close_code(), 1000) << "no normal Close after goodbye";

  ASSERT_TRUE(b->send(R"({"cmd":"tx","to":0,"text":"marker"})"));
  int departures = 0;
  const auto marker = b->wait_for([&](const json& v) {
    EXPECT_NE(v.value("text", ""), "behind the goodbye");
    if (v.value("closed_connection", 0u) == a_id) ++departures;
    return v.value("text", "") == "marker";
  });
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(departures, 2);
}

TEST_F(WebSocket, DiagAndServersReport) {
  auto [a, a_id] = session_->join();
  auto [b, b_id] = session_->join();
  ASSERT_TRUE(a->send(R"({"cmd":"diag"})"));
  const auto diag = a->wait_for_response("diag");
  ASSERT_TRUE(diag.has_value());
  EXPECT_EQ(*diag, json::parse(R"({"response":"diag","server":{"num_connections":2}})"));

  // The flags start the WebSocket server alone, so http is reported as false here in any case. The
  // report goes to both clients, not just to the one that asked.
  ASSERT_TRUE(a->send(R"({"cmd":"servers","http":"stop"})"));
  for (auto* client : {a.get(), b.get()}) {
    const auto servers = client->wait_for_response("servers");
    ASSERT_TRUE(servers.has_value());
    EXPECT_EQ((*servers)["status"], json::parse(R"([{"http":false},{"ws":true},{"tcp":false}])"));
  }
}

TEST_F(WebSocket, CloseFrameAndBrokenConnectionBothListTheRemainingClients) {
  auto [watcher, watcher_id] = join();
  auto [polite, polite_id] = join();
  auto [rude, rude_id] = join();
  ASSERT_TRUE(watcher && polite && rude);

  // The two ways to leave are taken one after the other, and each list is checked before going on:
  // after 101 closes, 100 and 102 remain; after 102 breaks off, 100 alone.
  polite->close();
  const auto after_close =
      watcher->wait_for([](const json& v) { return v.value("closed_connection", 0) == 101; });
  ASSERT_TRUE(after_close.has_value());
  EXPECT_EQ((*after_close)["connections"], json::parse(R"([{"id":100,"uri":"/"},{"id":102,"uri":"/"}])"));

  rude->drop();
  const auto after_drop =
      watcher->wait_for([](const json& v) { return v.value("closed_connection", 0) == 102; });
  ASSERT_TRUE(after_drop.has_value());
  EXPECT_EQ((*after_drop)["connections"], json::parse(R"([{"id":100,"uri":"/"}])"))
      << "a broken connection is no longer listed when its peers hear of it";
  ASSERT_TRUE(watcher->send(R"(["diag"])"));
  const auto diag = watcher->wait_for_response("diag");
  ASSERT_TRUE(diag.has_value());
  EXPECT_EQ((*diag)["server"]["num_connections"], 1);
}

// A client that sends its Close frame and then neither reads nor closes its socket has
// still left: its peers hear of it at once, not when the closing handshake times out.
TEST_F(WebSocket, CloseFrameTakesEffectWhileTheSocketStaysOpen) {
  auto [watcher, watcher_id] = join();
  auto [lingering, lingering_id] = join();
  ASSERT_TRUE(watcher && lingering);
  ASSERT_TRUE(lingering->send_close_frame_only());
  const auto closed = watcher->wait_for(
      [&](const json& v) { return v.value("closed_connection", 0u) == lingering_id; }, 5s);
  ASSERT_TRUE(closed.has_value()) << session_->agent().log();
  EXPECT_EQ((*closed)["connections"], json::parse(R"([{"id":100,"uri":"/"}])"));
  // The count must already be 1 though the lingering client's socket is still open, so the agent
  // has to stop counting a connection on its Close frame.
  ASSERT_TRUE(watcher->send(R"(["diag"])"));
  const auto diag = watcher->wait_for_response("diag");
  ASSERT_TRUE(diag.has_value());
  EXPECT_EQ((*diag)["server"]["num_connections"], 1);
  // Announced once: no second closed_connection follows when the socket goes too.
  lingering->drop();
  EXPECT_FALSE(watcher->wait_for(
      [&](const json& v) { return v.value("closed_connection", 0u) == lingering_id; }, 1s));
}

TEST_F(WebSocket, OversizedAndInvalidFramesCloseOnlyTheirClient) {
  auto [bystander, bystander_id] = session_->join();
  auto [big, big_id] = session_->join();
  auto [garbled, garbled_id] = session_->join();
  ASSERT_TRUE(bystander && big && garbled);

  // Reads what is still queued for the client until the agent closes it.
  const auto close_code_of = [](WsClient& client) {
    // The loop ends when read gives nothing, which is the close or thirty seconds of silence; the
    // close code is asked for after that.
    while (client.read(30s)) {
    }
    return client.close_code();
  };
  // Masking 64 MiB takes the client a while on a busy machine: generous waits below.
  big->send(std::string((64u << 20) + 1, ' '));
  // The message is 64 MiB plus one byte, 67,108,865 bytes. Close code 1009 means message too big.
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
  // obj/../../ is the data folder's parent, the test's own temporary folder.
  ASSERT_EQ(session_->agent().data().path().parent_path(), private_tmp_.path());
  EXPECT_EQ(private_tmp_.files(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(session_->agent().data() / "outside.txt"));
}

// A save is answered once the object is stored, and the client's next commands see it;
// another client is served meanwhile.
TEST_F(WebSocket, SavebinIsStoredBeforeTheClientsNextCommand) {
  auto [saver, saver_id] = join();
  auto [other, other_id] = join();
  ASSERT_TRUE(saver && other);
  // Four MiB make the first save long enough to give the commands sent right behind it a chance to
  // overtake it, which the order of objects below would show.
  const std::string first(4u << 20, 'a');
  const std::string second = "second version";
  ASSERT_TRUE(saver->send("savebin:big.txt:" + first));
  ASSERT_TRUE(saver->send(R"({"cmd":"getbin","name":"big.txt"})"));
  ASSERT_TRUE(saver->send("savebin:big.txt:" + second));
  ASSERT_TRUE(saver->send(R"({"cmd":"getbin","name":"big.txt"})"));
  ASSERT_TRUE(other->send(R"(["info"])"));
  EXPECT_TRUE(other->wait_for_response("info!!", 30s).has_value());

  // Objects read back and save answers travel different ways to the client, so only the
  // order within each kind is certain.
  std::vector<std::string> objects;
  int answers = 0;
  while (objects.size() < 2 || answers < 2) {
    const auto text = saver->read(30s);
    if (!text) break;
    if (text->starts_with("bin:")) {
      objects.push_back(*text);
      continue;
    }
    // With exceptions turned off, text that is not JSON becomes a discarded value, for which
    // is_object is false, so it is skipped.
    const auto value = json::parse(*text, nullptr, false);
    if (value.is_object() && value.value("response", "") == "savebin") {
      EXPECT_EQ(value, json::parse(R"({"name":"big.txt","response":"savebin"})"));
      ++answers;
    }
  }
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(objects, (std::vector<std::string>{"bin:big.txt:" + first, "bin:big.txt:" + second}));
  EXPECT_EQ(bk::test::read_file(session_->agent().data() / "obj" / "big.txt"), second);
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

  // Sending goes round by round, and the test reads nothing until all 20,000 messages are out, so
  // replies for all the clients pile up meanwhile.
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
      // The quitters' broadcasts have seq -1, and a message without seq gets the default -2;
      // requiring at least 0 skips both. Notices of joining and leaving are skipped as well,
      // having no "msg" response.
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

namespace {

// A stopping agent says goodbye: each client sees a Close frame with 1001 (going away)
// instead of a dropped connection (1006).
TEST_F(WebSocket, StoppingAgentSendsGoingAway) {
  auto [first, first_id] = join();
  auto [second, second_id] = join();
  ASSERT_TRUE(first && second);
  // The call waits for the process to exit, and 0 requires an orderly end after SIGTERM. The
  // clients read afterwards, from what has already been sent to them.
  EXPECT_EQ(session_->agent().stop(), 0);
  for (auto* client : {first.get(), second.get()}) {
    // Earlier notices, such as the second client's joining, have to be read away before the close
    // can be seen.
    while (client->read(5s)) {
    }
    EXPECT_EQ(client->close_code(), 1001);
  }
}

}  // namespace
