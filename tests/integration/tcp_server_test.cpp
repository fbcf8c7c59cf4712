// The TCP command server: in this process with an event channel of the test's own, and
// as the bkagent program serves it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "child_process.h"
#include "common/event.h"
#include "isolated_network.h"
#include "server/connections.h"
#include "server/tcpserver.h"
#include "tcp_client.h"

namespace {

using bk::test::TcpClient;
using namespace std::chrono_literals;
using nlohmann::json;

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    while (events_->try_recv()) {
    }
    auto server = bk::tcpserver::TcpServer::start(events_, registry_, 0);
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
  }

  void TearDown() override { server_.reset(); }

  // The next event, which must be of kind T. The end of a client's input is answered as
  // the event loop answers it, once the commands before it are handled.
  template <class T>
  std::optional<T> next() {
    auto event = events_->recv_for(30s);
    while (event && finish_if_input_ended(*event)) event = events_->recv_for(30s);
    if (!event) {
      ADD_FAILURE() << "no event";
      return std::nullopt;
    }
    auto* message = std::get_if<T>(&event->message);
    if (message == nullptr) {
      ADD_FAILURE() << "event of another kind: " << event->message.index();
      return std::nullopt;
    }
    return std::move(*message);
  }

  bool finish_if_input_ended(const bk::Event& event) {
    const auto* internal = std::get_if<bk::InternalMessage>(&event.message);
    if (internal == nullptr || internal->kind != bk::InternalKind::ClientInputEnded) return false;
    if (const auto client = registry_->find(internal->value["id"].get<std::uint32_t>())) client->finish();
    return true;
  }

  // Connects a client and returns its id from the connection_started event.
  std::uint32_t connect(TcpClient& client) {
    EXPECT_TRUE(client.connected());
    const auto started = next<bk::ConnectionStarted>();
    if (!started) return 0;
    EXPECT_TRUE(started->connections.is_array());
    EXPECT_EQ(started->connections.back(),
              (json{{"id", started->id}, {"uri", client.address()}}));
    return started->id;
  }

  void expect_command(std::uint32_t id, const TcpClient& client, const json& command) {
    const auto message = next<bk::ClientMessage>();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->value, command);
    EXPECT_EQ(message->source, id);
    EXPECT_EQ(message->origin.peer_address, client.address());
  }

  // The two closed events of a client: the reader's, then the registry's with the list.
  void expect_closed(std::uint32_t id, const json& remaining) {
    const auto first = next<bk::ConnectionClosed>();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, id);
    EXPECT_TRUE(first->connections.is_null());
    const auto second = next<bk::ConnectionClosed>();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->id, id);
    EXPECT_EQ(second->connections, remaining);
    EXPECT_EQ(registry_->find(id), nullptr);
  }

  json entry(std::uint32_t id, const TcpClient& client) const {
    return {{"id", id}, {"uri", client.address()}};
  }

  // Every event the server posts must come through the sender it is handed.
  bk::EventSender events_ = bk::Channel<bk::Event>::make();
  std::shared_ptr<bk::Connections> registry_ = std::make_shared<bk::Connections>();
  std::unique_ptr<bk::tcpserver::TcpServer> server_;
};

const json kInfo = {{"cmd", "info"}};
const json kClients = json::array({"clients", json::object()});
const json kMarker = {{"cmd", "simstatus"}, {"marker", true}};

TEST_F(TcpServerTest, CommandsOfOneSegmentArriveInOrderAndBadLinesAreSkipped) {
  TcpClient client(server_->port());
  const auto id = connect(client);
  ASSERT_TRUE(client.send(kInfo.dump() + "\nnot json\n\r\n\n" + kClients.dump() + "\r\n"));
  expect_command(id, client, kInfo);
  expect_command(id, client, kClients);
  // Nothing else came of that segment: the next event is the next command.
  ASSERT_TRUE(client.send(kMarker.dump() + "\n"));
  expect_command(id, client, kMarker);
}

TEST_F(TcpServerTest, CommandSplitAcrossSegmentsArrivesOnceAfterTheSecond) {
  TcpClient client(server_->port());
  const auto id = connect(client);
  const std::string line = kInfo.dump() + "\n";
  ASSERT_TRUE(client.send(line.substr(0, 5)));
  EXPECT_FALSE(events_->recv_for(300ms).has_value());
  ASSERT_TRUE(client.send(line.substr(5) + kMarker.dump() + "\n"));
  expect_command(id, client, kInfo);
  expect_command(id, client, kMarker);
}

