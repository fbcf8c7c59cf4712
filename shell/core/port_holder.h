// Which process listens on a TCP port of this machine's network namespace, read from
// /proc: what the shell names when the agent cannot have its port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bk::shell {

struct PortHolder {
  int pid = 0;
  std::string program;                    // /proc/PID/comm
  std::vector<std::string> command_line;  // /proc/PID/cmdline
};

// The socket inodes of the sockets listening on port in a /proc/net/tcp or tcp6 table.
[[nodiscard]] std::vector<std::uint64_t> listening_inodes(std::string_view table, std::uint16_t port);

// The first process found with a listening socket on port; none when no process of ours
// can be seen holding it (another user's, or nothing listens).
[[nodiscard]] std::optional<PortHolder> find_port_holder(std::uint16_t port,
                                                         const std::filesystem::path& proc = "/proc");

}  // namespace bk::shell
