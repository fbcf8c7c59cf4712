// The head list as every client sees it: each change of the head table (the opener
// leaving, an unplug, a failed head) reaches the clients that did not cause it, and a
// head keeps the name it was first found under for as long as its port is the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "heads_fixture.h"

namespace {

using bk::test::Heads;
using bk::test::WsClient;
using nlohmann::json;
using namespace std::chrono_literals;

// The state of serial in a "simulators" list, -1 when the list lacks it.
int state_in(const json& list, const std::string& serial) {
  for (const auto& entry : list.value("simulators", json::array())) {
    if (entry.value("serial", "") == serial) return entry.value("state", -1);
  }
  return -1;
}

// The next "simulators" list the client hears that satisfies wanted; sent by the agent
// on its own, since the client asks for nothing meanwhile.
std::optional<json> next_list(WsClient& client, const std::function<bool(const json&)>& wanted) {
  return client.wait_for([&](const json& v) { return v.value("response", "") == "simulators" && wanted(v); },
                         10s);
}

TEST_F(Heads, OpenerLeavingSendsTheListToTheOthersAndTheHeadKeepsItsName) {
  add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  auto opener = connect_client();
  connect_head(*opener, serial);
  opener->drop();
  const auto emptied = next_list(client(), [](const json& v) { return v["simulators"].empty(); });
  ASSERT_TRUE(emptied.has_value()) << "the close reached no other client: " << agent().log();

  // Found again on the same port: the same name, and it answers under it.
  const json found = search();
  ASSERT_EQ(found["simulators"].size(), 1u) << found;
  EXPECT_EQ(found["simulators"][0]["serial"], serial) << "found again under a new name";
  connect_head(client(), serial);
  const auto stopped = answer_of(client(), {{"cmd", "simstop"}, {"sim", serial}});
  EXPECT_FALSE(stopped.has_value()) << *stopped;
}

// The files a head's bring-up saves carry its name: brought up, closed with its opener,
// found and brought up again, it has saved them under one name only.
TEST_F(Heads, CalibrationFilesKeepOneNameAcrossAClose) {
  add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  auto opener = connect_client();
  ASSERT_TRUE(opener->send(json({{"cmd", "simconnect"}, {"sim", serial}}).dump()));
  ASSERT_TRUE(next_list(*opener, [&](const json& v) { return state_in(v, serial) == 4; }).has_value())
      << agent().log();
  opener->drop();
  ASSERT_TRUE(next_list(client(), [](const json& v) { return v["simulators"].empty(); }).has_value());
  EXPECT_EQ(only_head(), serial);
  bring_up(serial);

  std::set<std::string> stems;
  for (const auto& entry : std::filesystem::directory_iterator(agent().data().path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("BK")) stems.insert(entry.path().stem().string());
  }
  EXPECT_EQ(stems, (std::set<std::string>{serial}));
}

// A head on the network, unplugged (its emulator gone) and plugged in again at the same
// address: the list without it reaches the others, and the search finds it under its name.
TEST_F(Heads, HeadRepluggedTheSamePortKeepsItsName) {
  const std::vector<std::string> at{"--tcp", "127.0.0.2", "--wifi-addr", "127.0.0.2"};
  add_head("v5m6", at);
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  auto watcher = connect_client();
  heads_.clear();
  const auto without = [&](const json& v) { return state_in(v, serial) == -1; };
  ASSERT_TRUE(next_list(*watcher, without).has_value()) << agent().log();
  ASSERT_TRUE(next_list(client(), without).has_value());

  // A search in between, with nothing to find, does not use the name up.
  EXPECT_TRUE(search()["simulators"].empty());
  add_head("v5m6", at);
  const json found = search();
  ASSERT_EQ(found["simulators"].size(), 1u) << found;
  EXPECT_EQ(found["simulators"][0]["serial"], serial) << "found again under a new name";
}

// A head that answers a command with its error frame is failed: every client hears the
// list with it in that state, not only its own description.
TEST_F(Heads, FailedHeadSendsTheListToEveryClient) {
  auto& head = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  auto watcher = connect_client();
  ASSERT_TRUE(head.control("fail 85"));
  ASSERT_TRUE(client().send(json({{"cmd", "simstop"}, {"sim", serial}}).dump()));
  const auto failed = next_list(*watcher, [&](const json& v) { return state_in(v, serial) == 0x80; });
  EXPECT_TRUE(failed.has_value()) << agent().log();
}

// A search that changed the table sends its list once: the change it made is not
// announced a second time. The table's notices are queued before the list goes out, so
// an "info" sent once the list is heard is answered after them.
TEST_F(Heads, SearchThatChangedTheTableSendsOneList) {
  add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto watcher = connect_client();
  ASSERT_EQ(search()["simulators"].size(), 1u);
  ASSERT_TRUE(next_list(*watcher, [](const json&) { return true; }).has_value());
  ASSERT_TRUE(watcher->send(R"(["info"])"));
  int lists = 0;
  const auto answered = watcher->wait_for([&](const json& v) {
    if (v.value("response", "") == "simulators") ++lists;
    return v.value("response", "") == "info!!";
  }, 10s);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(lists, 0) << "the search's list came twice";
}

}  // namespace
