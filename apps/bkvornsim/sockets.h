// Small helpers for the emulator's listening sockets.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <expected>
#include <string>

namespace bk::vornsim {

// "what: strerror(errno)".
std::string os_error(const std::string& what);

// A non-blocking socket of type bound to address:port (dotted IPv4, or "0.0.0.0");
// listening when it is a stream socket. The descriptor or an error text.
std::expected<int, std::string> bound_socket(int type, const std::string& address, std::uint16_t port);

}  // namespace bk::vornsim
