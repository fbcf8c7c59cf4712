// bkheadsim as the agent meets it: frames over its pseudo-terminal or TCP, with the
// test steering it through the control socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "head_emulator.h"
#include "simulator/frames.h"

namespace {

using bk::Bytes;
using bk::hex_bytes;
using bk::test::HeadEmulator;
using namespace std::chrono_literals;

// The agent's end of the line: the pty slave opened raw, or a TCP connection.
class Line {
 public:
  static Line open_device(const std::string& path) {
    Line line(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (line.fd_ >= 0) {
      termios mode{};
      ::tcgetattr(line.fd_, &mode);
      ::cfmakeraw(&mode);
      ::tcsetattr(line.fd_, TCSANOW, &mode);
    }
    return line;
  }

  static Line connect_tcp(const std::string& address, std::uint16_t port = 8112) {
    Line line(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(line.fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) line.close();
    return line;
  }

  Line(Line&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  ~Line() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool write(const Bytes& bytes) {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // The next frame, from its length byte on; none when it did not come in time.
  std::optional<Bytes> read_frame(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!fill(1, deadline)) return std::nullopt;
    const std::size_t size = buffer_[0] == 0 ? 256 : buffer_[0];
    if (!fill(size, deadline)) return std::nullopt;
    Bytes frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
    return frame;
  }

  // Sends a request and returns the next frame as hex, or "" when none came.
  std::string ask(const Bytes& request, std::chrono::milliseconds timeout = 5s) {
    if (!write(request)) return "write failed";
    const auto reply = read_frame(timeout);
    return reply ? hex_bytes(*reply) : std::string{};
  }

  // True when not a byte arrives for the whole time.
  bool stays_quiet(std::chrono::milliseconds time) {
    fill(buffer_.size() + 1, std::chrono::steady_clock::now() + time);
    return buffer_.empty();
  }

  // True once the other end is gone: end of file, EIO or a hang-up.
  bool sees_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) < 0) return false;
      if (waiting.revents & (POLLHUP | POLLERR)) return true;
      if (waiting.revents & POLLIN) {
        std::uint8_t byte;
        const ssize_t got = ::read(fd_, &byte, 1);
        if (got == 0 || (got < 0 && errno == EIO)) return true;
      }
    }
    return false;
  }

 private:
  explicit Line(int fd) : fd_(fd) {}

  bool fill(std::size_t wanted, std::chrono::steady_clock::time_point deadline) {
    while (buffer_.size() < wanted) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd waiting{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
      std::uint8_t chunk[512];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) return false;
      buffer_.insert(buffer_.end(), chunk, chunk + got);
    }
    return true;
  }

  int fd_ = -1;
  Bytes buffer_;
};

