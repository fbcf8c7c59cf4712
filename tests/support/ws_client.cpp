/*
 * Drives a Beast WebSocket stream from a test: connecting, writing and closing are synchronous,
 * while reads run asynchronously on a private io_context so that they can time out. connect
 * finishes the handshake before it hands out a client. All reads share the ended flag: once one
 * fails or times out, or the test drops the connection or sends a bare Close frame, later reads
 * return nothing at once. The waiting methods and ping are built on the same read and use up the
 * messages they skip.
 */
#include "ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace bk::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;

struct WsClient::Impl {
  net::io_context ioc;
  ws::stream<beast::tcp_stream> stream{ioc};
  beast::flat_buffer buffer;
  // Written by the control callback while the stream is reading; ping clears it before each use.
  std::optional<std::string> last_pong;
  std::optional<std::uint16_t> close_code;
  bool ended = false;

  // Runs one asynchronous read until it completes or the time is up.
  std::optional<std::string> read(std::chrono::milliseconds timeout) {
    if (ended) return std::nullopt;
    // Stays empty until the handler runs, which tells a time-out from a read that completed with
    // an error.
    std::optional<beast::error_code> result;
    stream.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    // An io_context that ran out of work counts as stopped; without restart the next run_for would
    // return at once.
    ioc.restart();
    ioc.run_for(timeout);
    if (!result) {
      // Time is up. A cancelled WebSocket read leaves the stream unusable, so this
      // client ends here; tests that expect silence ask a follow-up question instead.
      beast::get_lowest_layer(stream).cancel();
      ioc.restart();
      // Lets the cancelled read's handler run while result, which it captures by reference, still
      // exists.
      ioc.run_for(std::chrono::seconds(1));
      ended = true;
      return std::nullopt;
    }
    if (*result) {
      ended = true;
      close_code = stream.reason().code;
      return std::nullopt;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer, so the next message would otherwise come back joined to
    // this one.
    buffer.consume(buffer.size());
    return text;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

std::unique_ptr<WsClient> WsClient::connect(const WsOptions& options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(impl->stream);
  socket.expires_after(std::chrono::seconds(5));
  socket.socket().connect(tcp::endpoint(net::ip::make_address(options.host), options.port), ec);
  if (ec) {
    if (error) *error = "connect: " + ec.message();
    return nullptr;
  }
  // The decorator runs when the handshake builds its request, so it must be set before that. It
  // holds its own copy of options because the stream keeps it after connect returns.
  impl->stream.set_option(ws::stream_base::decorator([options](ws::request_type& request) {
    if (options.subprotocol) request.set(http::field::sec_websocket_protocol, *options.subprotocol);
    if (!options.origin.empty()) request.set(http::field::origin, options.origin);
  }));
  impl->stream.read_message_max(256u << 20);
  ws::response_type response;
  impl->stream.handshake(response, options.host + ":" + std::to_string(options.port), options.target, ec);
  if (ec) {
    if (error) *error = "handshake: " + ec.message() + " (HTTP " + std::to_string(response.result_int()) + ")";
    return nullptr;
  }
  // The connect deadline must not carry over to the reads that follow.
  socket.expires_never();
  // Moving the unique_ptr into the client does not move the Impl itself, so this pointer stays
  // valid as long as the stream that holds the callback.
  auto* raw = impl.get();
  impl->stream.control_callback([raw](ws::frame_type kind, beast::string_view payload) {
    if (kind == ws::frame_type::pong) raw->last_pong = std::string(payload);
  });
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::send(const std::string& text, bool binary) {
  beast::error_code ec;
  // The stream remembers this setting, so it is set on each send.
  impl_->stream.binary(binary);
  impl_->stream.write(net::buffer(text), ec);
  return !ec;
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  return impl_->read(timeout);
}

std::optional<nlohmann::json> WsClient::wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Recomputed each round, so that skipped messages share one deadline: with 5000 ms, a message
    // skipped after 2000 ms leaves 3000 ms for the next read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto text = impl_->read(left);
    if (!text) return std::nullopt;
    // With exceptions off, text that is not JSON gives a discarded value and is skipped.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (!value.is_discarded() && match(value)) return value;
  }
}

std::optional<nlohmann::json> WsClient::wait_for_response(const std::string& response,
                                                          std::chrono::milliseconds timeout) {
  return wait_for(
      [&](const nlohmann::json& v) { return v.is_object() && v.value("response", "") == response; },
      timeout);
}

std::optional<std::string> WsClient::ping(const std::string& payload, std::chrono::milliseconds timeout) {
  impl_->last_pong.reset();
  beast::error_code ec;
  impl_->stream.ping(ws::ping_data(payload.c_str()), ec);
  if (ec) return std::nullopt;
  // A pong is seen only while a read runs and has no message of its own: ask for an
  // "info" answer, which the agent sends after the pong it wrote on receipt.
  if (!send(R"({"cmd":"info"})")) return std::nullopt;
  wait_for_response("info!!", timeout);
  return impl_->last_pong;
}

std::optional<std::uint16_t> WsClient::close_code() const { return impl_->close_code; }

void WsClient::close() {
  beast::error_code ec;
  impl_->stream.close(ws::close_code::normal, ec);
}

bool WsClient::send_close_frame_only() {
  // FIN + Close, masked, 2 payload bytes (code 1000) under an all-zero mask.
  const std::uint8_t frame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
  beast::error_code ec;
  net::write(beast::get_lowest_layer(impl_->stream).socket(), net::buffer(frame), ec);
  // The frame went out below the WebSocket layer, which knows nothing of it; the flag keeps later
  // reads from touching the socket.
  impl_->ended = true;
  return !ec;
}

void WsClient::drop() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->stream).socket().close(ec);
  impl_->ended = true;
}

}  // namespace bk::test
