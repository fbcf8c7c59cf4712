/*
 * Finds a port's listener in two steps: the socket tables give the inodes of listening sockets,
 * then the open descriptors of each numbered process directory are searched for one of them. Files
 * and directories that cannot be read count as empty, so trouble on the way leads to no match
 * instead of an error.
 */
#include "port_holder.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace bk::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListenState = "0A";

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole text must be digits of the base: empty text, a sign, trailing characters or overflow
// give none. This is also what keeps names such as "self" out of the process list.
std::optional<std::uint64_t> parse_number(std::string_view text, int base) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::string_view rest = text;
  // A NUL ends each part, so "a\0b\0" gives two parts with no empty one after them; empty
  // arguments in between are kept.
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    parts.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return parts;
}

// Whether one of the process's open files is one of the sockets.
bool holds_socket(const fs::path& process, const std::vector<std::uint64_t>& inodes) {
  std::error_code error;
  for (fs::directory_iterator fd(process / "fd", error), end; !error && fd != end; fd.increment(error)) {
    // Separate from the loop's error, so a descriptor closed meanwhile is skipped without ending
    // the search.
    std::error_code link_error;
    const std::string target = fs::read_symlink(fd->path(), link_error).string();
    if (link_error || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    // Drops the 8 characters before the number and the bracket after it: "socket:[4242]" has 13
    // characters, leaving 4 from position 8.
    const auto inode = parse_number(std::string_view(target).substr(8, target.size() - 9), 10);
    if (inode && std::ranges::find(inodes, *inode) != inodes.end()) return true;
  }
  return false;
}

}  // namespace

std::vector<std::uint64_t> listening_inodes(std::string_view table, std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode …
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != kListenState) continue;
    // The table writes ports in hexadecimal: "0100007F:1F90" is port 8080.
    const auto local_port = parse_number(std::string_view(local).substr(colon + 1), 16);
    const auto number = parse_number(inode, 10);
    if (local_port == port && number && *number != 0) inodes.push_back(*number);
  }
  return inodes;
}

std::optional<PortHolder> find_port_holder(std::uint16_t port, const fs::path& proc) {
  std::vector<std::uint64_t> inodes;
  // A listener on an IPv6 socket appears only in the second table, even when it also accepts IPv4.
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    const auto found = listening_inodes(read_text(proc / table), port);
    inodes.insert(inodes.end(), found.begin(), found.end());
  }
  if (inodes.empty()) return std::nullopt;
  std::vector<int> pids;
  std::error_code error;
  for (fs::directory_iterator entry(proc, error), end; !error && entry != end; entry.increment(error)) {
    const auto pid = parse_number(entry->path().filename().string(), 10);
    if (pid) pids.push_back(static_cast<int>(*pid));
  }
  std::ranges::sort(pids);  // the oldest first: a parent before the children sharing its socket
  for (const int pid : pids) {
    const fs::path process = proc / std::to_string(pid);
    if (!holds_socket(process, inodes)) continue;
    // If the process exits before these reads, the holder still carries its pid, with empty texts.
    PortHolder holder{pid, read_text(process / "comm"), split_nul(read_text(process / "cmdline"))};
    while (!holder.program.empty() && holder.program.back() == '\n') holder.program.pop_back();
    return holder;
  }
  return std::nullopt;
}

}  // namespace bk::shell
