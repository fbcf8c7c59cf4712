// A head error as callers and the log see it: callers compare kinds, whatever the detail;
// the log shows the detail where the operation gave one, else the kind's name.
#include <gtest/gtest.h>

#include "simulator/simulator_error.h"

namespace bk {
namespace {

TEST(SimulatorError, ComparesByKindAndShowsItsDetailElseItsKind) {
  struct Case {
    SimulatorError error;
    SimulatorError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {SimulatorError::CommsError, SimulatorError::CommsError, "CommsError"},
      {{SimulatorError::NotConnected, "Not connected"}, SimulatorError::NotConnected, "Not connected"},
      {{SimulatorError::AlreadyLaunched, "Target already launched"}, SimulatorError::AlreadyLaunched,
       "Target already launched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error, c.kind);
    EXPECT_FALSE(c.error == SimulatorError::InvalidData);
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  const SimulatorResult<> failed = std::unexpected(SimulatorError(SimulatorError::NotFound, "Not found"));
  EXPECT_EQ(failed, std::unexpected(SimulatorError::NotFound));
}

}  // namespace
}  // namespace bk
