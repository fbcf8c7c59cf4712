// A head that sends a frame which never completes: the agent gives it up once the line
// has been quiet, names its bytes in the log, and the next command is answered as usual.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "heads_fixture.h"

namespace {

using bk::test::Heads;
using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(Heads, AFrameThatNeverCompletesIsDroppedAndTheNextCommandIsAnswered) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  const auto simstatus = [&]() -> std::optional<json> {
    EXPECT_TRUE(client().send(json({{"cmd", "simstatus"}, {"sim", serial}}).dump()));
    return client().wait_for_response("simstatus", 10s);
  };
  const auto before = simstatus();
  ASSERT_TRUE(before.has_value());

  // A length byte that claims 255 bytes, and three more.
  ASSERT_TRUE(head.control("send FF 01 02 03"));
  const auto after = simstatus();
  ASSERT_TRUE(after.has_value()) << agent().log();
  EXPECT_EQ(*after, *before);
  EXPECT_NE(agent().log().find("Dropped 1 bytes of frames that did not come whole within 50 ms: FF\n"),
            std::string::npos)
      << agent().log();
}

}  // namespace
