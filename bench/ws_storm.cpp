// Memory and time of a WebSocket storm on the agent: 1,000 clients connecting at once and
// leaving at once, a flood of 50,000 commands and 20 MB frames, with the agent's RSS
// read from /proc after each. The floor is a minimal Beast server in this program that
// only answers each handshake with one message, connected to the same way.
// Starts the agent itself; run it in a private network namespace:
//   scripts/run-isolated build/bench/ws_storm [--clients N]
// Prints: connect time (agent, floor, ratio), bytes the clients received while joining,
// and RSS idle, at the peak, and 10 s after each storm ends.
#include <utility>  // before Asio 1.74, whose awaitable.hpp forgets it
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kAgentPort = 11772;
constexpr std::uint16_t kFloorPort = 11790;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// "VmRSS" or "VmHWM" of the process, in MiB.
double memory_mib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

// One client: connects, shakes hands, and reads everything until told to go.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(net::io_context& ioc, std::uint16_t port, std::atomic<int>& greeted,
         std::atomic<std::uint64_t>& received)
      : stream_(net::make_strand(ioc)), port_(port), greeted_(greeted), received_(received) {}

  void start() {
    stream_.next_layer().async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port_),
        [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->fail("connect", ec);
          self->stream_.set_option(ws::stream_base::decorator([](ws::request_type& request) {
            request.set(beast::http::field::sec_websocket_protocol, "brask-websocket");
          }));
          self->stream_.async_handshake("127.0.0.1", "/", [self](beast::error_code hec) {
            if (hec) return self->fail("handshake", hec);
            self->read();
          });
        });
  }

  // Drops the connection at once, as a crashing or unplugged client does.
  void drop() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->stream_.next_layer().close(ignored);
    });
  }

  // Sends texts one after another on the client's strand.
  void send_all(std::vector<std::string> texts, std::function<void()> done) {
    net::post(stream_.get_executor(), [self = shared_from_this(), texts = std::move(texts),
                                       done = std::move(done)]() mutable {
      self->outgoing_ = std::move(texts);
      self->sent_ = 0;
      self->done_ = std::move(done);
      self->write_next();
    });
  }

 private:
  void write_next() {
    if (sent_ == outgoing_.size()) return done_();
    stream_.async_write(net::buffer(outgoing_[sent_]), [self = shared_from_this()](beast::error_code ec,
                                                                                 std::size_t) {
      if (ec) {
        self->fail("write", ec);
        return self->done_();
      }
      ++self->sent_;
      self->write_next();
    });
  }

  void read() {
    stream_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return;
      self->received_ += n;
      if (!self->greeted_once_) {
        self->greeted_once_ = true;
        ++self->greeted_;
      }
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  void fail(const char* what, beast::error_code ec) {
    std::fprintf(stderr, "client %s: %s\n", what, ec.message().c_str());
  }

  ws::stream<tcp::socket> stream_;
  const std::uint16_t port_;
  std::atomic<int>& greeted_;
  std::atomic<std::uint64_t>& received_;
  beast::flat_buffer buffer_;
  bool greeted_once_ = false;
  std::vector<std::string> outgoing_;
  std::size_t sent_ = 0;
  std::function<void()> done_;
};

// The floor: accepts, shakes hands, sends one short text, and reads until the client goes.
class FloorServer {
 public:
  FloorServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), kFloorPort)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FloorServer() {
    ioc_.stop();
    thread_.join();
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
    void start() {
      stream.async_accept([self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->stream.async_write(net::buffer(self->hello), [self](beast::error_code wec, std::size_t) {
          if (!wec) self->read();
        });
      });
    }
    void read() {
      stream.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->buffer.consume(self->buffer.size());
        self->read();
      });
    }
    ws::stream<tcp::socket> stream;
    beast::flat_buffer buffer;
    std::string hello = R"({"response":"hello"})";
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<Session>(std::move(socket))->start();
      accept();
    });
  }

  net::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct JoinResult {
  double seconds = 0;
  bool all = false;
  std::uint64_t bytes = 0;
  std::vector<std::shared_ptr<Client>> clients;
};

// Starts count clients at once; done when each has had its first message.
JoinResult join(net::io_context& ioc, std::uint16_t port, int count, std::atomic<std::uint64_t>& received) {
  static std::atomic<int> greeted;
  greeted = 0;
  received = 0;
  JoinResult result;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    result.clients.push_back(std::make_shared<Client>(ioc, port, greeted, received));
    result.clients.back()->start();
  }
  while (greeted < count && Clock::now() - start < 120s) std::this_thread::sleep_for(1ms);
  result.seconds = seconds_since(start);
  result.all = greeted == count;
  result.bytes = received;
  return result;
}

