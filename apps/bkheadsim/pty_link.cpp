#include "pty_link.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bk::headsim {

namespace {
std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace

std::expected<std::unique_ptr<PtyLink>, std::string> PtyLink::open(Received received,
                                                                   Disconnected disconnected) {
  std::unique_ptr<PtyLink> link(new PtyLink(std::move(received), std::move(disconnected)));
  link->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (link->master_ < 0) return std::unexpected(os_error("posix_openpt"));
  if (::grantpt(link->master_) != 0) return std::unexpected(os_error("grantpt"));
  if (::unlockpt(link->master_) != 0) return std::unexpected(os_error("unlockpt"));
  char name[128];
  if (::ptsname_r(link->master_, name, sizeof name) != 0) return std::unexpected(os_error("ptsname"));
  link->path_ = name;

  link->slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (link->slave_ < 0) return std::unexpected(os_error(name));
  termios mode{};
  if (::tcgetattr(link->slave_, &mode) != 0) return std::unexpected(os_error("tcgetattr"));
  ::cfmakeraw(&mode);
  if (::tcsetattr(link->slave_, TCSANOW, &mode) != 0) return std::unexpected(os_error("tcsetattr"));

  link->inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (link->inotify_ < 0) return std::unexpected(os_error("inotify_init1"));
  if (::inotify_add_watch(link->inotify_, name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    return std::unexpected(os_error("inotify_add_watch"));
  }
  return link;
}

PtyLink::~PtyLink() { close_all(); }

void PtyLink::watch(PollSet& set) {
  if (master_ < 0) return;
  const int master = master_;
  // Closes first, so that what the agent sends after reopening meets the line afresh.
  set.add(inotify_, POLLIN, [this](short) { agent_closed(); });
  set.add(master_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)),
          [this, master](short revents) {
            if (master != master_) return;
            if (revents & (POLLIN | POLLHUP | POLLERR)) read_master();
            if ((revents & POLLOUT) && master_ >= 0) flush(master_);
          });
}

void PtyLink::read_master() {
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got > 0) {
      received_(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return;  // EAGAIN: all read. EIO cannot come while our own slave is open.
  }
}

// The agent closed the device: whatever it had begun of a frame is void.
void PtyLink::agent_closed() {
  release_exclusive();
  disconnected_();
}

// The agent opens the device exclusively (TIOCEXCL). That mode belongs to the terminal,
// not to the agent's descriptor, and since our own slave keeps the terminal open it
// would outlive the agent's close and turn its next open away with EBUSY. A real serial
// port forgets it on the last close; clearing it on every close does the same here.
void PtyLink::release_exclusive() {
  alignas(inotify_event) char events[4096];
  while (::read(inotify_, events, sizeof events) > 0) {
  }
  if (slave_ >= 0) ::ioctl(slave_, TIOCNXCL);
}

bool PtyLink::send(const Bytes& bytes) {
  if (master_ < 0) return false;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  return flush(master_);
}

void PtyLink::vanish() {
  close_all();
  disconnected_();
}

void PtyLink::close_all() {
  for (int* fd : {&master_, &slave_, &inotify_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  pending_.clear();
}

}  // namespace bk::headsim
