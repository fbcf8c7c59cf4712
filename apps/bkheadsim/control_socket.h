// The control interface as a Unix stream socket: any number of connections over time,
// one command a line, each answered with "ok" or "error: ..." (or, for a dump, the
// bytes) on its own line.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control.h"
#include "poll_set.h"

namespace bk::headsim {

class ControlSocket {
 public:
  // Runs one line; returns the answer without its line break.
  using Execute = std::function<std::string(const std::string& line)>;

  // Listens at path, replacing a socket file a previous run left behind.
  static std::expected<std::unique_ptr<ControlSocket>, std::string> listen(const std::string& path,
                                                                          Execute execute);
  // Closes every connection and removes the socket file.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  void watch(PollSet& set);

 private:
  struct Connection {
    int fd = -1;
    LineBuffer lines;
  };

  ControlSocket(std::string path, Execute execute) : path_(std::move(path)), execute_(std::move(execute)) {}
  void accept_connection();
  // False once the connection has ended.
  bool serve(Connection& connection);

  std::string path_;
  Execute execute_;
  int listener_ = -1;
  std::vector<std::unique_ptr<Connection>> connections_;
};

// Runs every complete line of standard input that lines holds: errors go to standard
// error, answers other than "ok" to standard output, blank lines are skipped.
void run_stdin_lines(LineBuffer& lines, const ControlSocket::Execute& execute);

}  // namespace bk::headsim
