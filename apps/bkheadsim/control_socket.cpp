#include "control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bk::headsim {

std::expected<std::unique_ptr<ControlSocket>, std::string> ControlSocket::listen(const std::string& path,
                                                                                Execute execute) {
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof at.sun_path) {
    return std::unexpected("control socket path empty or too long: " + path);
  }
  std::memcpy(at.sun_path, path.c_str(), path.size() + 1);

  // Only a socket is replaced, never some other file given by mistake.
  struct stat existing{};
  if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(path.c_str());

  std::unique_ptr<ControlSocket> control(new ControlSocket(path, std::move(execute)));
  control->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (control->listener_ < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  if (::bind(control->listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    const std::string error = path + ": " + std::strerror(errno);
    ::close(control->listener_);
    control->listener_ = -1;
    return std::unexpected(error);  // not ours to remove
  }
  if (::listen(control->listener_, 8) != 0) return std::unexpected(std::string("listen: ") + std::strerror(errno));
  return control;
}

ControlSocket::~ControlSocket() {
  for (const auto& connection : connections_) ::close(connection->fd);
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
}

void ControlSocket::watch(PollSet& set) {
  set.add(listener_, POLLIN, [this](short) { accept_connection(); });
  for (const auto& connection : connections_) {
    set.add(connection->fd, POLLIN, [this, raw = connection.get()](short) {
      if (!serve(*raw)) {
        ::close(raw->fd);
        std::erase_if(connections_, [raw](const auto& c) { return c.get() == raw; });
      }
    });
  }
}

void ControlSocket::accept_connection() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  connections_.push_back(std::move(connection));
}

// Reads what has arrived and answers each complete line. A client that lets its answers
// pile up until the socket is full is dropped rather than allowed to stall the head.
bool ControlSocket::serve(Connection& connection) {
  char buffer[4096];
  ssize_t got;
  do {
    got = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && errno == EAGAIN) return true;
  if (got <= 0) return false;
  connection.lines.append(buffer, static_cast<std::size_t>(got));
  while (auto line = connection.lines.next_line()) {
    const std::string answer = execute_(*line) + "\n";
    if (::send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return false;
  }
  return true;
}

void run_stdin_lines(LineBuffer& lines, const ControlSocket::Execute& execute) {
  while (auto line = lines.next_line()) {
    if (line->find_first_not_of(" \t") == std::string::npos) continue;
    const std::string answer = execute(*line);
    if (answer.starts_with("error: ")) {
      std::fprintf(stderr, "%s\n", answer.c_str());
    } else if (answer != "ok") {
      std::printf("%s\n", answer.c_str());
      std::fflush(stdout);
    }
  }
}

}  // namespace bk::headsim
