// BinarySaver: the thread that stores binary objects uploaded over WebSocket, so that a
// slow write and its flush to disk hold up only the client that sent it, not every client
// of the I/O thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/channel.h"
#include "platform/object_store.h"

namespace bk {

class BinarySaver {
 public:
  // Called on the saver's thread once the bytes are on disk, or with the reason they are not.
  using Done = std::function<void(std::expected<void, std::string>)>;

  // Each client has at most one save in flight (it reads nothing more until it is told the
  // outcome), so the queue stays short; past this many, saves run on the caller's thread.
  static constexpr std::size_t kQueueLimit = 256;

  // Saves into store.
  explicit BinarySaver(ObjectStore store);
  // Both finish the saves already queued, then join the thread; later saves run on the
  // caller's thread.
  void stop();
  ~BinarySaver();
  BinarySaver(const BinarySaver&) = delete;
  BinarySaver& operator=(const BinarySaver&) = delete;

  // Stores bytes as the binary object name. name and bytes must stay valid until done has
  // run. Saves run one at a time, in the order they were handed in.
  void save(std::string_view name, std::string_view bytes, Done done);

 private:
  struct Job {
    std::string_view name;
    std::string_view bytes;
    Done done;
  };
  void run(const Job& job) const;

  const ObjectStore store_;
  Channel<Job> jobs_{kQueueLimit};
  std::thread thread_;
};

}  // namespace bk
