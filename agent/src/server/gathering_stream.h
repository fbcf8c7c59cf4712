// The layer under a WebSocket session's Beast stream that owns every write: the session's
// text messages (framed here) and Beast's own frames (handshake answer, pong, ping, close)
// join one queue, which goes out in one gather write whenever the socket is free. Under
// load the replies that queue up meanwhile leave in one system call instead of one each.
// Single-threaded: every call runs on the session's strand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace bk::websocket {

class GatheringStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;

  explicit GatheringStream(boost::beast::tcp_stream&& stream) : next_(std::move(stream)) {}

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }

  // Tells the owner how many bytes of its texts have left (or were dropped on an error).
  void on_texts_gone(std::function<void(std::size_t)> gone) { texts_gone_ = std::move(gone); }
  // The object that owns this stream: each gather write holds it, so the stream outlives
  // the write's end.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // Beast's frames: copied into the queue, and done at once (posted, as Asio requires);
  // they leave with the next gather write, in the order they came.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    const std::size_t size = boost::asio::buffer_size(buffers);
    const boost::beast::error_code failed = error_;
    if (!failed) {
      auto bytes = std::make_shared<std::string>(size, '\0');
      boost::asio::buffer_copy(boost::asio::buffer(*bytes), buffers);
      queued_.push_back({{}, 0, std::move(bytes), 0});
      flush();
    }
    boost::asio::post(next_.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler), failed,
                                                       failed ? 0 : size));
  }

  // Queues one text message as a final, unmasked text frame (a server's frame).
  void write_text(std::shared_ptr<const std::string> text);
  // Starts a gather write of everything queued, unless one is under way (its end starts
  // the next).
  void flush();
  // Runs then once everything queued so far has left (or failed); at once, posted, when
  // nothing is queued.
  void when_drained(std::function<void()> then);

 private:
  struct Piece {
    std::array<char, 10> header;
    std::uint8_t header_size;
    std::shared_ptr<const std::string> bytes;
    std::size_t text_size;  // of the owner's texts; 0 for Beast's frames
  };

  void on_written(boost::beast::error_code ec);
  void report_gone(const std::vector<Piece>& pieces);
  bool idle() const { return !writing_ && queued_.empty(); }

  next_layer_type next_;
  std::weak_ptr<void> owner_;
  std::vector<Piece> queued_;
  std::vector<Piece> in_flight_;
  std::vector<boost::asio::const_buffer> buffers_;
  bool writing_ = false;
  boost::beast::error_code error_;
  std::function<void(std::size_t)> texts_gone_;
  std::vector<std::function<void()>> drained_;
};

// The closing handshake's end: the socket is shut only after the queue has left, so the
// Close frame Beast just queued reaches the client.
void teardown(boost::beast::role_type role, GatheringStream& stream, boost::beast::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, GatheringStream& stream, Handler&& handler) {
  // The handler is move-only and std::function copies: it waits in a shared slot.
  auto slot = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  stream.when_drained([role, &stream, slot] {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(*slot));
  });
}

}  // namespace bk::websocket