// Waits until no client has received anything for a while (the broadcasts are over).
void wait_quiet(std::atomic<std::uint64_t>& received) {
  std::uint64_t last = received;
  const auto start = Clock::now();
  while (Clock::now() - start < 120s) {
    std::this_thread::sleep_for(300ms);
    if (received == last) return;
    last = received;
  }
}

void leave(JoinResult& joined) {
  for (const auto& client : joined.clients) client->drop();
  joined.clients.clear();
}

pid_t start_agent(const std::string& data) {
  std::vector<std::string> args{BKAGENT_PROGRAM, "--data", data, "--flags", "0x600"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, BKAGENT_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool wait_for_port(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int count = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--clients") count = std::atoi(argv[i + 1]);
  }
  if (std::getenv("BK_ISOLATED") == nullptr) {
    std::fprintf(stderr, "ws_storm: run me through scripts/run-isolated\n");
    return 2;
  }
  const auto data = std::filesystem::temp_directory_path() / ("ws_storm." + std::to_string(getpid()));
  std::filesystem::create_directories(data);
  const pid_t agent = start_agent(data.string());
  if (agent < 0 || !wait_for_port(kAgentPort)) {
    std::fprintf(stderr, "ws_storm: the agent did not start\n");
    return 1;
  }

  net::io_context ioc;
  auto work = net::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  std::atomic<std::uint64_t> received{0};

  std::this_thread::sleep_for(2s);
  const double idle = memory_mib(agent, "VmRSS");
  std::printf("agent idle RSS: %.1f MiB\n", idle);

  {
    FloorServer floor;
    auto joined = join(ioc, kFloorPort, count, received);
    std::printf("floor: %d clients connected in %.3f s%s\n", count, joined.seconds, joined.all ? "" : " (not all)");
    const double floor_seconds = joined.seconds;
    leave(joined);
    std::this_thread::sleep_for(500ms);

    auto storm = join(ioc, kAgentPort, count, received);
    std::printf("agent: %d clients connected in %.3f s%s (%.1f x floor); %.1f MB received by then\n",
                count, storm.seconds, storm.all ? "" : " (not all)", storm.seconds / floor_seconds,
                static_cast<double>(storm.bytes) / 1e6);
    const auto joined_at = Clock::now();
    wait_quiet(received);
    std::printf("agent: client lists over %.3f s after the last client joined; %.1f MB received in all; RSS %.1f MiB\n",
                seconds_since(joined_at), static_cast<double>(received.load()) / 1e6, memory_mib(agent, "VmRSS"));
    leave(storm);
    std::this_thread::sleep_for(10s);
    std::printf("after %d leaving at once: RSS +10 s %.1f MiB (%+.1f MiB from idle), peak %.1f MiB\n",
                count, memory_mib(agent, "VmRSS"), memory_mib(agent, "VmRSS") - idle, memory_mib(agent, "VmHWM"));
  }

  // A flood of commands from one client; then twenty-megabyte frames from another.
  const auto storm_of_texts = [&](const char* name, std::vector<std::string> texts) {
    auto one = join(ioc, kAgentPort, 1, received);
    std::atomic<bool> sent{false};
    one.clients.front()->send_all(std::move(texts), [&] { sent = true; });
    while (!sent) std::this_thread::sleep_for(1ms);
    wait_quiet(received);
    const double busy = memory_mib(agent, "VmRSS");
    leave(one);
    std::this_thread::sleep_for(10s);
    const double after = memory_mib(agent, "VmRSS");
    std::printf("%s: RSS %.1f MiB when answered, %.1f MiB 10 s after the client left (%+.1f MiB from idle)\n",
                name, busy, after, after - idle);
    std::this_thread::sleep_for(10s);
    std::printf("%s: RSS 20 s after %.1f MiB\n", name, memory_mib(agent, "VmRSS"));
  };
  storm_of_texts("50,000 commands", std::vector<std::string>(50000, R"({"cmd":"info"})"));
  storm_of_texts("five 20 MB frames",
                 std::vector<std::string>(5, R"({"cmd":"info","padding":")" + std::string(20 << 20, 'x') + R"("})"));
  std::printf("peak RSS %.1f MiB\n", memory_mib(agent, "VmHWM"));

  kill(agent, SIGTERM);
  int status = 0;
  waitpid(agent, &status, 0);
  work.reset();
  ioc.stop();
  for (auto& thread : threads) thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  return 0;
}
