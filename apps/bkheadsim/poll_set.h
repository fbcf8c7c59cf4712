// One round of poll() over whatever the emulator waits on. The set is built afresh for
// every round, so a part that closes an fd simply leaves it out of the next one.
#pragma once

#include <poll.h>

#include <cerrno>
#include <functional>
#include <vector>

namespace bk::headsim {

class PollSet {
 public:
  using Handler = std::function<void(short revents)>;

  void add(int fd, short events, Handler handler) {
    fds_.push_back({fd, events, 0});
    handlers_.push_back(std::move(handler));
  }

  // Waits until something is ready and runs its handlers, stopping early once finished
  // says so (a handler may have closed what later ones would use); false on a poll error.
  bool wait(const std::function<bool()>& finished) {
    int ready = 0;
    do {
      ready = ::poll(fds_.data(), fds_.size(), -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return false;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (finished()) break;
      if (fds_[i].revents != 0) handlers_[i](fds_[i].revents);
    }
    return true;
  }

 private:
  std::vector<pollfd> fds_;
  std::vector<Handler> handlers_;
};

}  // namespace bk::headsim
