/*
 * Passes the relay by address and port, known hosts by address alone, and counts refusals.
 */
#include "server/peers/datagram_filter.h"

namespace bk::peers {

bool DatagramFilter::accept(const net::Endpoint& sender) {
  if (sender.ip == relay_.ip && sender.port == relay_.port) return true;
  if (hosts_.contains(sender.ip)) return true;
  ++dropped_;
  return false;
}

}  // namespace bk::peers
