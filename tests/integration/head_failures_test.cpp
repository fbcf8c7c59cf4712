// Every head command that cannot be carried out ends, for its sender, with one
// "agenterror" that keeps the specified "msg" and "command" and says why in "reason".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heads_fixture.h"

namespace {

using bk::test::Heads;
using nlohmann::json;

struct FailureCase {
  json command;        // "sim" is added
  std::string reason;  // what "reason" must contain
};

void expect_agenterror(const std::optional<json>& answer, const json& command,
                       const std::string& reason) {
  ASSERT_TRUE(answer.has_value()) << "no answer";
  EXPECT_EQ((*answer)["response"], "agenterror") << *answer;
  EXPECT_EQ((*answer)["msg"], "unknown error") << *answer;
  EXPECT_EQ((*answer)["command"], command["cmd"]) << *answer;
  ASSERT_TRUE((*answer)["reason"].is_string()) << *answer;
  EXPECT_NE((*answer)["reason"].get<std::string>().find(reason), std::string::npos) << *answer;
}

// A head that is not in the list, whatever the command; a listed head that was never
// connected, for the commands that need one brought up.
TEST_F(Heads, CommandsOnAHeadTheyCannotUseSayWhy) {
  add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  const std::string missing = "BK9";
  ASSERT_NE(serial, missing);
  const std::string not_listed = "head BK9 is not in the head list";
  const std::vector<std::pair<std::string, FailureCase>> cases = {
      {missing, {{{"cmd", "simconnect"}}, not_listed}},
      {missing, {{{"cmd", "simdisconnect"}}, not_listed}},
      {missing, {{{"cmd", "simstatus"}}, not_listed}},
      {missing, {{{"cmd", "simconnection"}}, not_listed}},
      {missing, {{{"cmd", "simprime"}, {"points", json::array()}}, not_listed}},
      {missing, {{{"cmd", "simlaunch"}}, not_listed}},
      {missing, {{{"cmd", "simstop"}}, not_listed}},
      {missing, {{{"cmd", "simcontrol"}, {"laser1", true}}, not_listed}},
      {missing, {{{"cmd", "simread"}, {"addr", 0}, {"count", 4}}, not_listed}},
      {missing, {{{"cmd", "simfirmware"}, {"hex", ":00000001FF"}}, not_listed}},
      {missing, {{{"cmd", "imager"}, {"imager", 1}}, not_listed}},
      {serial, {{{"cmd", "simcontrol"}, {"laser1", true}}, serial + " is not ready"}},
      {serial, {{{"cmd", "simpoint"}, {"points", json::array()}}, serial + " is not ready"}},
  };
  for (const auto& [sim, c] : cases) {
    json command = c.command;
    command["sim"] = sim;
    SCOPED_TRACE(command.dump());
    expect_agenterror(answer_of(client(), command), command, c.reason);
  }
}

}  // namespace
