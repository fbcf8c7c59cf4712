// A plain Beast WebSocket connection to the agent on loopback (subprotocol
// "brask-websocket", no Nagle delay), for the benchmarks that measure its round trips.
#pragma once

#include <utility>  // before Asio 1.74, whose awaitable.hpp forgets it

#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace bench {

using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// Connects and completes the handshake; throws a Boost system error when it cannot.
inline std::unique_ptr<WsStream> connect_client(boost::asio::io_context& ioc) {
  namespace beast = boost::beast;
  using tcp = boost::asio::ip::tcp;
  auto stream = std::make_unique<WsStream>(ioc);
  stream->next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 11772));
  stream->next_layer().set_option(tcp::no_delay(true));
  stream->set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& request) {
    request.set(beast::http::field::sec_websocket_protocol, "brask-websocket");
  }));
  stream->handshake("127.0.0.1", "/");
  return stream;
}

inline std::string read_text(WsStream& stream) {
  boost::beast::flat_buffer buffer;
  stream.read(buffer);
  return boost::beast::buffers_to_string(buffer.data());
}

// Reads until a message containing marker arrives (skipping hello and client lists).
inline void read_until(WsStream& stream, const std::string& marker) {
  while (read_text(stream).find(marker) == std::string::npos) {
  }
}

}  // namespace bench
