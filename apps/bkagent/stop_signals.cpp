/*
 * Turns SIGINT and SIGTERM into one ordinary function call on a thread of its own. The constructor
 * blocks both signals so that they arrive through a descriptor, and the thread polls it beside an
 * eventfd that the destructor writes to end the wait. Construct it before other threads start,
 * since they inherit the blocked mask.
 */
#include "stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

StopSignals::StopSignals(std::function<void()> on_stop) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    std::fprintf(stderr, "bkagent: cannot watch for stop signals: %s\n", std::strerror(errno));
  } else {
    try {
      thread_ = std::thread([this, on_stop = std::move(on_stop)]() mutable {
        wait_for_signal(std::move(on_stop));
      });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "bkagent: cannot watch for stop signals: %s\n", e.what());
    }
  }
  // Unwatched, the signals keep their default action: they still end the program.
  if (!thread_.joinable()) pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) != sizeof one) {
      std::fprintf(stderr, "bkagent: cannot wake the signal thread: %s\n", std::strerror(errno));
    }
    // Joined before the descriptors are closed, as the thread polls them until it returns.
    thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void StopSignals::wait_for_signal(std::function<void()> on_stop) {
  pollfd watched[] = {{wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
  // After the first signal only the wake-up is watched.
  nfds_t count = 2;
  for (;;) {
    if (::poll(watched, count, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "bkagent: waiting for stop signals failed: %s\n", std::strerror(errno));
      return;
    }
    // Tested first, so if a signal and the wake-up are both pending, on_stop is not called. The
    // eventfd is never read and stays readable.
    if (watched[0].revents != 0) return;
    if (count == 2 && watched[1].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) == sizeof info) {
        // Later signals stay blocked and unread, so on_stop runs at most once. It runs in normal
        // thread context and may take locks, unlike a signal handler.
        count = 1;
        on_stop();
      }
    }
  }
}
