// The search queue as the head table sees it: results come back to the loop's channel in
// the order searches were handed over, each waiter hears after its own search's merge,
// and a stop tells every waiter and drops results still on their way, even once the
// queue itself is gone. The probes try one path that does not exist, so they open nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "simulator/head_searches.h"

namespace bk {
namespace {

using namespace std::chrono_literals;

SearchOptions nowhere() {
  SearchOptions options;
  options.only_extra_ports = true;
  options.extra_ports = {"/nonexistent/head-search-test"};
  return options;
}

SearchStart start_with(std::vector<std::string> held, std::vector<std::string> known) {
  return {std::move(held), std::move(known)};
}

class HeadSearchesTest : public ::testing::Test {
 protected:
  std::unique_ptr<HeadSearches> make() {
    return std::make_unique<HeadSearches>(loop_, [this](const SearchStart& start, std::vector<SimulatorConnection> found) {
      trace_.push_back("merge " + start.remembered.front() + " found " + std::to_string(found.size()));
    });
  }
  AfterSearch tell(const std::string& who) {
    return [this, who](SearchEnd end) {
      trace_.push_back(who + (end == SearchEnd::Merged ? " merged" : " stopped"));
    };
  }
  // The next task a probe handed back to the loop.
  std::function<void()> posted() {
    auto event = loop_->recv_for(10s);
    if (!event) return {};
    auto* task = std::get_if<LoopTask>(&event->message);
    return task ? task->run : std::function<void()>{};
  }
  void run_posted() {
    const auto task = posted();
    ASSERT_TRUE(task) << "no probe posted its results";
    task();
  }

  test::LogCapture log_;
  EventSender loop_ = Channel<Event>::make();
  std::vector<std::string> trace_;
};

TEST_F(HeadSearchesTest, MergesInOrderAndTellsEachWaiterAfterItsOwnMerge) {
  auto searches = make();
  searches->after_all(tell("idle"));  // nothing in flight: at once
  searches->hand_over(nowhere(), start_with({}, {"A"}), tell("A"));
  searches->hand_over(nowhere(), start_with({}, {"B"}), tell("B"));
  searches->after_all(tell("all"));
  EXPECT_TRUE(searches->busy());
  run_posted();
  run_posted();
  EXPECT_EQ(trace_, (std::vector<std::string>{"idle merged", "merge A found 0", "A merged",
                                               "merge B found 0", "B merged", "all merged"}));
  EXPECT_FALSE(searches->busy());
}

TEST_F(HeadSearchesTest, OnlyAHeadOnALiveLinkAtEveryStartIsSafeFromTheSearches) {
  auto searches = make();
  struct Case {
    const char* serial;
    bool while_first;   // one search in flight, BK1 held at its start
    bool while_both;    // a second one in flight, nothing held at its start
  } cases[] = {
      {"BK1", false, true},
      {"BK2", true, true},
      {"BK9", true, true},  // not in the table: a search may add it
  };
  for (const auto& c : cases) EXPECT_FALSE(searches->may_change(c.serial)) << c.serial << ", none in flight";
  searches->hand_over(nowhere(), start_with({"BK1"}, {"BK1", "BK2"}), {});
  for (const auto& c : cases) EXPECT_EQ(searches->may_change(c.serial), c.while_first) << c.serial;
  searches->hand_over(nowhere(), start_with({}, {"BK1", "BK2"}), {});
  for (const auto& c : cases) EXPECT_EQ(searches->may_change(c.serial), c.while_both) << c.serial;
  run_posted();
  run_posted();
  for (const auto& c : cases) EXPECT_FALSE(searches->may_change(c.serial)) << c.serial << ", all merged";
}

TEST_F(HeadSearchesTest, StopTellsEveryWaiterAndDropsResultsStillOnTheirWay) {
  auto searches = make();
  searches->hand_over(nowhere(), start_with({}, {"A"}), tell("A"));
  const auto late = posted();  // A's results, not yet run by the loop
  ASSERT_TRUE(late);
  searches->hand_over(nowhere(), start_with({}, {"B"}), tell("B"));
  searches->after_all(tell("all"));
  searches->stop();
  EXPECT_EQ(trace_, (std::vector<std::string>{"A stopped", "B stopped", "all stopped"}));
  searches->hand_over(nowhere(), start_with({}, {"C"}), tell("C"));
  EXPECT_EQ(trace_.back(), "C stopped") << "a stopped worker takes no search";
  EXPECT_FALSE(searches->busy());

  // The loop runs A's results only after the queue is gone: nothing is merged or touched.
  searches.reset();
  late();
  for (const auto& line : trace_) EXPECT_EQ(line.find("merge"), std::string::npos) << line;
  EXPECT_EQ(log_.count("Search results dropped"), 1u) << log_.text();
}

}  // namespace
}  // namespace bk
