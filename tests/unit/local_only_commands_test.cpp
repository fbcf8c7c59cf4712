// Which commands a client on another machine may not send while "lan_access" is "ui".
#include <gtest/gtest.h>

#include "common/lan_access.h"
#include "process/command_table.h"
#include "process/local_only_commands.h"

namespace bk {
namespace {

// A listed name that the command table does not know fails here and prints itself, so a renamed or
// removed command cannot leave a dead entry in the list. The check runs one way: a command missing
// from the list goes unnoticed.
TEST(LocalOnlyCommands, EveryListedNameIsACommand) {
  const CommandTable table;
  for (const auto& command : local_only_commands()) {
    EXPECT_TRUE(table.contains(command.name)) << command.name;
  }
}

// For "ajax", "document" and "locale" the parameters decide. "document" with just a name is open
// to other machines, and adding "post" makes the same call local-only. "saveas" and "simfirmware"
// are local-only even with an empty object.
TEST(LocalOnlyCommands, SomeAreLimitedOnlyWithTheParameterThatReachesOutside) {
  struct Case {
    const char* name;
    nlohmann::json params;
    bool local_only;
  } cases[] = {
      {"ajax", {{"url", "http://example.test/"}}, false},
      {"ajax", {{"file", "/etc/passwd"}}, true},
      {"ajax", {{"dir", "/"}}, true},
      {"document", {{"name", "report"}}, false},
      {"document", {{"name", "report"}, {"post", "lp"}}, true},
      {"locale", {{"lang", "en_gb"}}, false},
      {"locale", {{"install", "x"}}, true},
      {"saveas", nlohmann::json::object(), true},
      {"simfirmware", nlohmann::json::object(), true},
      {"projection", nullptr, true},
      {"info", nlohmann::json::object(), false},
      {"saveobj", {{"file", "x"}}, false},
      {"simconnect", {{"sim", "BK1"}}, false},
  };
  // The "projection" case passes null, so is_local_only() has to accept parameters that are not an
  // object.
  for (const auto& c : cases) {
    // Several cases share a command name, so the trace needs the parameters as well to tell them
    // apart.
    SCOPED_TRACE(std::string(c.name) + " " + c.params.dump());
    EXPECT_EQ(is_local_only(c.name, c.params), c.local_only);
  }
}

// The match is exact and falls back to the narrower setting: "FULL", the boolean true, a missing
// key and a configuration that is not an object all give Ui.
TEST(LanAccessSetting, OnlyFullOpensEverything) {
  EXPECT_EQ(lan_access_from(nlohmann::json{{"lan_access", "full"}}), LanAccess::Full);
  for (const auto& config : {nlohmann::json(nullptr), nlohmann::json::object(),
                             nlohmann::json{{"lan_access", "ui"}}, nlohmann::json{{"lan_access", "FULL"}},
                             nlohmann::json{{"lan_access", true}}, nlohmann::json::array()}) {
    SCOPED_TRACE(config.dump());
    EXPECT_EQ(lan_access_from(config), LanAccess::Ui);
  }
}

}  // namespace
}  // namespace bk
