// The layer that gathers a WebSocket session's writes, against a plain Beast client over
// loopback: texts of every frame-length form arrive whole and in order, Beast's own
// frames keep their place among them, and the closing handshake ends cleanly.
#include <utility>  // before Asio 1.74, whose awaitable.hpp forgets it

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "isolated_network.h"
#include "server/gathering_stream.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using bk::websocket::GatheringStream;

// Text of that length whose bytes depend on their place and on the length, so a frame
// cut short, run long or swapped with another shows.
std::string text_of(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + size) % 26);
  return text;
}

class GatheringStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    tcp::acceptor acceptor(io_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    client_.next_layer().connect(acceptor.local_endpoint());
    server_.emplace(beast::tcp_stream(acceptor.accept()));
    server_->next_layer().set_owner(owner_);
    server_->next_layer().on_texts_gone([this](std::size_t bytes) { gone_ += bytes; });
    bool accepted = false;
    bool handshaken = false;
    server_->async_accept([&](beast::error_code ec) { accepted = !ec; });
    client_.async_handshake("127.0.0.1", "/", [&](beast::error_code ec) { handshaken = !ec; });
    io_.run();
    io_.restart();
    ASSERT_TRUE(accepted && handshaken);
    client_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::ping) seen_.push_back("ping");
    });
  }

  // Reads texts until the read fails (the close), noting each in order.
  beast::error_code read_all() {
    beast::error_code ended;
    std::function<void()> next = [&] {
      client_.async_read(buffer_, [&](beast::error_code ec, std::size_t) {
        if (ec) {
          ended = ec;
          return;
        }
        seen_.push_back(beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
        next();
      });
    };
    next();
    io_.run();
    io_.restart();
    return ended;
  }

  net::io_context io_;
  ws::stream<tcp::socket> client_{io_};
  std::optional<ws::stream<GatheringStream>> server_;
  std::shared_ptr<int> owner_ = std::make_shared<int>(0);
  beast::flat_buffer buffer_;
  std::vector<std::string> seen_;
  std::size_t gone_ = 0;
};

TEST_F(GatheringStreamTest, TextsOfEveryLengthFormArriveWholeAndInOrderWithBeastsFrames) {
  // 0-125 fit the first length byte, 126-65535 take two more, the rest eight more.
  const std::size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 300000};
  std::vector<std::string> expected;
  std::size_t total = 0;
  auto& writer = server_->next_layer();
  for (const std::size_t size : sizes) {
    writer.write_text(std::make_shared<const std::string>(text_of(size)));
    expected.push_back(text_of(size));
    total += size;
  }
  // A ping from Beast joins the same queue: it must come after the texts before it.
  server_->async_ping({}, [](beast::error_code) {});
  expected.push_back("ping");
  writer.write_text(std::make_shared<const std::string>("after the ping"));
  expected.push_back("after the ping");
  total += expected.back().size();
  writer.flush();
  bool closed = false;
  server_->async_close(ws::close_code::going_away, [&](beast::error_code ec) { closed = !ec; });

  const auto ended = read_all();
  EXPECT_EQ(ended, ws::error::closed) << ended.message();
  EXPECT_EQ(client_.reason().code, ws::close_code::going_away);
  ASSERT_EQ(seen_.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen_[i].size(), expected[i].size());
    EXPECT_TRUE(seen_[i] == expected[i]);
  }
  // The closing handshake has ended on both sides, and every text's bytes are counted out.
  EXPECT_TRUE(closed);
  EXPECT_EQ(gone_, total);
}

TEST_F(GatheringStreamTest, TextsAfterTheClientHasGoneAreCountedOutAndNotWritten) {
  client_.next_layer().close();
  auto& writer = server_->next_layer();
  // Large enough that the socket reports the broken connection within a few writes.
  const auto big = std::make_shared<const std::string>(text_of(1 << 20));
  std::size_t total = 0;
  for (int i = 0; i < 8; ++i) {
    writer.write_text(big);
    total += big->size();
    writer.flush();
    io_.run();
    io_.restart();
  }
  EXPECT_EQ(gone_, total);
  // Beast's own writes now fail instead of queueing.
  beast::error_code pinged;
  server_->async_ping({}, [&](beast::error_code ec) { pinged = ec; });
  io_.run();
  EXPECT_TRUE(pinged);
}

}  // namespace
