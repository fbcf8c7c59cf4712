// The command table: listed names answer "not implemented" until an area serves them,
// and a handler for a name nobody listed is refused rather than silently added.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace bk
