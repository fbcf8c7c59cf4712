// Gun motion from a head and the trigger configuration pass-through to a head, with a
// bkheadsim head on a pseudo-terminal.
#include <numbers>

#include "heads_fixture.h"

namespace bk::test {
namespace {

using HeadMotion = Heads;

TEST_F(HeadMotion, QuilWithSimReachesTheHeadAsPassThroughFrame) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  // Negative and non-integer elements are skipped; others give their low 8 bits.
  const auto answer = answer_of(client(), {{"cmd", "quil"}, {"sim", serial},
                                           {"payload", {1, 258, -1, "x", 2.5, 7}}});
  EXPECT_TRUE(head.wait_for_received("0F 97 04 00 00 00 00 00 00 00 00 00 01 02 07", 5s));
  EXPECT_FALSE(answer.has_value()) << *answer;
  // Without an array payload the command is refused as not implemented.
  const auto refused = answer_of(client(), {{"cmd", "quil"}, {"sim", serial}, {"payload", 3}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["response"], "agenterror");
}

TEST_F(HeadMotion, MotionEventBecomesAMotionMessage) {
  auto& head = add_head("v5m6");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  ASSERT_TRUE(head.control("motion 0 100 5 0 0 0"));
  const auto motion = client().wait_for_response("motion", 10s);
  ASSERT_TRUE(motion.has_value());
  EXPECT_EQ((*motion)["serial"], serial);
  EXPECT_DOUBLE_EQ((*motion)["p"].get<double>(), std::numbers::pi / 2);
  EXPECT_DOUBLE_EQ((*motion)["c"].get<double>(), std::numbers::pi / 2);
  EXPECT_EQ((*motion)["r"], 0.0);
  EXPECT_TRUE((*motion)["t"]["secs"].is_number_integer());
  ASSERT_TRUE(head.control("motion 0 0 0 0 0 0"));
  const auto level = client().wait_for_response("motion", 10s);
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ((*level)["p"], 0.0);
  EXPECT_EQ((*level)["c"], 0.0);
}

}  // namespace
}  // namespace bk::test
