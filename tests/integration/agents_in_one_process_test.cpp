// Two agents in one process, each built from options of its own: each searches only its
// own extra port, keeps its objects in its own data folder and tells its clients so.
// Nothing is set for the whole process, so neither can see the other's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/message.h"
#include "head_emulator.h"
#include "isolated_network.h"
#include "process/event_loop.h"
#include "temp_dir.h"

namespace bk::test {
namespace {

using nlohmann::json;

// An event loop on a data folder of its own whose only head port is extra_port; its
// messages are read from the server channel it answers on.
class Agent {
 public:
  explicit Agent(const std::string& extra_port) {
    AgentOptions options{.data = DataFolder(data_.path()), .package = "agent on " + extra_port};
    options.extra_ports = {extra_port};
    options.search_only_extra_ports = true;
    loop_ = std::make_unique<EventLoop>(options, ServerLink(server_));
    loop_->register_commands();
  }

  const TempDir& data() const { return data_; }
  EventLoop& loop() { return *loop_; }

  // What the agent sent while it handled the command from connection 100.
  std::vector<json> ask(const json& command) {
    loop_->process_event(Event::client_message(command, 100));
    std::vector<json> sent;
    take_sent(sent);
    return sent;
  }
  // The one message named response among those the command brought, once the loop has
  // run what workers handed back to it meanwhile (a search's results), as run() would.
  json answer(const json& command, const std::string& response) {
    std::vector<json> sent = ask(command);
    const auto answered = [&] {
      return std::ranges::any_of(sent, [&](const json& m) { return m.value("response", "") == response; });
    };
    while (!answered()) {
      const auto event = loop_->clone_tx()->recv_for(std::chrono::seconds(60));
      if (!event) break;
      loop_->process_event(*event);
      take_sent(sent);
    }
    json found;
    for (json& message : sent) {
      if (message.value("response", "") != response) continue;
      EXPECT_TRUE(found.is_null()) << "two " << response << " answers";
      found = std::move(message);
    }
    return found;
  }

 private:
  void take_sent(std::vector<json>& sent) {
    while (auto message = server_->try_recv()) sent.push_back(message->value);
  }

  TempDir data_;
  ChannelPtr<Message> server_ = Channel<Message>::make();
  std::unique_ptr<EventLoop> loop_;
};

class AgentsInOneProcess : public ::testing::Test {
 protected:
  void SetUp() override { BK_REQUIRE_ISOLATED_NETWORK(); }
};

TEST_F(AgentsInOneProcess, EachSearchesItsOwnPortsAndKeepsItsOwnDataFolder) {
  HeadEmulator v4("v4");
  HeadEmulator v5("v5m5");
  ASSERT_TRUE(v4.started() && v5.started());
  Agent first(v4.device());
  Agent second(v5.device());

  const json found_by_first = first.answer({{"cmd", "simulators"}}, "simulators");
  ASSERT_EQ(found_by_first["simulators"].size(), 1u) << found_by_first;
  EXPECT_EQ(found_by_first["simulators"][0]["unit_type"], 4);
  EXPECT_TRUE(v5.received().empty()) << "the first agent probed the second one's port";
  const json found_by_second = second.answer({{"cmd", "simulators"}}, "simulators");
  ASSERT_EQ(found_by_second["simulators"].size(), 1u) << found_by_second;
  EXPECT_EQ(found_by_second["simulators"][0]["unit_type"], 5);

  EXPECT_TRUE(first.ask({{"cmd", "saveobj"}, {"obj", "note.json"}, {"text", "first"}}).empty());
  EXPECT_TRUE(std::filesystem::exists(first.data().path() / "obj" / "note.json"));
  EXPECT_FALSE(std::filesystem::exists(second.data().path() / "obj" / "note.json"));
  EXPECT_EQ(first.answer({{"cmd", "getobj"}, {"list", ""}}, "getobj")["names"], json({"note.json"}));
  EXPECT_EQ(second.answer({{"cmd", "getobj"}, {"list", ""}}, "getobj")["names"], json::array());

  EXPECT_EQ(first.loop().hello(1, json::array())["storage"], first.data().path().string());
  EXPECT_EQ(second.loop().hello(1, json::array())["storage"], second.data().path().string());
}

}  // namespace
}  // namespace bk::test
