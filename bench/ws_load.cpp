// WebSocket load against a running agent, with a raw TCP echo on loopback as the floor.
// Run inside a private network namespace, with the agent started there first:
//   scripts/run-isolated bash -c 'build/apps/bkagent/bkagent --data "$(mktemp -d)" --flags 0x600 &
//     sleep 1; build/bench/ws_load [--load-threads N]; kill %1'
// Prints: "info" round trip with one client (p50, p99), the TCP echo round trip of a
// message of the same size (p50, p99) and their ratio, first idle and then again while
// busy threads load every core (N, default all); then messages per second with 100
// clients each sending "tx" messages to themselves (all driven by one thread), against
// the floor of a single-threaded epoll TCP echo server with 100 clients sending messages
// of the same sizes with the same window, driven the same way.
#include <utility>  // before Asio 1.74, whose awaitable.hpp forgets it
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "cpu_load.h"
#include "percentiles.h"
#include "ws_connection.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using bench::Clock;
using bench::micros;
using bench::Percentiles;
using bench::percentiles;
using bench::connect_client;
using bench::read_text;
using bench::read_until;

Percentiles websocket_round_trip(int rounds) {
  net::io_context ioc;
  auto client = connect_client(ioc);
  read_until(*client, "\"hello\"");
  std::vector<double> samples;
  const std::string command = R"({"cmd":"info"})";
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    client->write(net::buffer(command));
    read_until(*client, "info!!");
    samples.push_back(micros(Clock::now() - start));
  }
  client->close(ws::close_code::normal);
  return percentiles(samples);
}

Percentiles tcp_echo_round_trip(int rounds, std::size_t size) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread echo([listener, size] {
    const int peer = accept(listener, nullptr, nullptr);
    const int one = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buffer(size);
    while (true) {
      const ssize_t n = read(peer, buffer.data(), buffer.size());
      if (n <= 0) break;
      if (write(peer, buffer.data(), static_cast<std::size_t>(n)) != n) break;
    }
    close(peer);
  });
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> message(size, 'x');
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (write(client, message.data(), size) != static_cast<ssize_t>(size)) break;
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = read(client, message.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    samples.push_back(micros(Clock::now() - start));
  }
  close(client);
  echo.join();
  close(listener);
  return percentiles(samples);
}

// One client of the aggregate run, driven on the bench's one I/O thread: it keeps a window
// of commands in flight and counts the relayed texts that come back. A thread per client
// would spend the machine's two cores on the bench's own context switches.
class LoadClient : public std::enable_shared_from_this<LoadClient> {
 public:
  LoadClient(std::unique_ptr<bench::WsStream> stream, std::string id, int messages)
      : stream_(std::move(stream)),
        command_(R"({"cmd":"tx","to":)" + id + R"(,"text":"load"})"),
        messages_(messages) {}

  void start() {
    read_next();
    write_more();
  }
  bool done() const { return received_ >= messages_; }
  std::size_t command_size() const { return command_.size(); }
  std::size_t reply_size() const { return reply_size_; }
  bench::WsStream& stream() { return *stream_; }

 private:
  static constexpr int kWindow = 20;

  void write_more() {
    if (writing_ || sent_ >= messages_ || sent_ - received_ >= kWindow) return;
    writing_ = true;
    ++sent_;
    stream_->async_write(net::buffer(command_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (!ec) self->write_more();
    });
  }

  void read_next() {
    if (done()) return;
    stream_->async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      const auto data = self->buffer_.data();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (text.find("\"load\"") != std::string_view::npos) {
        ++self->received_;
        self->reply_size_ = text.size();
      }
      self->buffer_.consume(self->buffer_.size());
      self->write_more();
      self->read_next();
    });
  }

  std::unique_ptr<bench::WsStream> stream_;
  const std::string command_;
  const int messages_;
  beast::flat_buffer buffer_;
  int sent_ = 0;
  int received_ = 0;
  std::size_t reply_size_ = 0;
  bool writing_ = false;
};

// Messages per second, and the sizes on the wire of one command (a masked client frame)
// and of its relayed text (an unmasked server frame).
struct AggregateRate {
  double per_second = 0;
  std::size_t command_frame = 0;
  std::size_t reply_frame = 0;
};

// The bytes of a frame header with that payload: 2, 4 or 10, and the mask of a client.
std::size_t frame_size(std::size_t payload, bool masked) {
  const std::size_t header = payload < 126 ? 2 : payload < 65536 ? 4 : 10;
  return header + (masked ? 4 : 0) + payload;
}

AggregateRate aggregate_rate(int clients, int messages) {
  net::io_context ioc(1);
  std::vector<std::shared_ptr<LoadClient>> load;
  for (int i = 0; i < clients; ++i) {
    auto stream = connect_client(ioc);
    // A client is registered before the loop greets it, so a client list broadcast for
    // an earlier connection may arrive ahead of the hello.
    std::string hello;
    do {
      hello = read_text(*stream);
    } while (hello.find("\"hello\"") == std::string::npos);
    const std::string key = "\"connection_id\":";
    const auto at = hello.find(key) + key.size();
    load.push_back(std::make_shared<LoadClient>(
        std::move(stream), hello.substr(at, hello.find_first_of(",}", at) - at), messages));
  }
  const auto start = Clock::now();
  for (auto& client : load) client->start();
  ioc.run();  // returns once every client has all its texts back
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int complete = 0;
  for (auto& client : load) {
    if (client->done()) ++complete;
    beast::error_code ec;
    client->stream().next_layer().close(ec);
  }
  if (complete != clients) std::fprintf(stderr, "ws_load: %d of %d clients incomplete\n", clients - complete, clients);
  return {clients * messages / seconds, frame_size(load.front()->command_size(), true),
          frame_size(load.front()->reply_size(), false)};
}

