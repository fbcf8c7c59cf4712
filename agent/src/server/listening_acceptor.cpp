/*
 * Sets up a listening IPv4 socket in steps; the first failure skips the remaining ones and its
 * error is returned.
 */
#include "server/listening_acceptor.h"

#include "platform/sockets.h"

namespace bk {

boost::system::error_code listen_on_any(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
  namespace asio = boost::asio;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) net::close_on_exec(acceptor.native_handle());
  // Has to precede bind, which is where the option takes effect.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace bk
