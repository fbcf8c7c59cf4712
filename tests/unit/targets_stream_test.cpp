// Target presentation as a head sees it: the frames a configured head receives on its
// link and what goes to the event loop, against a scripted head on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/event.h"
#include "simulator/configuration.h"
#include "simulator/frames.h"
#include "temp_dir.h"

namespace bk {
namespace {

using namespace std::chrono_literals;

// Answers every frame with [02 55] unless told otherwise for its code; records them all.
class ScriptedHead {
 public:
  // A failure at any step returns early with path_ still empty and no worker running; SetUp tests
  // for that before it opens the link.
  ScriptedHead() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    // Raw mode keeps the terminal layer from echoing, translating or holding back bytes until a
    // line end, which would alter binary frames in passing.
    termios tty{};
    ::tcgetattr(master_, &tty);
    ::cfmakeraw(&tty);
    ::tcsetattr(master_, TCSANOW, &tty);
    path_ = ::ptsname(master_);
    worker_ = std::thread([this] { run(); });
  }
  // The flag goes up first and the join comes before the close, because run() still polls and
  // reads master_ until it leaves its loop. After an early return from the constructor there is no
  // thread to join.
  ~ScriptedHead() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    if (master_ >= 0) ::close(master_);
  }

  const std::string& path() const { return path_; }

  // The reply to frames with this code; nothing means the head stays silent.
  void answer(std::uint8_t code, std::optional<Bytes> reply) {
    std::lock_guard lock(mutex_);
    // An empty optional stored here means silence, which differs from having no entry: without
    // one, run() falls back to its default reply.
    replies_[code] = std::move(reply);
  }
  // The reply to the next frame with this code only.
  void answer_once(std::uint8_t code, Bytes reply) {
    std::lock_guard lock(mutex_);
    once_[code] = std::move(reply);
  }
  // The frames received so far, and forgets them.
  std::vector<Bytes> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
  }
  // As take, once at least n frames are in (or the bound has passed): for frames that
  // were only queued on the link.
  std::vector<Bytes> take_when(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // When the bound passes, whatever did arrive is returned, so the caller's comparison shows the
    // difference.
    arrived_.wait_for(lock, within, [&] { return received_.size() >= n; });
    return std::exchange(received_, {});
  }

 private:
  // Poll gives up after 10 ms, which bounds how long a raised stop_ goes unnoticed. The buffer
  // lives outside the loop, so bytes that split_rx leaves in it are joined by those of the next
  // read.
  void run() {
    Bytes buffer;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
      std::uint8_t chunk[512];
      const auto n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) continue;
      buffer.insert(buffer.end(), chunk, chunk + n);
      for (auto& frame : split_rx(buffer)) {
        std::optional<Bytes> reply = Bytes{0x02, 0x55};
        {
          std::lock_guard lock(mutex_);
          // Byte 0 of a frame is its length and byte 1 its code, the layout data_frame builds. A
          // one-time reply wins over a standing one, which wins over the default.
          const std::uint8_t code = frame[1];
          if (auto once = once_.find(code); once != once_.end()) {
            reply = once->second;
            once_.erase(once);
          } else if (auto it = replies_.find(code); it != replies_.end()) {
            reply = it->second;
          }
          // The frame is recorded before its reply is written. An operation that waits for its
          // acknowledgement thus returns with the frame already in received_, and take() needs no
          // wait.
          received_.push_back(std::move(frame));
        }
        arrived_.notify_all();
        if (reply) (void)!::write(master_, reply->data(), reply->size());
      }
    }
  }

  int master_ = -1;
  std::string path_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::uint8_t, std::optional<Bytes>> replies_;
  std::map<std::uint8_t, Bytes> once_;
  std::vector<Bytes> received_;
  std::thread worker_;
};

SimulatorServoPoint pt(std::uint16_t x, std::uint16_t y, std::uint8_t head = 1) {
  return {x, y, head, true};
}

// x grows by 1 and y by 2 from the base, so the points differ from one another and a wrong slice
// shows: with base 1000, point 31 is (1031, 1062).
std::vector<SimulatorServoPoint> trajectory(std::size_t n, std::uint16_t base, std::uint8_t head) {
  std::vector<SimulatorServoPoint> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(pt(static_cast<std::uint16_t>(base + i), static_cast<std::uint16_t>(base + 2 * i),
                     head));
  }
  return out;
}

