// Splitting a TCP client's input into JSON commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tcpserver.h"

namespace {

using bk::json;
using bk::tcpserver::dispatch_commands;

constexpr std::uint32_t kId = 104;
// A marker for the case table, replaced by the length of the input before comparing.
constexpr std::size_t kAll = std::string::npos;  // the whole input
const std::string kPeer = "127.0.0.1:40123";
const bk::ClientOrigin kOrigin{kPeer};

class TcpDispatch : public ::testing::Test {
 protected:
  // The commands posted so far, checking each came from kId at kPeer.
  std::vector<json> posted() {
    std::vector<json> values;
    // Drains the channel, so each call returns only what was posted since the last one.
    while (auto event = events_->try_recv()) {
      const auto* message = std::get_if<bk::ClientMessage>(&event->message);
      if (message == nullptr) {
        ADD_FAILURE() << "not a client message";
        // Carries on after the failure so that no event is left over for the next call.
        continue;
      }
      EXPECT_EQ(message->source, kId);
      EXPECT_EQ(message->origin.peer_address, kPeer);
      values.push_back(message->value);
    }
    return values;
  }

  bk::EventSender events_ = bk::Channel<bk::Event>::make();
};

TEST_F(TcpDispatch, PostsCompleteLinesAndConsumesThem) {
  const json a = {{"cmd", "info"}};
  const json b = json::array({"clients", json::object()});
  struct Case {
    const char* name;
    std::string input;
    std::vector<json> commands;
    // The number of bytes the caller may drop. For the partial line that is 14 for the first
    // command plus 1 for its line feed; the rest has to stay. Dropped and empty lines count as
    // consumed.
    std::size_t consumed;
  } cases[] = {
      {"two in one buffer, in order", a.dump() + "\n" + b.dump() + "\n", {a, b}, kAll},
      {"trailing partial line is left", a.dump() + "\n{\"cmd\":", {a}, a.dump().size() + 1},
      {"no line feed yet", a.dump(), {}, 0},
      {"empty line between commands", a.dump() + "\n\n" + b.dump() + "\n", {a, b}, kAll},
      {"empty line first", "\n" + a.dump() + "\n", {a}, kAll},
      {"empty lines only", "\n\r\n\n", {}, kAll},
      {"carriage return line feed", a.dump() + "\r\n\r\n" + b.dump() + "\r\n", {a, b}, kAll},
      {"invalid JSON dropped", a.dump() + "\nnot json\n{\"cmd\"}\n" + b.dump() + "\n", {a, b}, kAll},
      {"two values on one line dropped", a.dump() + " " + b.dump() + "\n" + b.dump() + "\n", {b}, kAll},
      {"scalar JSON is a command too", "42\n", {json(42)}, kAll},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t expected = c.consumed == kAll ? c.input.size() : c.consumed;
    // Runs before posted(), which does not wait: the commands have to be in the channel by the
    // time the call returns.
    EXPECT_EQ(dispatch_commands(c.input, kId, kOrigin, events_), expected);
    EXPECT_EQ(posted(), c.commands);
  }
}

TEST_F(TcpDispatch, CommandSplitAcrossReadsIsPostedOnceAfterTheSecond) {
  const std::string line = R"({"cmd":"simstatus","id":"A1"})" "\n";
  // Covers every split that leaves at least one byte on each side. The line feed is the last byte,
  // so the first part is incomplete at each cut, even when the JSON itself is whole.
  for (std::size_t cut = 1; cut < line.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The reader keeps what was not consumed and appends the next read to it.
    std::string pending = line.substr(0, cut);
    pending.erase(0, dispatch_commands(pending, kId, kOrigin, events_));
    EXPECT_EQ(pending, line.substr(0, cut));
    EXPECT_TRUE(posted().empty());
    pending += line.substr(cut);
    pending.erase(0, dispatch_commands(pending, kId, kOrigin, events_));
    EXPECT_TRUE(pending.empty());
    // Exactly one command: a first part posted early, or a line posted twice, would show here.
    EXPECT_EQ(posted(), std::vector<json>{json::parse(line)});
  }
}

TEST_F(TcpDispatch, InputIsConsumedEvenWhenTheEventLoopIsGone) {
  events_->close();
  const std::string input = "{\"cmd\":\"info\"}\n{\"cmd\":\"clients\"}\n";
  // Commands that cannot be delivered still count as consumed. Otherwise the reader would keep
  // them and offer them again with the next read.
  EXPECT_EQ(dispatch_commands(input, kId, kOrigin, events_), input.size());
  // A null sender is accepted and gives the same count as a closed channel.
  EXPECT_EQ(dispatch_commands(input, kId, kOrigin, nullptr), input.size());
}

}  // namespace
