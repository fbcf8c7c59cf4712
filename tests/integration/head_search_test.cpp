// Head searches seen from the clients while one is slow: a port where nothing answers
// (bkheadsim's silent model, listed before a real head) keeps the search probing for
// seconds, and the agent answers everybody meanwhile. The search's end is read from the
// log ("N simulators found" is written when its results reach the head table).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "heads_fixture.h"

namespace {

using bk::test::HeadEmulator;
using bk::test::Heads;
using bk::test::WsClient;
using nlohmann::json;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class HeadsBehindASilentPort : public Heads {
 protected:
  // The heads in the order searches probe them, then the agent and a second client.
  void start_with(const std::vector<std::string>& models) {
    for (const auto& model : models) {
      HeadEmulator& added = add_head(model);
      (model == "silent" ? silent_ : head_) = &added;
    }
    ASSERT_NO_FATAL_FAILURE(start_agent());
    bystander_ = connect_client();
    ASSERT_TRUE(bystander_);
  }

  // Waits until the silent port has heard more than `before` frames: a search is on it.
  bool probing_silent(std::size_t before) {
    for (int i = 0; i < 1000 && silent_->received().size() <= before; ++i) std::this_thread::sleep_for(10ms);
    return silent_->received().size() > before;
  }

  // What the agent had done before a search was asked for.
  struct Before {
    std::size_t silent_frames;
    std::size_t search_ends;
  };
  Before before_the_search() {
    return {silent_->received().size(), count_of(agent().log(), "simulators found")};
  }

  // While the search probes the silent port, another client's "info" is answered and
  // the search has not ended: the log holds no more ends than before it was asked for.
  void expect_info_answered_during_the_search(const Before& before) {
    ASSERT_TRUE(probing_silent(before.silent_frames)) << "the search never probed the silent port";
    ASSERT_TRUE(bystander_->send(R"(["info"])"));
    ASSERT_TRUE(bystander_->wait_for_response("info!!", 10s).has_value()) << "info was not answered";
    EXPECT_EQ(count_of(agent().log(), "simulators found"), before.search_ends)
        << "the search ended before info was answered: " << agent().log();
  }

  HeadEmulator* silent_ = nullptr;
  HeadEmulator* head_ = nullptr;
  std::unique_ptr<WsClient> bystander_;
};

TEST_F(HeadsBehindASilentPort, InfoIsAnsweredWhileTheListWaitsForTheSearch) {
  ASSERT_NO_FATAL_FAILURE(start_with({"silent", "v4"}));
  const Before before = before_the_search();
  ASSERT_TRUE(client().send(R"({"cmd":"simulators"})"));
  expect_info_answered_during_the_search(before);
  const auto found = client().wait_for_response("simulators", 60s);
  ASSERT_TRUE(found.has_value()) << agent().log();
  ASSERT_EQ((*found)["simulators"].size(), 1u) << *found;
  EXPECT_EQ((*found)["simulators"][0]["unit_type"], 4);
  EXPECT_EQ(count_of(agent().log(), "simulators found"), 1u);
}

// "simconnect" of a disconnected head searches for it again; meanwhile others are
// answered, and a command for that head waits for the connect instead of overtaking it.
TEST_F(HeadsBehindASilentPort, ConnectingADisconnectedHeadSearchesWithoutHoldingOthers) {
  ASSERT_NO_FATAL_FAILURE(start_with({"v4", "silent"}));
  // The first head found ends this search before the silent port.
  const json found = search({{"limit", 1}});
  ASSERT_EQ(found["simulators"].size(), 1u) << found;
  const std::string serial = found["simulators"][0]["serial"];
  connect_head(client(), serial);
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simdisconnect"}, {"sim", serial}}).has_value());
  const Before before = before_the_search();
  ASSERT_TRUE(client().send(json({{"cmd", "simconnect"}, {"sim", serial}, {"options", {{"ready", true}}}}).dump()));
  expect_info_answered_during_the_search(before);
  // Sent during the search, run after the connect: the head is ready by then (else
  // "not ready (state 1)").
  const auto configured = answer_of(client(), {{"cmd", "simconfig"}, {"sim", serial}});
  EXPECT_FALSE(configured.has_value()) << *configured;
  const json table = search({{"search", "false"}})["simulators"];
  ASSERT_EQ(table.size(), 1u) << table;
  EXPECT_EQ(table[0]["serial"], serial) << "found again under a new name";
  EXPECT_EQ(table[0]["state"], 4);
}

// The agent's stop ends a running search at its next port: the head behind the silent
// port never hears a frame, the requester is told why, and the agent exits cleanly.
TEST_F(HeadsBehindASilentPort, StopEndsTheSearchAtItsNextPort) {
  ASSERT_NO_FATAL_FAILURE(start_with({"silent", "v4"}));
  ASSERT_TRUE(client().send(R"({"cmd":"simulators"})"));
  ASSERT_TRUE(probing_silent(0));
  EXPECT_EQ(agent().stop(), 0);
  const auto answer = client().wait_for_response("agenterror", 10s);
  ASSERT_TRUE(answer.has_value()) << agent().log();
  EXPECT_EQ((*answer)["command"], "simulators");
  EXPECT_EQ((*answer)["reason"], "the agent is stopping");
  EXPECT_TRUE(head_->received().empty()) << "the search went on to the next port";
  const std::string log = agent().log();
  EXPECT_NE(log.find("Search stopped before Usb(" + head_->device() + ")"), std::string::npos) << log;
  EXPECT_EQ(log.find("simulators found"), std::string::npos) << "a stopped search was merged";
}

}  // namespace
