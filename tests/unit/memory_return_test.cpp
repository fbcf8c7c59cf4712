// The trim after a burst: it happens once the caller goes quiet, once more a little
// later, and not again without another burst.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/memory_return.h"

namespace bk {
namespace {

using namespace std::chrono_literals;

TEST(MemoryReturn, TrimsOnceQuietAndAgainAfterwards) {
  MemoryReturn memory(1ms);
  EXPECT_EQ(memory.trims(), 0u) << "trimmed before any burst";
  memory.after_burst();
  for (int i = 0; i < 1000 && memory.trims() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(memory.trims(), 2u) << "the trim and its follow-up";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(memory.trims(), 2u) << "trims went on without a burst";
}

}  // namespace
}  // namespace bk
