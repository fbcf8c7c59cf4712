// A head driven through an in-memory port: the agent's side runs for real (link
// worker, reader thread, reply slot, message processing), the test plays the head.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "fake_wait_clock.h"
#include "simulator/configuration.h"
#include "simulator/link_port.h"
#include "temp_dir.h"

namespace bk {
namespace {

using namespace std::chrono_literals;

// The head's end of the line: what the agent wrote, what the head sends, and the plug.
class MemoryLine {
 public:
  using Answer = std::function<std::optional<Bytes>(const Bytes& frame)>;

  // The event descriptor gives the link worker something to wait on, as a real port would. It is
  // non-blocking, so a read without a pending signal returns at once.
  MemoryLine() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~MemoryLine() { ::close(fd_); }

  // The callback later runs while the mutex is held, so it must not call back into this line.
  void answer_with(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // The bytes are queued before the signal, so a worker woken by it finds them.
  void send(const Bytes& bytes) {
    {
      std::lock_guard lock(mutex_);
      incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
    }
    signal();
  }
  // Bytes still queued are not lost: the read that reports the end hands them over as well.
  void unplug() {
    {
      std::lock_guard lock(mutex_);
      unplugged_ = true;
    }
    signal();
  }
  std::vector<Bytes> written() const {
    // Returns a copy made under the lock, because frames can be added from another thread while
    // the test looks.
    std::lock_guard lock(mutex_);
    return written_;
  }

  // The worker's side.
  int fd() const { return fd_; }
  void write(const Bytes& frame) {
    std::optional<Bytes> reply;
    {
      std::lock_guard lock(mutex_);
      written_.push_back(frame);
      if (answer_) reply = answer_(frame);
    }
    // Sent only after the lock is released, since send() takes the same mutex, which is not
    // recursive.
    if (reply) send(*reply);
  }
  LinkPort::Read read(Bytes& buffer) {
    std::uint64_t count = 0;
    // The signal is cleared before the bytes are taken. A send in between then costs at most one
    // empty read, whereas in the other order its signal could be cleared while its bytes stay
    // queued with nothing to wake the worker.
    [[maybe_unused]] const auto n = ::read(fd_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    buffer.insert(buffer.end(), incoming_.begin(), incoming_.end());
    incoming_.clear();
    return unplugged_ ? LinkPort::Read::Ended : LinkPort::Read::Ok;
  }

 private:
  void signal() {
    // An eventfd takes eight-byte values and adds them up, so several sends can merge into one
    // wake-up. That is enough, as one read takes all that is queued.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
  }

  const int fd_;
  mutable std::mutex mutex_;
  Answer answer_;
  Bytes incoming_;
  std::vector<Bytes> written_;
  bool unplugged_ = false;
};

class MemoryPort final : public LinkPort {
 public:
  MemoryPort(std::shared_ptr<MemoryLine> line, std::chrono::milliseconds frame_gap)
      : line_(std::move(line)), frame_gap_(frame_gap) {}
  int fd() const override { return line_->fd(); }
  bool write(const Bytes& frame) override {
    line_->write(frame);
    return true;
  }
  Read read(Bytes& buffer, bool) override { return line_->read(buffer); }
  std::chrono::milliseconds frame_gap() const override { return frame_gap_; }

 private:
  std::shared_ptr<MemoryLine> line_;
  std::chrono::milliseconds frame_gap_;
};

class HeadOverMemory : public ::testing::Test {
 protected:
  std::unique_ptr<SimulatorConfiguration> make_head(WaitClockPtr clock = steady_wait_clock()) {
    auto link = SimulatorConnection::attach(std::make_unique<MemoryPort>(line_, frame_gap_),
                                            "memory", SimulatorConnectionType::Usb);
    return std::make_unique<SimulatorConfiguration>("BK1", std::move(link), events_, 0x11,
                                                    DataFolder(data_.path()), std::move(clock));
  }

  // The next event of type T the head posted, skipping others.
  template <class T>
  std::optional<T> next_event() {
    // The five seconds apply to each event, not to the whole search. Skipped events are gone, so a
    // test has to ask for them in the order they are posted.
    while (auto event = events_->recv_for(5s)) {
      if (const auto* wanted = std::get_if<T>(&event->message)) return *wanted;
    }
    return std::nullopt;
  }

  std::size_t play_events_now() {
    std::size_t count = 0;
    // Does not wait, so it counts only what was posted before the call, and it drops events of
    // other kinds as it empties the channel.
    while (auto event = events_->try_recv()) {
      count += std::holds_alternative<SimulatorPlayMessage>(event->message) ? 1 : 0;
    }
    return count;
  }

  std::shared_ptr<MemoryLine> line_ = std::make_shared<MemoryLine>();
  std::chrono::milliseconds frame_gap_ = kSerialFrameGap;
  test::TempDir data_;
  EventSender events_ = Channel<Event>::make();
};

TEST_F(HeadOverMemory, CommandGetsItsReplyThenAnUnplugEndsTheLink) {
  line_->answer_with([](const Bytes& frame) -> std::optional<Bytes> {
    if (frame == Bytes{0x03, 0x85, 0x0F}) return Bytes{0x02, 0x55};
    return std::nullopt;
  });
  auto head = make_head();
  head->start_reader();
  ASSERT_TRUE(head->stop(3));
  // Exactly one frame went out. The reply that satisfied the command is also posted as an event,
  // which is read next.
  EXPECT_EQ(line_->written(), (std::vector<Bytes>{{0x03, 0x85, 0x0F}}));
  const auto reply = next_event<SimulatorEventMessage>();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->key, "BK1");
  EXPECT_EQ(reply->data, (Bytes{0x02, 0x55}));

  line_->unplug();
  // Waiting for this event first means the stop() below meets a link that has already ended.
  const auto state = next_event<InternalMessage>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, InternalKind::SimulatorState);
  EXPECT_EQ(state->value["state"], "unplugged");
  EXPECT_EQ(state->value["serial"], "BK1");
  // The link has ended: a command fails at once instead of waiting for a reply.
  EXPECT_EQ(head->stop(3), std::unexpected(SimulatorError::CommsError));
}

TEST_F(HeadOverMemory, FramesSplitAcrossReadsArriveWhole) {
  auto head = make_head();
  head->start_reader();
  // The second send finishes the seven-byte frame and starts a three-byte one, which the third
  // completes. Sends may merge into one read, and the expected frames are the same either way.
  line_->send({0x07, 0xCC, 0x50});
  line_->send({0x01, 0x02, 0x03, 0x04, 0x03, 0xBB});
  line_->send({0x40});
  const auto first = next_event<SimulatorEventMessage>();
  const auto second = next_event<SimulatorEventMessage>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data, (Bytes{0x07, 0xCC, 0x50, 0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(second->data, (Bytes{0x03, 0xBB, 0x40}));
}

// A length byte that claims more than ever comes is given up once the line has been
// quiet for the port's gap (the worker's wait ends for it; nothing else wakes it here),
// and the reply behind it reaches the command that waits for it.
TEST_F(HeadOverMemory, AFrameThatNeverCompletesIsGivenUpAndTheReplyBehindItArrives) {
  frame_gap_ = 1ms;
  line_->answer_with([](const Bytes& frame) -> std::optional<Bytes> {
    if (frame == Bytes{0x03, 0x85, 0x0F}) return Bytes{0x02, 0x55};
    return std::nullopt;
  });
  auto head = make_head();
  head->start_reader();
  line_->send({0xFF, 0x01, 0x02, 0x03});
  ASSERT_TRUE(head->stop(3));
  // All but the false length byte goes on, split again from the byte after it.
  for (const Bytes& expected : std::vector<Bytes>{{0x01}, {0x02, 0x03}, {0x02, 0x55}}) {
    const auto frame = next_event<SimulatorEventMessage>();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, expected);
  }
}

// The 300 ms top-up rule, on the head's own clock: a second "buffer empty" within 300 ms
// of a top-up is ignored, one after it tops up again.
TEST_F(HeadOverMemory, BufferEmptyWithin300msOfATopUpIsIgnored) {
  auto clock = std::make_shared<test::FakeWaitClock>();
  auto head = make_head(clock);
  Bytes empty_slot1(26, 0);
  empty_slot1[0] = 26;
  empty_slot1[1] = 0xAA;
  empty_slot1[2] = 0x04;
  empty_slot1[5] = 0x04;
  struct Step {
    std::chrono::milliseconds after;
    std::size_t plays;
  };
  // The messages come at 0, 100, 299, 300 and 599 ms. Exactly 300 ms is late enough, and an
  // ignored message does not restart the period, or the one at 300 would be ignored as well. The
  // last is 299 ms after the second top-up.
  const std::vector<Step> steps = {{0ms, 1}, {100ms, 0}, {199ms, 0}, {1ms, 1}, {299ms, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << "at " << clock->elapsed().count() / 1000000 << " ms + "
                                      << step.after.count());
    clock->advance(step.after);
    // Called directly, with no reader started, so a play event is already in the channel when the
    // call returns and can be counted without waiting.
    head->process_message(empty_slot1);
    EXPECT_EQ(play_events_now(), step.plays);
  }
}

}  // namespace
}  // namespace bk
