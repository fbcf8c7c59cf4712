// Clients on other machines, and what config.json "lan_access" lets them do. The agent
// listens on every interface; a veth pair gives the test's namespace a second address, and
// a client connecting to it is, to the agent, a client on the local network.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agent_process.h"
#include "isolated_network.h"
#include "tcp_client.h"
#include "temp_dir.h"
#include "veth_pair.h"
#include "ws_client.h"

namespace {

using bk::test::AgentProcess;
using bk::test::TcpClient;
using bk::test::WsClient;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kLanAddress = "10.202.0.1";
constexpr std::uint16_t kTcpPort = 11773;

class LanAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    veth_ = std::make_unique<bk::test::VethPair>("bkl", kLanAddress);
    ASSERT_TRUE(veth_->created());
    bk::test::write_file(secret_.path() / "secret.txt", "the user's own file");
  }

  void start_agent(const std::string& config) {
    // No HTTP server: the WebSocket and the TCP command port are the clients' ways in.
    agent_ = std::make_unique<AgentProcess>("0x200", std::vector<std::string>{"--only-extra-ports"}, config);
    ASSERT_TRUE(agent_->ready()) << agent_->log();
  }

  // The reply to command over TCP from host: the first message after the hello and the
  // client lists.
  static json tcp_answer(const std::string& host, const json& command) {
    TcpClient client(kTcpPort, 10s, host);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(command.dump() + "\n"));
    while (const auto message = client.next_message(10s)) {
      const std::string response = message->value("response", "");
      if (response != "hello" && response != "clients") return *message;
    }
    ADD_FAILURE() << "no answer to " << command;
    return nullptr;
  }

  static bool refused(const json& answer) {
    return answer.value("response", "") == "agenterror" &&
           answer.value("msg", "").find("lan_access") != std::string::npos;
  }

  json read_secret() const {
    return {{"cmd", "ajax"}, {"file", (secret_.path() / "secret.txt").string()}};
  }

  std::unique_ptr<bk::test::VethPair> veth_;
  bk::test::TempDir secret_;
  std::unique_ptr<AgentProcess> agent_;
};

// Commands that reach files outside the agent's folders, programs or device firmware:
// refused before anything runs (none of these is allowed to act, so none may answer
// anything but the refusal).
const json kLocalOnly[] = {
    {{"cmd", "ajax"}, {"dir", "/"}},
    {{"cmd", "fetch"}, {"path", "/etc/passwd"}},
    {{"cmd", "saveas"}, {"path", "/tmp/bk-lan-test"}, {"data", "x"}},
    {{"cmd", "projection"}, {"launch", "/bin/true"}},
    {{"cmd", "document"}, {"post", "/bin/true"}},
    {{"cmd", "simdriver"}, {"execute", "/bin/true"}},
    {{"cmd", "simfirmware"}, {"sim", "BK1"}},
    {{"cmd", "locale"}, {"install", "../x"}, {"translation", json::object()}},
    {{"cmd", "support"}, {"show", true}},
};

TEST_F(LanAccess, UiModeRefusesLocalOnlyCommandsFromTheLanAndServesTheRest) {
  ASSERT_NO_FATAL_FAILURE(start_agent(""));
  for (const json& command : kLocalOnly) {
    SCOPED_TRACE(command.dump());
    const json answer = tcp_answer(kLanAddress, command);
    EXPECT_TRUE(refused(answer)) << answer;
    EXPECT_EQ(answer["command"], command["cmd"]);
  }
  // The same file read works from this machine, and everyday commands from the LAN.
  const json local = tcp_answer("127.0.0.1", read_secret());
  EXPECT_EQ(local["content"], "the user's own file") << local;
  EXPECT_EQ(tcp_answer(kLanAddress, {{"cmd", "info"}})["response"], "info!!");
  EXPECT_EQ(tcp_answer(kLanAddress, {{"cmd", "ajax"}})["msg"], "missing parameters");
  // The log names the refused connection.
  EXPECT_NE(agent_->log().find(std::string("on another machine (") + kLanAddress), std::string::npos);

  // A WebSocket client on the LAN is held to the same rule.
  bk::test::WsOptions from_lan;
  from_lan.host = kLanAddress;
  auto remote = WsClient::connect(from_lan);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(remote->send(read_secret().dump()));
  const auto answer = remote->wait_for([](const json& v) {
    const std::string response = v.value("response", "");
    return response == "agenterror" || response == "file";
  });
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(refused(*answer)) << *answer;
  auto local_ws = WsClient::connect();
  ASSERT_TRUE(local_ws);
  ASSERT_TRUE(local_ws->send(read_secret().dump()));
  const auto content = local_ws->wait_for_response("file");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ((*content)["content"], "the user's own file");
}

// A command the README names as refused from the LAN, with the members that make it so
// (none: the command whatever its parameters).
struct ReadmeLocalOnly {
  std::string name;
  std::vector<std::string> with_members;
};

// The README's list under "Who can reach the agent": the names between "They are:" and
// "Everything else is allowed", each optionally followed by with "member" or "member".
std::vector<ReadmeLocalOnly> readme_local_only() {
  // Lines are wrapped anywhere: every run of white space counts as one space.
  const std::string readme =
      std::regex_replace(bk::test::read_file(BK_README), std::regex(R"(\s+)"), " ");
  const auto start = readme.find("They are:");
  const auto end = readme.find("Everything else is allowed", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  const std::string list = readme.substr(start, end - start);
  static const std::regex token(R"re("([a-z_]+)"|\b(with|or)\b|[^\s"]+)re");
  std::vector<ReadmeLocalOnly> commands;
  bool in_members = false;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), token); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    if (m[1].matched) {
      if (in_members && !commands.empty()) {
        commands.back().with_members.push_back(m[1]);
      } else {
        commands.push_back({m[1], {}});
      }
    } else if (m[2].matched) {
      in_members = true;
    } else {
      in_members = false;
    }
  }
  return commands;
}

TEST_F(LanAccess, EveryCommandTheReadmeListsIsRefusedFromTheLanByName) {
  const auto listed = readme_local_only();
  ASSERT_GE(listed.size(), 15u) << "the README's list was not found whole";
  ASSERT_NO_FATAL_FAILURE(start_agent(""));
  for (const auto& command : listed) {
    SCOPED_TRACE(command.name);
    json refused_one = {{"cmd", command.name}};
    for (const auto& member : command.with_members) {
      json with_member = refused_one;
      with_member[member] = "/";
      const json answer = tcp_answer(kLanAddress, with_member);
      EXPECT_TRUE(refused(answer)) << with_member << " answered " << answer;
      EXPECT_EQ(answer["command"], command.name);
    }
    const json answer = tcp_answer(kLanAddress, refused_one);
    // Only with one of its members, if it names any.
    EXPECT_EQ(refused(answer), command.with_members.empty()) << refused_one << " answered " << answer;
  }
}

TEST_F(LanAccess, FullModeLetsTheLanDoEverything) {
  ASSERT_NO_FATAL_FAILURE(start_agent(R"({"lan_access":"full"})"));
  const json answer = tcp_answer(kLanAddress, read_secret());
  EXPECT_EQ(answer["content"], "the user's own file") << answer;
}

}  // namespace