TEST_F(TcpServerTest, RepliesArriveAsTheTextAndTwoLineFeeds) {
  TcpClient client(server_->port());
  const auto id = connect(client);
  const std::string first = R"({"response":"hello","id":1})";
  const std::string second = R"({"response":"clients"})";
  {
    std::lock_guard lock(registry_->mutex());
    EXPECT_EQ(registry_->send_message(id, first), 1u);
    EXPECT_EQ(registry_->send_message(0, second), 1u);
  }
  const std::string expected = first + "\n\n" + second + "\n\n";
  EXPECT_EQ(client.read_bytes(expected.size()), expected);
  // A TCP client takes no binary frames.
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(registry_->send_binary(id, bytes), 0u);
}

TEST_F(TcpServerTest, ClosingAClientPostsTwoClosedEvents) {
  TcpClient leaving(server_->port());
  const auto leaving_id = connect(leaving);
  TcpClient staying(server_->port());
  const auto staying_id = connect(staying);
  leaving.close();
  expect_closed(leaving_id, json::array({entry(staying_id, staying)}));
  staying.close();
  expect_closed(staying_id, json::array());
}

TEST_F(TcpServerTest, ClientSendingTooMuchWithoutLineFeedIsDroppedAlone) {
  TcpClient other(server_->port());
  const auto other_id = connect(other);
  TcpClient flooding(server_->port());
  const auto flooding_id = connect(flooding);

  // In pieces, so that the send stops soon after the server has had enough.
  const std::string piece(1 << 20, 'x');
  bool dropped_while_sending = false;
  for (std::size_t sent = 0; sent <= bk::tcpserver::kMaxPendingInput + piece.size(); sent += piece.size()) {
    if (!flooding.send(piece)) {
      dropped_while_sending = true;
      break;
    }
  }
  EXPECT_TRUE(dropped_while_sending || flooding.wait_closed());
  expect_closed(flooding_id, json::array({entry(other_id, other)}));

  ASSERT_TRUE(other.send(kInfo.dump() + "\n"));
  expect_command(other_id, other, kInfo);
  registry_->send_message(other_id, R"({"still":"here"})");
  EXPECT_EQ(other.next_message(), (json{{"still", "here"}}));
}

TEST_F(TcpServerTest, ClientThatDoesNotReadIsDroppedWhenRepliesPileUp) {
  TcpClient reading(server_->port());
  const auto reading_id = connect(reading);
  TcpClient idle(server_->port());
  const auto idle_id = connect(idle);

  const std::string reply = json{{"response", "big"}, {"data", std::string(1 << 20, 'y')}}.dump();
  // Socket buffers take a few megabytes; the queue takes the rest up to its bound.
  const std::size_t most = 2 * bk::tcpserver::kMaxQueuedOutput / reply.size();
  std::size_t accepted = 0;
  while (accepted < most && registry_->send_message(idle_id, reply) == 1) ++accepted;
  EXPECT_LT(accepted, most) << "the idle client was never dropped";
  expect_closed(idle_id, json::array({entry(reading_id, reading)}));
  EXPECT_TRUE(idle.wait_closed());

  registry_->send_message(reading_id, R"({"still":"here"})");
  EXPECT_EQ(reading.next_message(), (json{{"still", "here"}}));
}

TEST_F(TcpServerTest, StoppingTheServerClosesItsClients) {
  const auto port = server_->port();
  TcpClient client(port);
  const auto id = connect(client);
  server_.reset();
  EXPECT_TRUE(client.wait_closed());
  expect_closed(id, json::array());
  EXPECT_FALSE(TcpClient(port, 0ms).connected());
}

TEST_F(TcpServerTest, PortInUseIsReportedByStart) {
  const auto port = server_->port();
  auto second = bk::tcpserver::TcpServer::start(events_, registry_, port);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("port " + std::to_string(port)), std::string::npos) << second.error();
}

// The bkagent program with only its TCP command server and discovery responder.
class TcpAgent : public ::testing::Test {
 protected:
  void SetUp() override { BK_REQUIRE_ISOLATED_NETWORK(); }
  static constexpr std::uint16_t kPort = 11773;
};

