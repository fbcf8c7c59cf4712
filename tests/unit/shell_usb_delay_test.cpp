// The USB watch's reports on a clock the test moves by hand: what is sent, to whom, and
// when, for heads and other devices coming and going.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "head_watcher.h"

namespace bk::shell {
namespace {

using std::chrono::milliseconds;

// A scheduler on a clock of its own: actions run when advance() passes their time, in
// time order (and in scheduling order at equal times).
class ManualClock {
 public:
  // The returned function holds a pointer to this clock, so the clock must outlive whatever keeps
  // the scheduler.
  Scheduler scheduler() {
    return [this](milliseconds delay, std::function<void()> action) {
      // The key is the due time, then a running number, so two actions due at 1000 ms run in the
      // order they were scheduled.
      queue_.emplace(std::pair{now_ + delay, next_++}, std::move(action));
    };
  }
  void advance(milliseconds step) {
    const milliseconds until = now_ + step;
    // The front of the queue is looked up again on each pass, so an action scheduled by another
    // action also runs in this call if it falls due by until.
    while (!queue_.empty() && queue_.begin()->first.first <= until) {
      // The entry is taken out before it runs, so the action is free to add to the queue.
      auto node = queue_.extract(queue_.begin());
      // The clock stands at the action's own due time while it runs. That makes Sent::at exact
      // even when one advance() covers several actions, and a nested delay counts from there.
      now_ = node.key().first;
      node.mapped()();
    }
    // Moves on to the end of the step even if nothing was due.
    now_ = until;
  }
  milliseconds now() const { return now_; }

 private:
  milliseconds now_{0};
  int next_ = 0;
  std::multimap<std::pair<milliseconds, int>, std::function<void()>> queue_;
};

struct Sent {
  milliseconds at;
  std::uint32_t connection;
  std::string state;
  bool connected;
};

class HeadWatcherFixture : public ::testing::Test {
 protected:
  // The clock and both lists are declared before the watcher because its constructor uses the
  // clock and its callbacks write to the lists; they are also destroyed after it.
  ManualClock clock;
  std::vector<Sent> sent;
  std::vector<std::string> log;
  HeadWatcher watcher{clock.scheduler(),
                      [this](std::uint32_t connection, const std::string& text) {
                        // A text that is not JSON, or lacks a field read below, throws and fails
                        // the running test.
                        const auto request = nlohmann::json::parse(text);
                        EXPECT_EQ(request.at("cmd"), "simstate");
                        sent.push_back({clock.now(), connection, request.at("state"),
                                        request.at("connected")});
                      },
                      [this](std::string_view line) { log.emplace_back(line); }};
};

const UsbDevice kFtdiHead{"/sys/devices/usb1/1-1", "BK head", "0403:d8b2"};
const UsbDevice kSerialHead{"/sys/devices/usb1/1-2", "CP2102 USB to UART", "10c4:ea60"};
const UsbDevice kCh340Head{"/sys/devices/usb1/1-3", "USB Serial", "1a86:7523"};
const UsbDevice kKeyboard{"/sys/devices/usb1/1-4", "Keyboard", "046d:c31c"};
const UsbDevice kUnreadable{"/sys/devices/usb1/1-5", "", std::nullopt};

TEST_F(HeadWatcherFixture, EachHeadIsReportedOneSecondAfterArriving) {
  for (const UsbDevice& head : {kFtdiHead, kSerialHead, kCh340Head}) {
    // Each head is judged alone; the clock runs on between them, which is why the due time is
    // measured from start.
    sent.clear();
    const milliseconds start = clock.now();
    watcher.device_added(head);
    clock.advance(milliseconds(999));
    EXPECT_TRUE(sent.empty()) << head.vid_pid.value();
    clock.advance(milliseconds(1));
    ASSERT_EQ(sent.size(), 1u) << head.vid_pid.value();
    EXPECT_EQ(sent[0].at, start + milliseconds(1000));
    EXPECT_EQ(sent[0].connection, 0u);
    EXPECT_EQ(sent[0].state, "plugged");
    EXPECT_TRUE(sent[0].connected);
  }
}

// Arrival at 0 ms is due at 1000 and removal at 300 ms is due at 1300. The removal neither cancels
// the pending arrival nor shortens its wait; the steps 300 + 699 stop at 999, just before the
// first report.
TEST_F(HeadWatcherFixture, InAndOutWithinASecondGivesBothInOrder) {
  watcher.device_added(kFtdiHead);
  clock.advance(milliseconds(300));
  watcher.device_removed(kFtdiHead);
  clock.advance(milliseconds(699));
  EXPECT_TRUE(sent.empty());
  clock.advance(milliseconds(1));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].state, "plugged");
  clock.advance(milliseconds(300));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].at, milliseconds(1300));
  EXPECT_EQ(sent[1].state, "unplugged");
  EXPECT_FALSE(sent[1].connected);
}

// Four events leave two log lines, as removals add none. An empty name leaves two spaces before
// the brackets, and missing ids print as "-".
TEST_F(HeadWatcherFixture, OtherDevicesAreLoggedOnArrivalAndNeverReported) {
  watcher.device_added(kKeyboard);
  watcher.device_removed(kKeyboard);
  watcher.device_added(kUnreadable);
  watcher.device_removed(kUnreadable);
  clock.advance(milliseconds(5000));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(log, (std::vector<std::string>{"deviceAdded [/sys/devices/usb1/1-4]: Keyboard (046d:c31c)",
                                           "deviceAdded [/sys/devices/usb1/1-5]:  (-)"}));
}

TEST_F(HeadWatcherFixture, RemovalIsNotLogged) {
  watcher.device_removed(kSerialHead);
  clock.advance(milliseconds(1000));
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].state, "unplugged");
}

// The same handle and name without ids is not enough: the watcher does not fall back on what it
// may have seen of that device earlier.
TEST_F(HeadWatcherFixture, ARemovedHeadWhoseIdsAreGoneIsNotReported) {
  watcher.device_removed(UsbDevice{kFtdiHead.handle, kFtdiHead.name, std::nullopt});
  clock.advance(milliseconds(2000));
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace bk::shell
