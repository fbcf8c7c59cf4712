// The command table: listed names answer "not implemented" until an area serves them,
// and a handler for a name nobody listed is refused rather than silently added. Its
// lifecycle hooks run per point in the order areas added them, until an area lets go.
#include <gtest/gtest.h>

#include <string>
#include <memory>
#include <vector>

#include "process/command_table.h"

namespace bk {
namespace {

CommandHandler answering(CommandStatus status) {
  return [status](CommandContext&) -> CommandResult { return status; };
}

TEST(CommandTable, ListedNamesStartUnservedAndAreasServeThem) {
  CommandTable table;
  const CommandHandler* simread = table.find("simread");
  ASSERT_NE(simread, nullptr) << "listed";
  EXPECT_FALSE(*simread) << "no area serves it yet";

  EXPECT_TRUE(table.add("simread", answering(CommandStatus::Done)));
  ASSERT_NE(table.find("simread"), nullptr);
  EXPECT_TRUE(*table.find("simread"));
}

TEST(CommandTable, UnlistedOrMisspeltNamesAreRefused) {
  CommandTable table;
  for (const char* name : {"simreads", "Info", "", "info "}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(table.add(name, answering(CommandStatus::Done)));
    EXPECT_FALSE(table.contains(name));
  }
  // Tools may list a name of their own on purpose.
  table.extend("t_extra", answering(CommandStatus::Done));
  EXPECT_TRUE(table.contains("t_extra"));
}

TEST(CommandTable, LifecycleHooksRunForTheirPointInOrderUntilTheirRegistrationGoes) {
  CommandTable table;
  std::vector<std::string> ran;
  const auto hook = [&ran](std::string name) {
    return [&ran, name](const LifecycleEvent& event, const ServerLink&) {
      ran.push_back(name + ":" + std::to_string(event.connection));
    };
  };
  std::vector<LifecycleHooks::Registration> first;
  first.push_back(table.hooks().add(Lifecycle::ConnectionClosed, hook("first")));
  first.push_back(table.hooks().add(Lifecycle::DevicesStopped, hook("first stop")));
  auto second = std::make_unique<LifecycleHooks::Registration>(
      table.hooks().add(Lifecycle::ConnectionClosed, hook("second")));
  const ServerLink no_server;

  table.hooks().run({Lifecycle::ConnectionClosed, 7}, no_server);
  EXPECT_EQ(ran, (std::vector<std::string>{"first:7", "second:7"}));
  ran.clear();
  table.hooks().run({Lifecycle::Closing}, no_server);
  EXPECT_TRUE(ran.empty()) << "no area hooked the close";

  // An area on its way out takes its hooks with it; the others stay.
  second.reset();
  table.hooks().run({Lifecycle::ConnectionClosed, 8}, no_server);
  table.hooks().run({Lifecycle::DevicesStopped}, no_server);
  EXPECT_EQ(ran, (std::vector<std::string>{"first:8", "first stop:0"}));
  ran.clear();
  first.clear();
  table.hooks().run({Lifecycle::ConnectionClosed, 9}, no_server);
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace bk