Bytes data_frame(std::uint8_t code, const std::vector<SimulatorServoPoint>& slot1,
                 const std::vector<SimulatorServoPoint>& slot2) {
  // The first byte counts the whole frame, itself included: four header bytes and four per point,
  // so 31 points give 128 and 9 give 40. The two counts after the code tell where slot 1's points
  // end and slot 2's begin.
  Bytes out{static_cast<std::uint8_t>(4 + 4 * (slot1.size() + slot2.size())), code,
            static_cast<std::uint8_t>(slot1.size()), static_cast<std::uint8_t>(slot2.size())};
  for (const auto* list : {&slot1, &slot2}) {
    for (const auto& p : *list) {
      const auto w = p.wire();
      out.insert(out.end(), w.begin(), w.end());
    }
  }
  return out;
}

std::vector<SimulatorServoPoint> slice(const std::vector<SimulatorServoPoint>& points,
                                       std::size_t from, std::size_t n) {
  return {points.begin() + static_cast<std::ptrdiff_t>(from),
          points.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

class TargetStreaming : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so the tests use config_ without
  // checking it.
  void SetUp() override {
    ASSERT_FALSE(head_.path().empty()) << "no pseudo-terminal";
    auto link = SimulatorConnection::open(SimulatorPort::usb(head_.path()));
    ASSERT_TRUE(link.has_value()) << link.error();
    config_ = std::make_unique<SimulatorConfiguration>("HEAD1", std::move(*link), events_, 0x01,
                                                       DataFolder(data_.path()));
  }

  // What the operations so far posted for every client, in order.
  std::vector<json> broadcasts() {
    collect();
    return std::exchange(broadcasts_, {});
  }
  // Waits (bounded) for the next play event's selection.
  std::optional<std::uint32_t> next_play(std::chrono::milliseconds within = 5s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (plays_.empty() && std::chrono::steady_clock::now() < until) {
      // Broadcasts met while waiting are sorted aside rather than lost, and a later broadcasts()
      // still returns them.
      if (auto event = events_->recv_for(20ms)) sort(std::move(*event));
    }
    if (plays_.empty()) return std::nullopt;
    const auto play = plays_.front();
    plays_.erase(plays_.begin());
    return play;
  }

  // Members are destroyed in reverse order of declaration, so config_ goes before head_, which can
  // still answer on the pseudo-terminal while the link shuts down.
  ScriptedHead head_;
  test::TempDir data_;
  EventSender events_ = Channel<Event>::make();
  std::unique_ptr<SimulatorConfiguration> config_;

 private:
  void collect() {
    while (auto event = events_->try_recv()) sort(std::move(*event));
  }
  // Broadcasts and plays land in separate queues, each in arrival order; events of other kinds are
  // discarded.
  void sort(Event event) {
    if (auto* internal = std::get_if<InternalMessage>(&event.message)) {
      if (internal->kind == InternalKind::SimulatorBroadcast) broadcasts_.push_back(internal->value);
    } else if (auto* play = std::get_if<SimulatorPlayMessage>(&event.message)) {
      EXPECT_EQ(play->key, "HEAD1");
      plays_.push_back(play->argument);
    }
  }

  std::vector<json> broadcasts_;
  std::vector<std::uint32_t> plays_;
};

// The 40 points go out as 31 and then 9. No event loop runs here: the test takes the posted play
// event and calls play(3) itself, so each step of the stream can be checked alone.
TEST_F(TargetStreaming, FortyPointsStreamThenLand) {
  const auto points = trajectory(40, 1000, 1);
  ASSERT_TRUE(config_->prime(points, false, 0, 55.0));
  EXPECT_TRUE(head_.take().empty()) << "a streamed head gets its points after launch";

  ASSERT_TRUE(config_->launch(0, false, std::nullopt));
  EXPECT_EQ(head_.take(), (std::vector<Bytes>{{0x04, 0x8A, 0x01, 0x01},
                                              {0x02, 0x8C},
                                              data_frame(0x82, slice(points, 0, 31), {})}));
  const auto launch = broadcasts();
  ASSERT_EQ(launch.size(), 2u);
  EXPECT_EQ(launch[0]["response"], "launching");
  EXPECT_EQ(launch[0]["heads"], json::array({1}));
  EXPECT_TRUE(launch[0]["time"].is_number_integer());
  EXPECT_EQ(launch[1]["response"], "launched");
  EXPECT_EQ(next_play(), 3u) << "the stream goes on from the event loop";

  const auto again = config_->launch(1, false, std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), SimulatorError::AlreadyLaunched);
  EXPECT_EQ(to_string(again.error()), "Target already launched");
  EXPECT_TRUE(head_.take().empty());

  config_->play(3);
  EXPECT_EQ(head_.take(), (std::vector<Bytes>{data_frame(0x82, slice(points, 31, 9), {})}));
  EXPECT_TRUE(broadcasts().empty());

  // With no points left, the same call ends the flight: it sends a 0x85 frame, posts the landing
  // and returns slot 0 to state 0.
  config_->play(3);
  EXPECT_EQ(head_.take(), (std::vector<Bytes>{{0x03, 0x85, 0x05}}));
  EXPECT_EQ(broadcasts(), (std::vector<json>{{{"response", "landed"}, {"head", 1}}}));
  EXPECT_EQ(config_->targets.slots[0].play_state, 0);
}

