// The bounded waits of a head: the reply slot and the receive queue, on a clock that
// lets their time-outs pass without sleeping, and the streaming timer's deadlines.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "fake_wait_clock.h"
#include "simulator/play_timer.h"
#include "simulator/reply_slot.h"
#include "simulator/rx_queue.h"

namespace bk {
namespace {

using namespace std::chrono_literals;
using test::FakeWaitClock;

class HeadWaits : public ::testing::Test {
 protected:
  std::shared_ptr<FakeWaitClock> clock_ = std::make_shared<FakeWaitClock>();
};

TEST_F(HeadWaits, ReplySlotTimesOutAfterExactlyItsTimeout) {
  ReplySlot slot(clock_);
  slot.expect({0x55});
  EXPECT_FALSE(slot.wait(3000ms));
  EXPECT_EQ(clock_->elapsed(), 3000ms);
}

TEST_F(HeadWaits, ReplySlotTakesOnlyAwaitedCodesAndErrorReplies) {
  struct Case {
    const char* name;
    Bytes frame;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"awaited code", {0x02, 0x55}, true},
      {"other awaited code", {0x03, 0xBB, 0x40}, true},
      {"error reply", {0x02, 0xFF}, true},
      {"powered off", {0x02, 0xFE}, true},
      {"another code", {0x07, 0xCC, 0x50, 1, 2, 3, 4}, false},
      {"too short", {0x01}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplySlot slot(clock_);
    slot.expect({0x55, 0xBB});
    EXPECT_EQ(slot.handle_response(c.frame), c.taken);
    const auto before = clock_->elapsed();
    const auto reply = slot.wait(3000ms);
    EXPECT_EQ(reply, c.taken ? std::optional<Bytes>(c.frame) : std::nullopt);
    // A reply already there is taken without waiting.
    EXPECT_EQ(clock_->elapsed() - before, c.taken ? 0ms : 3000ms);
  }
}

TEST_F(HeadWaits, AbandonedSlotEndsTheWaitAtOnce) {
  ReplySlot slot(clock_);
  slot.expect({0x55});
  slot.abandon();
  EXPECT_FALSE(slot.wait(3000ms));
  EXPECT_EQ(clock_->elapsed(), 0ms);
}

TEST_F(HeadWaits, ReceiveQueueReadsInOrderThenTimesOut) {
  RxQueue queue(clock_);
  queue.push({{0x02, 0x55}, {0x03, 0xBB, 0x40}});
  EXPECT_EQ(queue.read_with_timeout(2s), (Bytes{0x02, 0x55}));
  EXPECT_EQ(queue.read_with_timeout(2s), (Bytes{0x03, 0xBB, 0x40}));
  EXPECT_EQ(clock_->elapsed(), 0ms);
  EXPECT_FALSE(queue.read_with_timeout(2s));
  EXPECT_EQ(clock_->elapsed(), 2s);
}

TEST_F(HeadWaits, ClosedReceiveQueueDoesNotWait) {
  RxQueue queue(clock_);
  queue.close();
  EXPECT_FALSE(queue.read_with_timeout(2s));
  EXPECT_EQ(clock_->elapsed(), 0ms);
}

// Posts are collected by the test as the event loop would receive them.
struct Posted {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::uint8_t, WaitClock::time_point>> posts;

  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return posts.size() >= n; });
  }
};

TEST_F(HeadWaits, PlayTimerPostsAtItsDeadlines) {
  Posted posted;
  const auto start = clock_->now();
  {
    PlayTimer timer(
        [&](std::uint8_t selection) {
          std::lock_guard lock(posted.mutex);
          posted.posts.emplace_back(selection, clock_->now());
          posted.cv.notify_all();
        },
        clock_);
    timer.schedule(1, start + 10ms);
    ASSERT_TRUE(posted.wait_for_count(1));
    timer.schedule(2, start + 574ms);
    ASSERT_TRUE(posted.wait_for_count(2));
    timer.schedule(3, start + 100ms);  // already passed: at once
    ASSERT_TRUE(posted.wait_for_count(3));
  }
  ASSERT_EQ(posted.posts.size(), 3u);
  EXPECT_EQ(posted.posts[0], std::make_pair(std::uint8_t{1}, start + 10ms));
  EXPECT_EQ(posted.posts[1], std::make_pair(std::uint8_t{2}, start + 574ms));
  EXPECT_EQ(posted.posts[2], std::make_pair(std::uint8_t{3}, start + 574ms));
}

TEST_F(HeadWaits, PlayTimerStoppedWithADeadlineLeftPostsNothingMore) {
  std::atomic<int> posts = 0;
  {
    // The steady clock: an hour away never comes, so only the stop can end the wait.
    PlayTimer timer([&](std::uint8_t) { ++posts; });
    timer.schedule(3, timer.now() + std::chrono::hours(1));
  }
  EXPECT_EQ(posts, 0);
}

}  // namespace
}  // namespace bk
