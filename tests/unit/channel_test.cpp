// Handing a batch of values through a channel at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/channel.h"

namespace bk {
namespace {

// The receiver thread may already be blocked in recv() or may start late. Either way the five
// values must arrive in sending order across both batches, with send_all leaving the caller's
// vector empty.
TEST(Channel, SendAllQueuesInOrderAndWakesAWaitingReceiver) {
  auto channel = Channel<int>::make();
  std::vector<int> received;
  std::thread receiver([&] {
    while (received.size() < 5) {
      if (auto value = channel->recv()) received.push_back(*value);
    }
  });
  std::vector<int> first{1, 2, 3};
  std::vector<int> second{4, 5};
  EXPECT_TRUE(channel->send_all(first));
  EXPECT_TRUE(first.empty()) << "the batch is handed over";
  EXPECT_TRUE(channel->send_all(second));
  // Joining first makes it sound to read received here, as the vector has no lock of its own.
  receiver.join();
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Channel, SendAllOnAClosedChannelFails) {
  auto channel = Channel<int>::make();
  channel->close();
  std::vector<int> batch{1, 2};
  EXPECT_FALSE(channel->send_all(batch));
  EXPECT_FALSE(channel->try_recv().has_value());
}

TEST(Channel, SendAllWaitsForRoomInABoundedChannel) {
  auto channel = Channel<int>::make(2);
  std::vector<int> batch{1, 2, 3, 4};
  // The sender needs its own thread: with room for 2 and 4 values to send, send_all can finish
  // only once the loop below has taken values out.
  std::thread sender([&] { EXPECT_TRUE(channel->send_all(batch)); });
  std::vector<int> received;
  while (received.size() < 4) {
    if (auto value = channel->recv()) received.push_back(*value);
  }
  sender.join();
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace bk
