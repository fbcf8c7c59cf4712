#include "platform/memory_return.h"

#include <malloc.h>

namespace bk {
namespace {
constexpr std::chrono::seconds kFollowUp(3);
}  // namespace

void map_large_blocks_separately() {
  // Setting the threshold turns glibc's adjustment of it off.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

MemoryReturn::MemoryReturn(std::chrono::milliseconds quiet)
    : quiet_(quiet), thread_([this](std::stop_token stop) { run(stop); }) {}

MemoryReturn::~MemoryReturn() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void MemoryReturn::after_burst() {
  {
    std::lock_guard lock(mutex_);
    due_ = std::chrono::steady_clock::now() + quiet_;
    follow_up_ = false;
  }
  wake_.notify_one();
}

unsigned MemoryReturn::trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

void MemoryReturn::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!due_) {
      wake_.wait(lock, stop, [&] { return due_.has_value(); });
      continue;
    }
    const auto due = *due_;
    // Woken early by a later call (which moved the time on) or by the stop.
    if (wake_.wait_until(lock, stop, due, [&] { return due_ != due; })) continue;
    if (stop.stop_requested()) return;
    // Once more a little later: threads that let go of their part of the burst after the
    // first trim (a client's session going after its last event) are covered too.
    due_.reset();
    if (!follow_up_) due_ = due + kFollowUp;
    follow_up_ = !follow_up_;
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
    ++trims_;
  }
}

}  // namespace bk