// Connected loopback TCP pairs: the client ends and the server ends, Nagle off on both.
struct SocketPairs {
  std::vector<int> clients;
  std::vector<int> servers;
  ~SocketPairs() {
    for (const int fd : clients) close(fd);
    for (const int fd : servers) close(fd);
  }
};

void connect_pairs(SocketPairs& pairs, int count) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, count);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int one = 1;
  for (int i = 0; i < count; ++i) {
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int server = accept(listener, nullptr, nullptr);
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pairs.clients.push_back(client);
    pairs.servers.push_back(server);
  }
  close(listener);
}

// The floor of aggregate_rate: one epoll thread echoes every server end (a read and a
// write per ready socket, as a plain server does), while the calling thread drives the
// clients through epoll with the same window of messages in flight, one write per
// message of request_size bytes, and reply_size bytes back for each. Messages per second.
double tcp_echo_rate(int clients, int messages, std::size_t request_size, std::size_t reply_size) {
  constexpr int kWindow = 20;
  SocketPairs pairs;
  connect_pairs(pairs, clients);
  int stop[2];
  if (pipe(stop) != 0) return 0;
  std::thread server([&] {
    const int epoll = epoll_create1(0);
    for (const int fd : pairs.servers) {
      epoll_event event{EPOLLIN, {.fd = fd}};
      epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
    epoll_event stop_event{EPOLLIN, {.fd = stop[0]}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, stop[0], &stop_event);
    // Each request is answered with a reply of reply_size, as the agent answers "tx".
    std::vector<char> buffer(64 * 1024);
    std::vector<std::size_t> partial(4096, 0);
    const std::vector<char> reply(reply_size * kWindow, 'r');
    epoll_event ready[128];
    while (true) {
      const int n = epoll_wait(epoll, ready, 128, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == stop[0]) {
          close(epoll);
          return;
        }
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got <= 0) continue;
        partial[fd] += static_cast<std::size_t>(got);
        const std::size_t whole = partial[fd] / request_size;
        partial[fd] %= request_size;
        if (whole > 0) [[maybe_unused]] const auto sent = write(fd, reply.data(), whole * reply_size);
      }
    }
  });
  const int epoll = epoll_create1(0);
  std::vector<int> sent(4096, 0), received(4096, 0);
  std::vector<std::size_t> partial(4096, 0);
  const std::vector<char> request(request_size, 'q');
  std::vector<char> buffer(64 * 1024);
  const auto start = Clock::now();
  for (const int fd : pairs.clients) {
    epoll_event event{EPOLLIN, {.fd = fd}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    for (; sent[fd] < std::min(kWindow, messages); ++sent[fd]) {
      [[maybe_unused]] const auto written = write(fd, request.data(), request_size);
    }
  }
  int complete = 0;
  epoll_event ready[128];
  while (complete < clients) {
    const int n = epoll_wait(epoll, ready, 128, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      const ssize_t got = read(fd, buffer.data(), buffer.size());
      if (got <= 0) continue;
      partial[fd] += static_cast<std::size_t>(got);
      const int replies = static_cast<int>(partial[fd] / reply_size);
      partial[fd] %= reply_size;
      received[fd] += replies;
      if (replies > 0 && received[fd] >= messages) ++complete;
      // One write per message, as the WebSocket clients write.
      while (sent[fd] < messages && sent[fd] - received[fd] < kWindow) {
        ++sent[fd];
        [[maybe_unused]] const auto written = write(fd, request.data(), request_size);
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(epoll);
  [[maybe_unused]] const auto stopped = write(stop[1], "x", 1);
  server.join();
  close(stop[0]);
  close(stop[1]);
  return clients * messages / seconds;
}

// The "info" round trip against the TCP echo floor, both measured now.
void compare_with_floor(const char* condition) {
  const auto ws_rtt = websocket_round_trip(5000);
  const auto tcp_rtt = tcp_echo_round_trip(5000, 24);
  std::printf("%s: WebSocket info round trip: p50 %.1f us, p99 %.1f us\n", condition, ws_rtt.p50, ws_rtt.p99);
  std::printf("%s: TCP echo round trip (floor): p50 %.1f us, p99 %.1f us\n", condition, tcp_rtt.p50, tcp_rtt.p99);
  std::printf("%s: ratio p50 %.2fx, p99 %.2fx\n", condition, ws_rtt.p50 / tcp_rtt.p50, ws_rtt.p99 / tcp_rtt.p99);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned load_threads = std::max(1u, std::thread::hardware_concurrency());
  if (argc == 3 && std::string_view(argv[1]) == "--load-threads") {
    load_threads = static_cast<unsigned>(std::max(1, std::atoi(argv[2])));
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: ws_load [--load-threads N]\n");
    return 64;
  }
  try {
    compare_with_floor("idle");
    {
      const bench::CpuLoad load(load_threads);
      char condition[48];
      std::snprintf(condition, sizeof condition, "%u busy threads", load.threads());
      compare_with_floor(condition);
    }
    const auto agent = aggregate_rate(100, 500);
    const double floor = tcp_echo_rate(100, 500, agent.command_frame, agent.reply_frame);
    std::printf("100 clients: %.0f messages/s\n", agent.per_second);
    std::printf("100 clients, epoll TCP echo of %zu/%zu bytes (floor): %.0f messages/s; ratio %.2f\n",
                agent.command_frame, agent.reply_frame, floor, agent.per_second / floor);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ws_load: %s (is the agent running in this namespace?)\n", e.what());
    return 1;
  }
  return 0;
}