TEST_F(TcpAgent, ServesCommandsAndTellsOthersOfAClosedClientTwice) {
  bk::test::AgentProcess agent("0x300");
  ASSERT_TRUE(agent.ready()) << agent.log();
  TcpClient first(kPort);
  ASSERT_TRUE(first.connected());
  const auto hello = first.next_response("hello");
  ASSERT_TRUE(hello.has_value()) << agent.log();
  TcpClient second(kPort);
  const auto second_hello = second.next_response("hello");
  ASSERT_TRUE(second_hello.has_value()) << agent.log();
  // Everyone hears of the new client first.
  const auto joined = second.next_response("clients");
  ASSERT_TRUE(joined.has_value()) << agent.log();
  EXPECT_TRUE(joined->contains("new_connection")) << *joined;

  // Two commands in one segment give two answers, each a blank-line-terminated text.
  ASSERT_TRUE(second.send(R"({"cmd":"clients"})" "\n" R"(["clients",{}])" "\n"));
  for (int answer = 0; answer < 2; ++answer) {
    SCOPED_TRACE(answer);
    const auto clients = second.next_response("clients");
    ASSERT_TRUE(clients.has_value()) << agent.log();
    EXPECT_EQ(clients->at("connections").size(), 2u) << *clients;
  }

  first.close();
  const auto reader_closed = second.next_response("clients");
  const auto registry_closed = second.next_response("clients");
  ASSERT_TRUE(reader_closed && registry_closed) << agent.log();
  EXPECT_TRUE(reader_closed->at("connections").is_null()) << *reader_closed;
  EXPECT_EQ(registry_closed->at("connections").size(), 1u) << *registry_closed;
  EXPECT_EQ(reader_closed->at("closed_connection"), hello->at("connection_id"));
  EXPECT_EQ(registry_closed->at("closed_connection"), hello->at("connection_id"));
}

// As `printf '{"cmd":"simulators"}\n["info"]' | nc -q 3 localhost 11773` sends them: the
// client ends its input after its commands (the last without a line feed) and still gets
// every reply before the agent closes the connection.
TEST_F(TcpAgent, PipedCommandsGetTheirRepliesBeforeTheClose) {
  bk::test::AgentProcess agent("0x300", {"--only-extra-ports"});
  ASSERT_TRUE(agent.ready()) << agent.log();
  TcpClient piped(kPort);
  ASSERT_TRUE(piped.connected());
  ASSERT_TRUE(piped.send(R"({"cmd":"simulators"})" "\n" R"(["info"])"));
  piped.end_input();
  std::vector<std::string> responses;
  while (const auto message = piped.next_message(20s)) {
    if (message->is_object()) responses.push_back(message->value("response", ""));
  }
  // In this order, with client lists in between.
  std::size_t matched = 0;
  for (const auto& response : responses) {
    if (matched < 3 && response == std::vector<std::string>{"hello", "simulators", "info!!"}[matched]) ++matched;
  }
  EXPECT_EQ(matched, 3u) << ::testing::PrintToString(responses);
  EXPECT_TRUE(piped.wait_closed(5s)) << "the connection stays open after the replies";
}

// "goodbye" ends the connection: the reply queued before it still arrives, then the agent
// closes the socket, and what the client sent behind its goodbye is never run (a "tx" to
// everyone would reach the other client).
TEST_F(TcpAgent, GoodbyeClosesTheConnectionAndRunsNothingMore) {
  bk::test::AgentProcess agent("0x300");
  ASSERT_TRUE(agent.ready()) << agent.log();
  TcpClient leaving(kPort);
  const auto hello = leaving.next_response("hello");
  ASSERT_TRUE(hello.has_value()) << agent.log();
  const auto leaving_id = hello->at("connection_id");
  TcpClient staying(kPort);
  ASSERT_TRUE(staying.next_response("hello").has_value()) << agent.log();

  ASSERT_TRUE(leaving.send(R"(["info"])" "\n" R"(["goodbye"])" "\n"
                           R"({"cmd":"tx","to":0,"text":"behind the goodbye"})" "\n"));
  EXPECT_TRUE(leaving.next_response("info!!").has_value()) << "the reply before the goodbye was lost";
  EXPECT_TRUE(leaving.wait_closed(5s)) << "the connection stays open after goodbye";

  // The one after a later command of its own: everything the other client was sent is in
  // between, and the departure was announced twice, as always.
  ASSERT_TRUE(staying.send(R"({"cmd":"tx","to":0,"text":"marker"})" "\n"));
  int departures = 0;
  while (true) {
    const auto message = staying.next_message(10s);
    ASSERT_TRUE(message.has_value()) << agent.log();
    if (message->value("response", "") == "msg") {
      EXPECT_NE(message->value("text", ""), "behind the goodbye") << agent.log();
      if (message->value("text", "") == "marker") break;
    }
    if (message->value("closed_connection", json()) == leaving_id) ++departures;
  }
  EXPECT_EQ(departures, 2);
}

}  // namespace