Bytes bytes_of(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

const Bytes kIdentify{0x02, 0x84};

class HeadSim : public ::testing::Test {
 protected:
  void SetUp() override { bk::test::require_isolated_network(); }
};

// A started emulator and its pty opened like the agent opens it.
struct Connected {
  explicit Connected(const std::string& model, const std::vector<std::string>& args = {})
      : head(model, args), line(Line::open_device(head.device())) {
    EXPECT_TRUE(head.started()) << head.process().err();
    EXPECT_TRUE(line.is_open()) << head.device();
  }
  HeadEmulator head;
  Line line;
};

TEST_F(HeadSim, IdentificationReplyOfEachModel) {
  struct Case {
    const char* model;
    std::vector<std::string> args;
    std::size_t length;
    std::vector<std::pair<std::size_t, std::uint8_t>> bytes;  // frame index, value
  };
  const std::vector<Case> cases = {
      {"v4", {"--firmware", "0x37", "--bootloader-version", "9"}, 13,
       {{0, 0x0D}, {1, 0x44}, {10, 0x37}, {11, 9}, {12, 0x11}}},
      {"v5m5", {"--firmware", "0x21", "--head-type", "0x01"}, 14,
       {{0, 0x0E}, {1, 0x44}, {10, 0x21}, {11, 3}, {12, 0x01}, {13, 5}}},
      {"v5m6", {"--firmware", "0x22"}, 14, {{0, 0x0E}, {1, 0x44}, {10, 0x22}, {12, 0x11}, {13, 6}}},
      {"v5m6id", {"--firmware", "0x23"}, 122,
       {{0, 0x7A}, {1, 0x44}, {10, 0x23}, {13, 6},
        {14, 0x01}, {15, 0x00}, {16, 0x00}, {17, 0x00}, {18, 0xFE}, {19, 0xFF}, {20, 0xFF}, {21, 0xFF}}},
      {"v5m6id", {"--device-id", "0xA1B2C3D4"}, 122,
       {{0, 0x7A}, {1, 0x44}, {13, 6},
        {14, 0xD4}, {15, 0xC3}, {16, 0xB2}, {17, 0xA1}, {18, 0x2B}, {19, 0x3C}, {20, 0x4D}, {21, 0x5E},
        {22, 0}, {121, 0}}},
      {"tolva", {"--firmware", "0x0203", "--bootloader-version", "4"}, 70,
       {{0, 0x46}, {1, 0x44}, {2, 0x03}, {3, 0x02}, {4, 4}, {5, 0x54},
        {6, 'B'}, {7, 'K'}, {8, 'T'}, {9, 'L'}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + (c.args.empty() ? "" : " " + c.args.back()));
    Connected head(c.model, c.args);
    ASSERT_TRUE(head.line.write(kIdentify));
    const auto reply = head.line.read_frame();
    ASSERT_TRUE(reply.has_value()) << head.head.process().err();
    ASSERT_EQ(reply->size(), c.length) << hex_bytes(*reply);
    for (const auto& [index, value] : c.bytes) {
      EXPECT_EQ((*reply)[index], value) << "byte " << index << " of " << hex_bytes(*reply);
    }
    if (std::string(c.model) == "tolva") {
      const auto sum = std::accumulate(reply->begin() + 6, reply->end(), 0u);
      EXPECT_EQ(sum % 256, 0u) << hex_bytes(*reply);
    }
  }
}

TEST_F(HeadSim, BootloaderAnswersOnlyItsStatus) {
  Connected head("bootloader", {"--bootloader-version", "7", "--arch", "0x2A"});
  const std::pair<Bytes, std::string> cases[] = {
      {kIdentify, "02 FF"},
      {{0x02, 0x8F}, "08 F0 07 00 00 00 00 2A"},
      {{0x03, 0xA2, 0x01}, "02 FF"},
      {{0x04, 0x88, 0x00, 0x00}, "02 FF"},
  };
  for (const auto& [request, reply] : cases) {
    SCOPED_TRACE(hex_bytes(request));
    EXPECT_EQ(head.line.ask(request), reply);
  }
}

TEST_F(HeadSim, SilentHeadAnswersNothingButRecordsWhatItGot) {
  Connected head("silent");
  ASSERT_TRUE(head.line.write(kIdentify));
  ASSERT_TRUE(head.line.write({0x03, 0xA2, 0x01}));
  EXPECT_TRUE(head.line.stays_quiet(300ms));
  ASSERT_TRUE(head.head.wait_for_received("03 A2 01", 5s));
  EXPECT_EQ(head.head.received(), (std::vector<std::string>{"02 84", "03 A2 01"}));
}

TEST_F(HeadSim, ApplicationRequestsAndTheirReplies) {
  std::string connect_request = "44 9F 03";  // 68 bytes: network name and key
  for (int i = 0; i < 65; ++i) connect_request += " 41";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> exchanges;  // request, reply
  };
  const std::vector<Case> cases = {
      {{},
       {{"03 A2 01", "02 55"},
        {"02 8F", "02 FF"},
        {"02 96", "07 CC 50 01 02 03 04"},
        {"03 96 01", "07 CC 50 01 02 03 04"},
        {"02 9F", "03 CF 00"},
        {"03 9F 01", "04 CF 01 02"},
        {"04 9F 02 01", "08 CF 02 01 4E 65 74 31"},
        {"04 9F 02 0C", "09 CF 02 0C 4E 65 74 31 32"},
        {connect_request, "03 CF 03"}}},
      {{"--wifi-addr", "192.168.4.1"}, {{"02 9F", "07 CF 01 C0 A8 04 01"}}},
  };
  for (const auto& c : cases) {
    Connected head("v5m6", c.args);
    for (const auto& [request, reply] : c.exchanges) {
      SCOPED_TRACE(request.substr(0, 12));
      const Bytes frame = bytes_of(request);
      ASSERT_EQ(frame.size(), frame[0]);
      EXPECT_EQ(head.line.ask(frame), reply);
    }
  }
}

TEST_F(HeadSim, EepromImageCarriesItsChecksumAndKeepsWrites) {
  for (const auto& [model, size] : {std::pair{"v4", 512u}, std::pair{"v5m6", 256u}}) {
    SCOPED_TRACE(model);
    Connected head(model);
    Bytes image;
    for (unsigned address = 0; address < size + 128; address += 128) {
      const auto reply = head.line.write({0x04, 0x88, static_cast<std::uint8_t>(address),
                                          static_cast<std::uint8_t>(address >> 8)})
                             ? head.line.read_frame()
                             : std::nullopt;
      ASSERT_TRUE(reply.has_value());
      ASSERT_EQ((*reply)[1], 0x88);
      ASSERT_EQ((*reply)[0], reply->size());
      image.insert(image.end(), reply->begin() + 2, reply->end());
    }
    ASSERT_EQ(image.size(), size);  // the read past the end came back empty
    EXPECT_EQ(hex_bytes(Bytes(image.begin(), image.begin() + 8)), "28 23 20 1C 28 23 20 1C");
    EXPECT_EQ(std::accumulate(image.begin(), image.end(), 0u) % 256, 0xAAu);

    // Near the end a read returns only what is left.
    const auto last = static_cast<std::uint8_t>((size - 16) >> 8);
    const auto tail = head.line.ask({0x04, 0x88, 0xF0, last});
    EXPECT_EQ(tail, "12 88 " + hex_bytes(Bytes(image.end() - 16, image.end())));

    EXPECT_EQ(head.line.ask({0x08, 0x89, 0x10, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}), "02 55");
    EXPECT_EQ(head.line.ask({0x08, 0x88, 0x0E, 0x00, 0x00, 0x00, 0x08, 0x00}),
              "0A 88 00 00 DE AD BE EF 00 00");
    const auto long_read = head.line.ask({0x08, 0x88, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x00});
    EXPECT_EQ(long_read.size(), (200 + 2) * 3 - 1);
    EXPECT_EQ(long_read.substr(0, 6), "CA 88 ");
  }
}

TEST_F(HeadSim, ControlSocketOverridesRepliesAndSendsFrames) {
  Connected head("v5m6");
  const std::string normal = head.line.ask(kIdentify);
  ASSERT_EQ(normal.substr(0, 5), "0E 44");

  ASSERT_TRUE(head.head.control("reply 84 05 44 01 02 03"));
  EXPECT_EQ(head.line.ask(kIdentify), "05 44 01 02 03");
  EXPECT_EQ(head.line.ask({0x03, 0xA2, 0x01}), "02 55");  // other codes keep their replies

  ASSERT_TRUE(head.head.control("reply 84 none"));
  ASSERT_TRUE(head.line.write(kIdentify));
  EXPECT_TRUE(head.line.stays_quiet(300ms));

  ASSERT_TRUE(head.head.control("reply 84 default"));
  EXPECT_EQ(head.line.ask(kIdentify), normal);

  ASSERT_TRUE(head.head.control("send 1A AA 0102030405060708090a0b0c0d0e0f101112131415161718"));
  const auto event = head.line.read_frame();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(hex_bytes(*event),
            "1A AA 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18");

  ASSERT_TRUE(head.head.control("error"));
  const auto error = head.line.read_frame();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(hex_bytes(*error), "02 FF");
}

TEST_F(HeadSim, ControlRejectsMalformedCommands) {
  HeadEmulator head("v5m6");
  ASSERT_TRUE(head.started()) << head.process().err();
  for (const char* line : {"send", "send 1G", "send 1 AA", "reply 84", "reply 184 02 55",
                           "reply zz 02 55", "reply 84 0", "error 02", "frobnicate"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(head.control_answer(line).substr(0, 7), "error: ");
  }
  EXPECT_TRUE(head.control("reply 0x84 02 55"));  // and the emulator still serves
}

TEST_F(HeadSim, RecordHoldsEveryFrameHoweverTheWritesCut) {
  Connected head("v5m6");
  // Three frames in one write, then one frame in two pieces.
  ASSERT_TRUE(head.line.write({0x02, 0x84, 0x03, 0xA2, 0x01, 0x04, 0x88, 0x80, 0x00}));
  ASSERT_TRUE(head.line.write({0x05, 0x89, 0x00}));
  ASSERT_TRUE(head.head.wait_for_received("04 88 80 00", 5s));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(head.line.write({0x00, 0x07}));
  ASSERT_TRUE(head.head.wait_for_received("05 89 00 00 07", 5s));
  EXPECT_EQ(head.head.received(),
            (std::vector<std::string>{"02 84", "03 A2 01", "04 88 80 00", "05 89 00 00 07"}));
  // And each was answered, in order.
  for (const char* code : {"0E 44", "02 55", "82 88", "02 55"}) {
    const auto reply = head.line.read_frame();
    ASSERT_TRUE(reply.has_value()) << code;
    EXPECT_EQ(hex_bytes(*reply).substr(0, 5), code);
  }
}

TEST_F(HeadSim, VanishEndsTheLineForTheReader) {
  Connected head("v5m6");
  ASSERT_EQ(head.line.ask(kIdentify).substr(0, 5), "0E 44");
  ASSERT_TRUE(head.head.control("vanish"));
  EXPECT_TRUE(head.line.sees_end(5s));
  EXPECT_EQ(head.head.process().wait_for(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(head.head.control_path()));
}

// The agent opens the device exclusively and re-opens it after a close; replies sent
// while it is closed wait in the line.
TEST_F(HeadSim, DeviceCanBeReopenedAndKeepsWhatArrivedMeanwhile) {
  HeadEmulator head("v5m6");
  ASSERT_TRUE(head.started()) << head.process().err();
  {
    auto line = Line::open_device(head.device());
    ASSERT_TRUE(line.is_open());
    ASSERT_EQ(::ioctl(line.fd(), TIOCEXCL), 0);
    ASSERT_EQ(line.ask(kIdentify).substr(0, 5), "0E 44");
  }
  ASSERT_TRUE(head.control("send 03 AA 05"));

  // Exclusive mode is left behind by the closed descriptor and cleared by the
  // emulator; until then an unprivileged open fails with EBUSY.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int exclusive = 1;
  std::optional<Line> line;
  while (std::chrono::steady_clock::now() < deadline) {
    line.emplace(Line::open_device(head.device()));
    if (line->is_open() && ::ioctl(line->fd(), TIOCGEXCL, &exclusive) == 0 && exclusive == 0) break;
    line.reset();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(line.has_value()) << "the device stayed exclusive";
  const auto waiting = line->read_frame();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(hex_bytes(*waiting), "03 AA 05");
  EXPECT_EQ(line->ask(kIdentify).substr(0, 5), "0E 44");
}

TEST_F(HeadSim, StopsCleanlyOnSignalsAndQuit) {
  for (int stop_signal : {SIGTERM, SIGINT, 0}) {
    SCOPED_TRACE(stop_signal);
    HeadEmulator head("v5m6");
    ASSERT_TRUE(head.started()) << head.process().err();
    ASSERT_TRUE(std::filesystem::exists(head.control_path()));
    if (stop_signal != 0) {
      head.process().signal(stop_signal);
    } else {
      ASSERT_TRUE(head.control("quit"));
    }
    EXPECT_EQ(head.process().wait_for(10s), 0);
    EXPECT_FALSE(std::filesystem::exists(head.control_path()));
  }
}

TEST_F(HeadSim, RefusesBadOptions) {
  const std::vector<std::vector<std::string>> cases = {
      {"--firmware", "0x100"},   // two bytes only on the tolva
      {"--head-type", "256"},
      {"--device-id", "0x100000000"},
      {"--arch", "012"},         // would be octal
      {"--wifi-addr", "192.168.4"},
      {"--tcp", "localhost"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    HeadEmulator head("v5m6", args);
    EXPECT_FALSE(head.started());
    const auto status = head.process().wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(head.process().err().find(args[0]), std::string::npos) << head.process().err();
  }
  HeadEmulator unknown("v7");
  EXPECT_FALSE(unknown.started());
  EXPECT_NE(unknown.process().wait_for(10s).value_or(0), 0);
}

TEST_F(HeadSim, TcpServesOneClientAtATime) {
  HeadEmulator head("v5m6", {"--tcp", "127.0.0.2"});
  ASSERT_TRUE(head.started()) << head.process().err();
  EXPECT_EQ(head.device(), "tcp:127.0.0.2");
  EXPECT_EQ(head.control_answer("send 03 AA 07").substr(0, 7), "error: ");  // no client yet

  auto first = Line::connect_tcp("127.0.0.2");
  ASSERT_TRUE(first.is_open());
  EXPECT_EQ(first.ask(kIdentify).substr(0, 5), "0E 44");

  // A second client waits until the first has gone.
  auto second = Line::connect_tcp("127.0.0.2");
  ASSERT_TRUE(second.is_open());
  ASSERT_TRUE(second.write(kIdentify));
  EXPECT_TRUE(second.stays_quiet(300ms));
  first.close();
  const auto reply = second.read_frame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), 14u);
  EXPECT_EQ((*reply)[13], 6);

  ASSERT_TRUE(head.control("send 03 AA 07"));
  EXPECT_EQ(hex_bytes(second.read_frame().value_or(Bytes{})), "03 AA 07");
  ASSERT_TRUE(head.control("vanish"));
  EXPECT_TRUE(second.sees_end(5s));
}

}  // namespace