TEST_F(TargetStreaming, RefusedDataFrameIsNotScheduledAndGoesOutAgain) {
  const auto points = trajectory(40, 2000, 1);
  ASSERT_TRUE(config_->prime(points, false, 0, 55.0));
  // Only the first data frame is refused. launch still reports success, so the refusal shows
  // solely in the play event that is not posted.
  head_.answer_once(0x82, {0x02, 0xFF});
  ASSERT_TRUE(config_->launch(1, false, std::nullopt));
  const auto first = head_.take();
  ASSERT_EQ(first.size(), 3u);

  // What the error reply's handling does: put the stream back and play again.
  config_->restore_target_state();
  config_->play(3);
  EXPECT_EQ(head_.take(), (std::vector<Bytes>{first[2]}));
  // The resent frame posts one event. Had the refused one posted another, the second wait would
  // find it.
  EXPECT_EQ(next_play(), 3u);
  EXPECT_EQ(next_play(300ms), std::nullopt) << "only the accepted frame schedules the next";
}

TEST_F(TargetStreaming, SecondTargetWithoutStreamTimeGetsAFullFrame) {
  // This head type carries both slots in one data frame; the switch test further down leaves it
  // unset and streams on slot 1 alone.
  config_->identity.head_type = 0x33;
  const auto one = trajectory(40, 1000, 1);
  const auto two = trajectory(40, 3000, 2);
  auto both = one;
  both.insert(both.end(), two.begin(), two.end());
  ASSERT_TRUE(config_->prime(both, false, 0, 55.0));
  ASSERT_TRUE(config_->launch(1, false, std::nullopt));
  EXPECT_EQ(head_.take().back(), data_frame(0x82, slice(one, 0, 31), {}));
  EXPECT_EQ(broadcasts().size(), 2u);

  // With no last frame time there is no next frame to make room for, so slot 2 gets the full 31
  // points at once.
  config_->targets.last_data_frame.reset();
  ASSERT_TRUE(config_->launch(2, false, std::nullopt));
  EXPECT_EQ(head_.take(), (std::vector<Bytes>{{0x04, 0x8A, 0x03, 0x03},
                                              data_frame(0x82, {}, slice(two, 0, 31))}));
  EXPECT_TRUE(broadcasts().empty()) << "a second target is not announced";

  // Long after the last scheduled frame nothing fits before the next one.
  ASSERT_TRUE(config_->stop(2));
  head_.take();
  config_->targets.last_data_frame = std::chrono::steady_clock::now() - 10s;
  ASSERT_TRUE(config_->launch(2, false, std::nullopt));
  EXPECT_EQ(head_.take(), (std::vector<Bytes>{{0x04, 0x8A, 0x03, 0x03}}));
}

TEST_F(TargetStreaming, HitOfOneOfTwoFlyingTargets) {
  config_->identity.head_type = 0x33;
  head_.answer(0x85, std::nullopt);  // the head never acknowledges hits here
  auto& t = config_->targets;
  t.slots[0].play_state = t.slots[1].play_state = 1;
  t.buffer_empty_flags = 8;

  // The other target still flies: no wait for an acknowledgement, and the first hit only
  // synchronises the top-up.
  ASSERT_TRUE(config_->hit({0}));
  // hit returns without an acknowledgement here, perhaps before the worker has read the frame, so
  // a plain take() could come too early.
  EXPECT_EQ(head_.take_when(1), (std::vector<Bytes>{{0x03, 0x85, 0x05}}));
  EXPECT_TRUE(t.topup_synced);
  EXPECT_EQ(t.buffer_empty_flags, 8);

  // Synchronised, the slot-2 top-up the head asked for is played.
  t.slots[0].play_state = 1;
  ASSERT_TRUE(config_->hit({0}));
  EXPECT_EQ(next_play(), 2u);
  EXPECT_EQ(t.buffer_empty_flags, 0);
}

