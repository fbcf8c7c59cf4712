#include "file_arrival.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace bench {

FileArrival::FileArrival(const std::filesystem::path& file) : name_(file.filename().string()) {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ >= 0 && ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileArrival::~FileArrival() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Clock::time_point> FileArrival::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  alignas(inotify_event) std::array<char, 4096> events{};
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    const auto arrived = Clock::now();
    const ssize_t got = ::read(fd_, events.data(), events.size());
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, events.data() + at, sizeof event);
      const char* name = events.data() + at + sizeof event;
      if (event.len > 0 && name_ == name) return arrived;
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  return std::nullopt;
}

}  // namespace bench
