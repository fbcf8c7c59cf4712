// The connection registry and the server's internal requests.
#include <gtest/gtest.h>

#include "server/connections.h"
#include "server/server.h"

namespace bk {
namespace {

// A responder that records what it was given and can be told to fail.
class RecordingResponder final : public Responder {
 public:
  RecordingResponder(std::string uri, ResponderKind kind, bool fail = false)
      : Responder(std::move(uri)), kind_(kind), fail_(fail) {}
  ResponderKind kind() const override { return kind_; }
  bool send_text(std::string_view line) override {
    // The text is recorded before the outcome is decided, so a responder told to fail still shows
    // what it was offered.
    texts.emplace_back(line);
    return !fail_;
  }
  bool send_binary(std::span<const std::uint8_t> bytes) override {
    binaries.emplace_back(bytes.begin(), bytes.end());
    return !fail_;
  }
  std::vector<std::string> texts;
  std::vector<std::string> binaries;

 private:
  ResponderKind kind_;
  bool fail_;
};

TEST(Connections, IdsFromHundredNeverReusedAndListInOrder) {
  Connections registry;
  auto a = std::make_shared<RecordingResponder>("/a", ResponderKind::WebSocket);
  auto b = std::make_shared<RecordingResponder>("origin/b", ResponderKind::Basic);
  EXPECT_EQ(registry.add(a), 100u);
  EXPECT_EQ(registry.add(b), 101u);
  EXPECT_TRUE(registry.close(100));
  // The first close removed id 100, so a second one finds nothing to close.
  EXPECT_FALSE(registry.close(100));
  auto c = std::make_shared<RecordingResponder>("/c", ResponderKind::External);
  // Id 100 is free by now, yet the new client gets 102: the counter only moves forward, so an old
  // id can't come to mean another client.
  EXPECT_EQ(registry.add(c), 102u);
  EXPECT_EQ(registry.connection_list(),
            json::parse(R"([{"id":101,"uri":"origin/b"},{"id":102,"uri":"/c"}])"));
  EXPECT_EQ(registry.connection_count(), 2u);
}

// The list an event names by its newest id: the clients there were then that are still
// there, whoever joined since.
TEST(Connections, ListUpToAnIdLeavesOutLaterClientsAndThoseGone) {
  Connections registry;
  for (const char* uri : {"/a", "/b", "/c", "/d"}) {
    (void)registry.add(std::make_shared<RecordingResponder>(uri, ResponderKind::WebSocket));
  }
  // The four clients hold ids 100 to 103; closing 101 leaves a gap in the middle for the cases
  // below.
  ASSERT_TRUE(registry.close(101));
  // The limit is inclusive and need not be the id of a present client: 99 lies below the first id
  // and gives an empty list, while 101, already closed, gives the same list as 100.
  const struct {
    std::uint32_t up_to;
    const char* list;
  } cases[] = {
      {99, "[]"},
      {100, R"([{"id":100,"uri":"/a"}])"},
      {101, R"([{"id":100,"uri":"/a"}])"},
      {102, R"([{"id":100,"uri":"/a"},{"id":102,"uri":"/c"}])"},
      {103, R"([{"id":100,"uri":"/a"},{"id":102,"uri":"/c"},{"id":103,"uri":"/d"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry.connection_list(c.up_to), json::parse(c.list)) << c.up_to;
  }
  // Without an argument the list has no upper limit, which equals a limit at the newest id.
  EXPECT_EQ(registry.connection_list(), registry.connection_list(103));
  EXPECT_EQ(registry.newest_id(), 103u);
}

TEST(Connections, SendingAddsOneLineFeedAndCountsSuccessfulWrites) {
  Connections registry;
  auto ws = std::make_shared<RecordingResponder>("/ws", ResponderKind::WebSocket);
  auto tcp = std::make_shared<RecordingResponder>("/tcp", ResponderKind::Basic);
  auto broken = std::make_shared<RecordingResponder>("/gone", ResponderKind::WebSocket, true);
  registry.add(ws);
  registry.add(tcp);
  registry.add(broken);

  // Target 0 addresses all three clients; the broken one returns false, so the count is 2. The
  // expected texts have "a" before "response" because the JSON object sorts its keys.
  EXPECT_EQ(registry.process_message(0, Message::from_json({{"response", "x"}, {"a", 1}}, 0)), 2u);
  EXPECT_EQ(registry.send_message(101, "{}"), 1u);
  // An id nobody holds is no error, just zero successful writes.
  EXPECT_EQ(registry.send_message(999, "{}"), 0u);
  EXPECT_EQ(ws->texts, std::vector<std::string>{"{\"a\":1,\"response\":\"x\"}\n"});
  EXPECT_EQ(tcp->texts, (std::vector<std::string>{"{\"a\":1,\"response\":\"x\"}\n", "{}\n"}));
  EXPECT_EQ(registry.connection_count(), 3u) << "a failed write does not unregister";

  // Binary data never goes to TCP command clients.
  const std::uint8_t bytes[] = {1, 2, 3};
  // Of the three clients the TCP one is passed over and the broken one fails, which leaves one
  // successful write.
  EXPECT_EQ(registry.send_binary(0, bytes), 1u);
  EXPECT_TRUE(tcp->binaries.empty());
  EXPECT_EQ(ws->binaries.size(), 1u);
}

TEST(ExternalResponder, TextsWithNulAreNotDeliveredBinaryCarriesItsLength) {
  // Being static, the list can be used by the callback without a capture; it is cleared because it
  // would otherwise keep its entries when the test is repeated in one process.
  static std::vector<std::pair<std::string, std::int32_t>> seen;
  seen.clear();
  ExternalResponder host("local", nullptr, [](std::uint32_t, void*, const char* data, std::int32_t length) {
    // A negative length marks NUL-terminated text; otherwise the length is the number of bytes,
    // which may include zeros.
    seen.emplace_back(length < 0 ? std::string(data) : std::string(data, length), length);
  });
  EXPECT_TRUE(host.send_text("{\"a\":1}\n"));
  // The explicit length 4 keeps the NUL inside the view. As the callback gets text without a
  // length, it would see only "a"; the send is refused and the callback isn't run, hence two
  // entries below, not three.
  EXPECT_FALSE(host.send_text(std::string_view("a\0b\n", 4)));
  const std::uint8_t bytes[] = {0xff, 0, 7};
  EXPECT_TRUE(host.send_binary(bytes));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("{\"a\":1}\n"), -1));
  // The length 3 is given here too, or the expected string would end at its zero byte.
  EXPECT_EQ(seen[1], std::make_pair(std::string("\xff\0\x07", 3), 3));
}

TEST(ServerInternalMessage, RequestsBecomeActions) {
  using Kind = ServerAction::Kind;
  using Actions = std::vector<ServerAction>;
  struct Case {
    const char* request;
    // No value means that the request leaves the server nothing to act on, while an empty list
    // means a well-formed "ctrl" request that changes nothing. In the first case "restart" is no
    // known order, so "ws" adds no action; in the second the number 1 is passed over in the same
    // way. With both "register" and "broadcast" present, only the broadcast becomes an action.
    std::optional<Actions> actions;
  } cases[] = {
      {R"({"req":"ctrl","control":{"tcp":"start","http":"stop","ws":"restart"}})",
       Actions{{Kind::Stop, kHttpBit, nullptr}, {Kind::Start, kTcpBit, nullptr}}},
      {R"({"req":"ctrl","control":{"http":1}})", Actions{}},
      {R"({"req":"ctrl","control":"http"})", std::nullopt},
      {R"({"req":"p2p","data":{"register":{"group":"g"},"broadcast":5}})",
       Actions{{Kind::P2pBroadcast, 0, 5}}},
      {R"({"req":"p2p","data":{"register":{"group":"g"}}})",
       Actions{{Kind::P2pRegister, 0, json{{"group", "g"}}}}},
      {R"({"req":"p2p","data":{"other":1}})", std::nullopt},
      {R"({"req":"p2p","data":[]})", std::nullopt},
      {R"({"req":"nothing"})", std::nullopt},
      {R"({"req":7})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The channel is null here: the requests in this table have their whole outcome in the return
    // value.
    EXPECT_EQ(internal_message(0, json::parse(c.request), nullptr), c.actions);
  }
}

TEST(ServerInternalMessage, DiagnosticsAnswerGoesToTheEventLoop) {
  auto events = Channel<Event>::make();
  // A diagnostics request also returns no actions, but it does have an effect: the connection
  // count passed in, 3, comes back as an event on the channel.
  EXPECT_EQ(internal_message(3, json::parse(R"({"req":"diag"})"), events), std::nullopt);
  // try_recv does not wait, so the event has to be queued by the time internal_message returns.
  auto event = events->try_recv();
  ASSERT_TRUE(event.has_value());
  const auto& internal = std::get<InternalMessage>(event->message);
  EXPECT_EQ(internal.kind, InternalKind::ServerDiagnostics);
  EXPECT_EQ(internal.value, json::parse(R"({"num_connections":3})"));
}

TEST(ServerStatus, BroadcastListsEachServer) {
  auto events = Channel<Event>::make();
  // The mask holds the servers that are running; the WebSocket bit is left out, so "ws" is
  // reported as false rather than omitted.
  Server::broadcast_server_status(events, kHttpBit | kTcpBit);
  auto event = events->try_recv();
  ASSERT_TRUE(event.has_value());
  const auto& forward = std::get<ForwardMessage>(event->message);
  // Id 0 addresses every client, as in process_message.
  EXPECT_EQ(forward.id, 0u);
  // The status is an array of one-key objects, so its order http, ws, tcp is part of the text
  // compared here and does not follow from key sorting.
  EXPECT_EQ(Message::to_string(forward.value),
            R"({"response":"servers","status":[{"http":true},{"ws":false},{"tcp":true}]})");
}

}  // namespace
}  // namespace bk