TEST_F(TargetStreaming, SwitchFromTheStartStreamsTheSecondTrajectoryOnSlotOne) {
  const auto one = trajectory(10, 1000, 1);
  const auto two = trajectory(15, 4000, 2);
  auto both = one;
  both.insert(both.end(), two.begin(), two.end());
  ASSERT_TRUE(config_->prime(both, false, 0, 55.0));
  ASSERT_TRUE(config_->launch(1, false, std::nullopt));
  head_.take();

  config_->targets.last_data_frame.reset();
  ASSERT_TRUE(config_->launch(0, true, 0u));
  // A one-slot head: the flying target is hit (no other flies, so acknowledged), then
  // slot 1 carries all 15 points of slot 2.
  EXPECT_EQ(head_.take(), (std::vector<Bytes>{{0x03, 0x85, 0x01}, data_frame(0x82, two, {})}));
  EXPECT_EQ(config_->targets.slots[0].points.size(), 15u);
  EXPECT_EQ(config_->targets.slots[0].play_state, 1);
}

TEST_F(TargetStreaming, StoredTrajectoryHeadsGetItAtPrime) {
  config_->identity.unit_type = 5;
  // Stored points are acknowledged with [02 11] instead of the default reply.
  head_.answer(0xA1, Bytes{0x02, 0x11});
  const auto points = trajectory(40, 500, 1);
  ASSERT_TRUE(config_->prime(points, false, 0, 55.0));
  // The first frame announces the count, 40, and the points follow as 31 and 9. The launch below
  // then needs no data frame, since the head already holds them.
  EXPECT_EQ(head_.take(), (std::vector<Bytes>{{0x05, 0xA0, 0x00, 40, 0x00},
                                              data_frame(0xA1, slice(points, 0, 31), {}),
                                              data_frame(0xA1, slice(points, 31, 9), {})}));

  ASSERT_TRUE(config_->launch(0, false, std::nullopt));
  EXPECT_EQ(head_.take(), (std::vector<Bytes>{{0x04, 0x8A, 0x01, 0x01}, {0x03, 0xA2, 0x01}}));
}

TEST_F(TargetStreaming, DisplayLedsAndSettings) {
  config_->identity.unit_type = 4;
  ASSERT_TRUE(config_->oled(OledFunction().clear()));
  EXPECT_TRUE(head_.take().empty()) << "a v4 head has no display";

  config_->identity.unit_type = 'B';
  ASSERT_TRUE(config_->oled(OledFunction().clear()));
  ASSERT_TRUE(config_->laser(2, 1));
  ASSERT_TRUE(config_->control_led(true));
  head_.answer(0x8B, Bytes{0x03, 0xBB, 0x00});
  ASSERT_TRUE(config_->set_acoustic_release_threshold(9));
  config_->swap = true;
  ASSERT_TRUE(config_->events(1, 0, 2, 2, 2, 2, 1, 2, 1));
  EXPECT_EQ(head_.take(), (std::vector<Bytes>{{0x03, 0x9B, 0x00},
                                              {0x03, 0x8D, 0x0A},
                                              {0x03, 0x8D, 0x50},
                                              {0x03, 0x8B, 0x09},
                                              {0x04, 0x8A, 0x42, 0x42}}));

  config_->identity.unit_type = 6;
  // The eight 2s leave the two state bytes at 42 42, as the call before set them; this unit type
  // gets a fifth byte as well.
  ASSERT_TRUE(config_->events(2, 2, 2, 2, 2, 2, 2, 2, 1));
  EXPECT_EQ(head_.take(), (std::vector<Bytes>{{0x05, 0x8A, 0x42, 0x42, 0x01}}));

  // The threshold is answered with 0xBB; an acknowledgement is not that answer.
  head_.answer(0x8B, Bytes{0x02, 0x55});
  EXPECT_EQ(config_->set_acoustic_release_threshold(9),
            std::unexpected(SimulatorError::CommsError));
}

}  // namespace
}  // namespace bk
