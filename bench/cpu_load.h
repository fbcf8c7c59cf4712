// Busy threads that keep cores fully loaded for as long as the object lives, as a build
// on every core would: the benchmarks' "under load" figures run beside one.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace bench {

class CpuLoad {
 public:
  explicit CpuLoad(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      workers_.emplace_back([this] {
        // Plain arithmetic on a local: no memory traffic that would slow the others more
        // than a compiler's work does.
        unsigned long spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin * 6364136223846793005ul + 1;
        sink_.fetch_add(spin, std::memory_order_relaxed);
      });
    }
  }
  ~CpuLoad() {
    stop_.store(true);
    for (auto& worker : workers_) worker.join();
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<unsigned long> sink_{0};  // keeps the spin from being optimised away
  std::vector<std::thread> workers_;
};

}  // namespace bench
