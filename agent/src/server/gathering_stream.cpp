#include "server/gathering_stream.h"

namespace bk::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;

void GatheringStream::write_text(std::shared_ptr<const std::string> text) {
  const std::size_t size = text->size();
  if (error_) {
    if (texts_gone_) texts_gone_(size);
    return;
  }
  Piece piece{{}, 0, std::move(text), size};
  // FIN and the text opcode; a server's frames carry no mask.
  piece.header[0] = static_cast<char>(0x81);
  if (size < 126) {
    piece.header[1] = static_cast<char>(size);
    piece.header_size = 2;
  } else if (size <= 0xffff) {
    piece.header[1] = 126;
    piece.header[2] = static_cast<char>(size >> 8);
    piece.header[3] = static_cast<char>(size & 0xff);
    piece.header_size = 4;
  } else {
    piece.header[1] = 127;
    for (int i = 0; i < 8; ++i) {
      piece.header[2 + i] = static_cast<char>((static_cast<std::uint64_t>(size) >> (56 - 8 * i)) & 0xff);
    }
    piece.header_size = 10;
  }
  queued_.push_back(std::move(piece));
}

void GatheringStream::flush() {
  if (writing_ || queued_.empty() || error_) return;
  writing_ = true;
  in_flight_.swap(queued_);
  buffers_.clear();
  for (const auto& piece : in_flight_) {
    if (piece.header_size > 0) buffers_.emplace_back(piece.header.data(), piece.header_size);
    buffers_.emplace_back(piece.bytes->data(), piece.bytes->size());
  }
  // Straight to the socket: the stream's time-outs are off for a WebSocket session.
  net::async_write(next_.socket(), buffers_,
                   [this, owner = owner_.lock()](beast::error_code ec, std::size_t) {
                     on_written(ec);
                   });
}

void GatheringStream::on_written(beast::error_code ec) {
  writing_ = false;
  report_gone(in_flight_);
  in_flight_.clear();
  if (ec) {
    // The read side notices the broken connection; what is queued will never leave.
    error_ = ec;
    report_gone(queued_);
    queued_.clear();
  }
  flush();
  if (!idle()) return;
  auto drained = std::move(drained_);
  drained_.clear();
  for (auto& then : drained) then();
}

void GatheringStream::report_gone(const std::vector<Piece>& pieces) {
  std::size_t bytes = 0;
  for (const auto& piece : pieces) bytes += piece.text_size;
  if (bytes > 0 && texts_gone_) texts_gone_(bytes);
}

void GatheringStream::when_drained(std::function<void()> then) {
  if (idle()) {
    net::post(next_.get_executor(), std::move(then));
    return;
  }
  drained_.push_back(std::move(then));
}

void teardown(beast::role_type role, GatheringStream& stream, beast::error_code& ec) {
  // Only the asynchronous closing handshake is used; a synchronous one has nothing queued
  // that it could wait for without blocking the strand.
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace bk::websocket
