#include "common/device_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

namespace {

using bk::DeviceWorker;

TEST(DeviceWorker, RunsOperationsOneAtATimeInTheOrderPosted) {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running = 0;
  std::atomic<int> most_at_once = 0;
  {
    DeviceWorker worker("head BK1");
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(worker.post([&, i](std::stop_token) {
        const int now = ++running;
        int seen = most_at_once.load();
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {}
        {
          std::lock_guard lock(mutex);
          order.push_back(i);
        }
        --running;
      }));
    }
    worker.stop();
  }
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(most_at_once.load(), 1);
}

// A device stuck in an operation keeps only its own work waiting.
TEST(DeviceWorker, ABusyWorkerDoesNotHoldUpAnother) {
  // Before the workers: the stuck one reads them until it is joined.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(1);
  std::promise<int> answer;
  DeviceWorker stuck("head BK1");
  DeviceWorker other("head BK2");
  ASSERT_TRUE(stuck.post([&](std::stop_token) {
    started.count_down();
    released.wait();
  }));
  started.wait();
  ASSERT_TRUE(other.post([&](std::stop_token) { answer.set_value(42); }));
  EXPECT_EQ(answer.get_future().get(), 42);
  EXPECT_EQ(stuck.pending(), 1u);
  release.set_value();
}

// Stop reaches the running operation through its token; what was queued still runs,
// seeing the stop, so each can tell its requester; later posts are refused.
TEST(DeviceWorker, StopEndsTheRunningOperationAndLetsQueuedOnesSeeIt) {
  std::latch started(1);
  std::atomic<bool> first_saw_stop = false;
  std::vector<bool> queued_saw_stop;
  std::mutex mutex;
  DeviceWorker worker("jig");
  ASSERT_TRUE(worker.post([&](std::stop_token stop) {
    started.count_down();
    std::mutex wait_mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(wait_mutex);
    // An operation waiting on its device; the stop token is the only thing that ends it.
    cv.wait(lock, stop, [] { return false; });
    first_saw_stop = stop.stop_requested();
  }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(worker.post([&](std::stop_token stop) {
      std::lock_guard lock(mutex);
      queued_saw_stop.push_back(stop.stop_requested());
    }));
  }
  started.wait();
  EXPECT_EQ(worker.pending(), 4u);
  worker.stop();
  EXPECT_TRUE(first_saw_stop);
  EXPECT_EQ(queued_saw_stop, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(worker.pending(), 0u);
  EXPECT_FALSE(worker.post([](std::stop_token) { ADD_FAILURE() << "ran after stop"; }));
}

// An operation's captures (a requester that answers when it goes) are released before
// the worker counts the operation done, and on the worker's own thread.
TEST(DeviceWorker, AnOperationsCapturesGoWhenItEnds) {
  struct Witness {
    std::promise<bool>* gone;
    const DeviceWorker* worker;
    ~Witness() {
      if (gone) gone->set_value(worker->on_worker_thread());
    }
    Witness(std::promise<bool>* g, const DeviceWorker* w) : gone(g), worker(w) {}
    Witness(Witness&& other) noexcept : gone(std::exchange(other.gone, nullptr)), worker(other.worker) {}
  };
  std::promise<bool> gone;
  auto on_worker = gone.get_future();
  DeviceWorker worker("vorn");
  auto witness = std::make_shared<Witness>(&gone, &worker);
  ASSERT_TRUE(worker.post([w = std::move(witness)](std::stop_token) {}));
  EXPECT_TRUE(on_worker.get());
  worker.stop();
}

}  // namespace
