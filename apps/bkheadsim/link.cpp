/*
 * Writes the pending bytes until the descriptor would block, retries interrupted writes, and keeps
 * the unwritten rest at the front of the queue for the next call.
 */
#include "link.h"

#include <unistd.h>

#include <cerrno>

namespace bk::headsim {

bool Link::flush(int fd) {
  std::size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t written = ::write(fd, pending_.data() + done, pending_.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) break;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  return true;
}

}  // namespace bk::headsim
