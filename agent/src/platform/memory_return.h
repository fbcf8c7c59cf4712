// MemoryReturn: gives the memory a burst of work freed back to the system once the agent
// has been quiet for a moment. glibc keeps freed blocks in its arenas (one per thread
// that allocated them), so after a storm of clients or commands the agent's resident size
// would stay at its peak until it stops; malloc_trim releases them. Its own thread does
// the trimming, so the caller never waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace bk {

// Blocks of a megabyte or more (a 20 MB frame, the text of a huge command) are mapped
// and unmapped one by one from now on, never kept in an arena. glibc otherwise raises
// its mapping threshold to the largest block freed so far, after which such blocks land
// in the threads' arenas, whose free top malloc_trim does not give back.
void map_large_blocks_separately();

class MemoryReturn {
 public:
  explicit MemoryReturn(std::chrono::milliseconds quiet = std::chrono::milliseconds(500));
  // Stops the thread; a trim still due is dropped.
  ~MemoryReturn();
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  // Any thread: a burst has ended (or goes on); trims once no call came for the quiet time,
  // and again a few seconds after that.
  void after_burst();
  // How many trims ran, for tests.
  [[nodiscard]] unsigned trims() const;

 private:
  void run(std::stop_token stop);

  const std::chrono::milliseconds quiet_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // guarded by mutex_
  bool follow_up_ = false;  // guarded by mutex_; the trim due is the second of a burst
  unsigned trims_ = 0;      // guarded by mutex_
  std::jthread thread_;  // last: it starts once the rest is ready
};

}  // namespace bk
