// The listening socket each of the agent's TCP servers opens on 0.0.0.0:port.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace bk {

// Opens, binds and listens, reusing a port left in TIME_WAIT; close-on-exec, so no
// program the agent or its host starts inherits the port. The error when a step fails.
boost::system::error_code listen_on_any(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

}  // namespace bk
