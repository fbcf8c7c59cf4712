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

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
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
#include "isolated_network.h"
#include "simulator/frames.h"

namespace {

using bk::Bytes;
using bk::hex_bytes;
using bk::test::HeadEmulator;
using namespace std::chrono_literals;

// The agent's end of the line: the pty slave opened raw, or a TCP connection.
class Line {
 public:
  // Does not fail loudly: when the open fails, the Line comes back holding -1 and callers test
  // is_open(). O_NOCTTY keeps the pty from becoming the test's controlling terminal, and
  // O_NONBLOCK is the reason fill() has to handle EAGAIN.
  static Line open_device(const std::string& path) {
    Line line(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (line.fd_ >= 0) {
      // Without raw mode the terminal would echo, translate line ends and hold input back until a
      // newline, which breaks binary frames. TCSANOW leaves bytes already waiting in the line
      // alone; a flushing variant would lose the frame the reopen test expects to find.
      termios mode{};
      ::tcgetattr(line.fd_, &mode);
      ::cfmakeraw(&mode);
      ::tcsetattr(line.fd_, TCSANOW, &mode);
    }
    return line;
  }

  // The socket stays blocking, unlike the pty; poll() in fill() keeps the reads within their
  // deadline either way.
  static Line connect_tcp(const std::string& address, std::uint16_t port = 8112) {
    Line line(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // A connection counts as made once the kernel has queued it, before the server accepts it.
    // This is why a second client can be open while the first is still being served. On failure
    // the descriptor is closed, so is_open() reports false.
    if (::connect(line.fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) line.close();
    return line;
  }

  // Leaves the source at -1 so that its destructor does not close the descriptor a second time.
  // Declaring this constructor also removes copying and assignment, so a Line can be moved into
  // place but not reassigned.
  Line(Line&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  ~Line() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // May be called again after closing: the descriptor is set to -1, so a test can close early and
  // the destructor then does nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // A short write counts as failure and is not continued. A closed Line fails here too, since
  // writing to -1 gives -1.
  bool write(const Bytes& bytes) {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // The next frame, from its length byte on; none when it did not come in time.
  std::optional<Bytes> read_frame(std::chrono::milliseconds timeout = 5s) {
    // One deadline covers both waits below, so the length byte and the body share the timeout
    // instead of getting one each.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!fill(1, deadline)) return std::nullopt;
    // The length byte counts itself, so 02 84 is a whole frame of two bytes. Zero stands for 256,
    // which does not fit in a byte.
    const std::size_t size = buffer_[0] == 0 ? 256 : buffer_[0];
    // On a timeout the part that has arrived stays in buffer_, so a later call starts again from
    // the same length byte and does not lose its place.
    if (!fill(size, deadline)) return std::nullopt;
    Bytes frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
    // One read may bring several frames. What follows this frame is kept for the next call.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
    return frame;
  }

  // Sends a request and returns the next frame, or none when none came.
  std::optional<Bytes> exchange(const Bytes& request, std::chrono::milliseconds timeout = 5s) {
    // The frame returned is whatever comes next, not matched to the request. A test has to read
    // frames sent earlier before it asks, or it gets one of those as its answer.
    if (!write(request)) return std::nullopt;
    return read_frame(timeout);
  }

  // Sends a request and returns the next frame as hex, or "" when none came.
  std::string ask(const Bytes& request, std::chrono::milliseconds timeout = 5s) {
    // The text differs from the empty string of a timeout and cannot equal a hex reply, so a
    // failed comparison shows which of the two happened.
    if (!write(request)) return "write failed";
    const auto reply = read_frame(timeout);
    return reply ? hex_bytes(*reply) : std::string{};
  }

  // The next SLIP packet, unescaped; none when no whole one came in time.
  std::optional<Bytes> read_slip(std::chrono::milliseconds timeout = 5s) {
    // Each round looks for a whole packet in what is buffered and waits for more bytes only when
    // there is none.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Drops whatever precedes the first delimiter. With no delimiter in the buffer, start is the
      // end and the buffer is emptied.
      const auto start = std::find(buffer_.begin(), buffer_.end(), 0xC0);
      buffer_.erase(buffer_.begin(), start);
      // Searched after the erase, which invalidates earlier iterators. The empty check keeps
      // begin() + 1 from stepping past the end.
      const auto end = buffer_.empty() ? buffer_.end() : std::find(buffer_.begin() + 1, buffer_.end(), 0xC0);
      if (end != buffer_.end()) {
        Bytes packet;
        for (auto at = buffer_.begin() + 1; at != end; ++at) {
          // DB DC becomes C0, and DB followed by another byte becomes DB. A DB right before the
          // closing delimiter has nothing to pair with and is kept as it is, so the loop does not
          // run over the delimiter.
          if (*at == 0xDB && at + 1 != end) packet.push_back(*++at == 0xDC ? 0xC0 : 0xDB);
          else packet.push_back(*at);
        }
        // The closing delimiter goes with the packet, so the next one has to bring its own opening
        // delimiter.
        buffer_.erase(buffer_.begin(), end + 1);
        if (!packet.empty()) return packet;
        continue;
      }
      // Asks for one byte beyond what is held, because the size of a packet is not known until its
      // closing delimiter is seen.
      if (!fill(buffer_.size() + 1, deadline)) return std::nullopt;
    }
  }

  // True when not a byte arrives for the whole time.
  bool stays_quiet(std::chrono::milliseconds time) {
    // Returns early as soon as a byte arrives. The result is ignored because the buffer decides:
    // bytes left over from an earlier read also count as not quiet.
    fill(buffer_.size() + 1, std::chrono::steady_clock::now() + time);
    return buffer_.empty();
  }

  // True once the other end is gone: end of file, EIO or a hang-up.
  bool sees_end(std::chrono::milliseconds timeout) {
    // Reads past buffer_ and throws away what it gets, one byte at a time, so use it as the last
    // step on a line.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) < 0) return false;
      // Checked before POLLIN so that a hang-up is reported at once even when unread data is still
      // waiting.
      if (waiting.revents & (POLLHUP | POLLERR)) return true;
      if (waiting.revents & POLLIN) {
        std::uint8_t byte;
        const ssize_t got = ::read(fd_, &byte, 1);
        // A TCP peer that closed in good order shows up here as a read of zero bytes, and a pty
        // without its master may give EIO.
        if (got == 0 || (got < 0 && errno == EIO)) return true;
      }
    }
    return false;
  }

 private:
  explicit Line(int fd) : fd_(fd) {}

  // Reads until buffer_ holds at least wanted bytes, counting those already there. It may hold
  // more afterwards, because a read takes up to 512 bytes. On false, whatever did arrive stays
  // buffered.
  bool fill(std::size_t wanted, std::chrono::steady_clock::time_point deadline) {
    while (buffer_.size() < wanted) {
      // Recomputed in each round so that bytes trickling in do not extend the wait. The cast
      // truncates, so less than a millisecond counts as expired; poll() would take a negative
      // value as no limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd waiting{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
      std::uint8_t chunk[512];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      // The pty is non-blocking, so a wake-up that finds nothing to read is no error and the wait
      // goes on.
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) return false;
      buffer_.insert(buffer_.end(), chunk, chunk + got);
    }
    return true;
  }

  // Owned by this object; -1 means closed, never opened or moved away.
  int fd_ = -1;
  // Bytes read from the descriptor that no call has returned yet.
  Bytes buffer_;
};

// The reverse of hex_bytes: "02 84" gives the bytes 0x02 and 0x84. Spaces are skipped wherever a
// pair could begin, a single digit left at the end is ignored, and std::stoul throws when a pair
// does not start with a hex digit.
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

// Length 2, code 0x84. A head running its application answers with code 0x44, and one in its
// bootloader with 02 FF, so the tests use this request to tell the two states apart.
const Bytes kIdentify{0x02, 0x84};

// A frame of size bytes, zero but for its length byte, its code and the given bytes.
std::string frame_hex(std::size_t size, std::uint8_t code,
                      const std::vector<std::pair<std::size_t, std::uint8_t>>& bytes = {}) {
  // Bytes are written in order, so a later pair wins over an earlier one at the same index, and an
  // index has to be below size. For example, size 26 with {2, 0x04} gives 1A, the code, 04 and 23
  // zeros.
  Bytes frame(size, 0);
  frame[0] = static_cast<std::uint8_t>(size);
  frame[1] = code;
  for (const auto& [index, value] : bytes) frame[index] = value;
  return hex_bytes(frame);
}

// Low byte first: 28 23 is 0x2328, or 9000. at() throws on a frame that is too short, which fails
// the test instead of reading past the end.
std::uint16_t u16_at(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes.at(at) | bytes.at(at + 1) << 8);
}

// The same two bytes as two's complement: B0 FF is 0xFFB0, or -80.
std::int16_t i16_at(const Bytes& bytes, std::size_t at) { return static_cast<std::int16_t>(u16_at(bytes, at)); }

// Rebuilds the 32-bit pattern from two low-first halves: 00 00 C0 3F is 0x3FC00000, or 1.5. The
// high half is widened to unsigned before the shift, so that its top bit does not land in the sign
// of an int.
float f32_at(const Bytes& bytes, std::size_t at) {
  return std::bit_cast<float>(std::uint32_t{u16_at(bytes, at)} | std::uint32_t{u16_at(bytes, at + 2)} << 16);
}

// The unsigned start value makes std::accumulate add in unsigned int, not in bytes, so the
// reduction to 256 happens once, at the end.
unsigned byte_sum(Bytes::const_iterator from, Bytes::const_iterator to) {
  return std::accumulate(from, to, 0u) % 256;
}

// The default of 2 drops the length byte and the code, leaving the payload. from must not exceed
// the frame's size.
Bytes tail(const Bytes& frame, std::size_t from = 2) { return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.end()); }

// The requirement sits in SetUp because googletest does not run a test body after a fatal failure
// or a skip there, so no emulator is started in that case.
class HeadSim : public ::testing::Test {
 protected:
  void SetUp() override { BK_REQUIRE_ISOLATED_NETWORK(); }
};

// A started emulator and its pty opened like the agent opens it.
struct Connected {
  explicit Connected(const std::string& model, const std::vector<std::string>& args = {})
      : head(model, args), line(Line::open_device(head.device())) {
    // Non-fatal checks, since googletest's ASSERT macros cannot be used in a constructor. The test
    // body therefore runs on even if the head did not start.
    EXPECT_TRUE(head.started()) << head.process().err();
    EXPECT_TRUE(line.is_open()) << head.device();
  }
  // The order matters: line is opened from head.device(), so head must be built first. Destruction
  // runs the other way, closing the line before the emulator goes.
  HeadEmulator head;
  Line line;

  // The next frame on the line after the head has taken `frames` frames in all and then
  // sent a marker by its control socket; the marker itself ("03 AA 5A") when the head
  // sent nothing else after those frames. Control commands and line input are served by
  // one loop, and a frame is recorded as it is handled, so anything the frames made the
  // head send is on the line before the marker.
  std::string next_frame_after(std::size_t frames) {
    for (int i = 0; i < 500 && head.received().size() < frames; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(head.received().size(), frames) << "the head never took the frames";
    EXPECT_TRUE(head.control("send 03 AA 5A"));
    const auto next = line.read_frame();
    return next ? hex_bytes(*next) : std::string("nothing");
  }
};

// What next_frame_after gives when the head sent nothing of its own.
constexpr const char* kMarker = "03 AA 5A";

TEST_F(HeadSim, IdentificationReplyOfEachModel) {
  // length is that of the whole frame, its length byte included. In bytes, the positions not
  // listed are not checked, apart from the checksum of the 70-byte replies.
  struct Case {
    const char* model;
    std::vector<std::string> args;
    std::size_t length;
    std::vector<std::pair<std::size_t, std::uint8_t>> bytes;  // frame index, value
  };
  // The rows without an option pin the defaults: head type 0x11 and bootloader version 3. Numbers
  // go low byte first, so firmware 0x0203 is sent as 03 02. The device id is followed by its
  // complement: D4 C3 B2 A1, then 2B 3C 4D 5E, each pair adding up to FF.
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
      // The model-5 head that reports its full status block: unit type 5, identity
      // "BKS5", the acoustic-release byte at 34.
      {"v5m5", {"--firmware", "0x24", "--status-block"}, 70,
       {{0, 0x46}, {1, 0x44}, {2, 0x24}, {3, 0x00}, {4, 3}, {5, 5},
        {6, 'B'}, {7, 'K'}, {8, 'S'}, {9, '5'}, {34, 1}}},
  };
  // Each case starts its own emulator, since the options are fixed when it starts.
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
    // The 70-byte replies carry a checksum over everything from the identity text at 6 onwards:
    // those 64 bytes add up to a multiple of 256.
    if (c.length == 70) {
      const auto sum = std::accumulate(reply->begin() + 6, reply->end(), 0u);
      EXPECT_EQ(sum % 256, 0u) << hex_bytes(*reply);
    }
  }
}

TEST_F(HeadSim, BootloaderAnswersOnlyItsStatus) {
  Connected head("bootloader", {"--bootloader-version", "7", "--arch", "0x2A"});
  // The status reply carries the version option in its third payload byte, before 80 00 10, and
  // the --arch value in its last byte. The other requests are refused although the application
  // would accept them.
  const std::pair<Bytes, std::string> cases[] = {
      {kIdentify, "02 FF"},
      {{0x02, 0x8F}, "08 F0 07 80 00 10 F0 2A"},
      {{0x03, 0xA2, 0x01}, "02 FF"},
      {{0x04, 0x88, 0x00, 0x00}, "02 FF"},
  };
  for (const auto& [request, reply] : cases) {
    SCOPED_TRACE(hex_bytes(request));
    EXPECT_EQ(head.line.ask(request), reply);
  }
}

// A programmer's session with a head in its bootloader, steered and inspected through
// the control socket.
TEST_F(HeadSim, BootloaderTakesFirmwarePagesTheControlSocketDumps) {
  Connected head("bootloader", {"--bootloader-version", "5"});
  // Without --arch the last byte is 1E.
  EXPECT_EQ(head.line.ask({0x02, 0x8F}), "08 F0 05 80 00 10 F0 1E");

  Bytes page(128);
  // The pattern runs 01 04 07 and so on. Because 3 is odd, no value repeats within the 128 bytes,
  // so a shifted or swapped byte shows in the comparison.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(3 * i + 1);
  // 0x84 is the length, 132: four header bytes and 128 of data. The address follows low byte
  // first, so 00 20 is 0x2000.
  Bytes write{0x84, 0x8F, 0x00, 0x20};
  write.insert(write.end(), page.begin(), page.end());
  EXPECT_EQ(head.line.ask(write), "02 55");
  // The same code with just an address is a read. Its reply of 0x82, or 130, bytes is a two-byte
  // header and the page.
  EXPECT_EQ(head.line.ask({0x04, 0x8F, 0x00, 0x20}), "82 EE " + hex_bytes(page));
  EXPECT_EQ(head.head.control_answer("dump firmware 0x2000 128"), hex_bytes(page));
  // 8190 is 0x1FFE, two bytes before the page, so the dump shows two erased bytes and then the
  // page's first two.
  EXPECT_EQ(head.head.control_answer("dump firmware 8190 4"), "FF FF 01 04");

  // Faults set over the socket reach the line.
  ASSERT_TRUE(head.head.control("corrupt-page 8F 0x2000"));
  // The two faults sit on neighbouring pages, so the checks below show that each one acts at its
  // own address.
  ASSERT_TRUE(head.head.control("fail-page 8F 0x2080"));
  // The page starts with 01, and the corrupted read gives its complement FE. Nine characters cover
  // the header and this one byte.
  EXPECT_EQ(head.line.ask({0x04, 0x8F, 0x00, 0x20}).substr(0, 9), "82 EE FE ");
  // Changes the low address byte alone, turning the request into a write of the same data to
  // 0x2080.
  write[2] = 0x80;
  EXPECT_EQ(head.line.ask(write), "02 FF");
  // A refused write must leave the page erased.
  EXPECT_EQ(head.head.control_answer("dump firmware 0x2080 2"), "FF FF");
  ASSERT_TRUE(head.head.control("faults clear"));
  EXPECT_EQ(head.line.ask(write), "02 55");
  // The page reads back whole after the faults are cleared, so the corruption touched the reply
  // and not the stored bytes.
  EXPECT_EQ(head.line.ask({0x04, 0x8F, 0x00, 0x20}), "82 EE " + hex_bytes(page));

  // Out of the bootloader by the control lines it is a v4, and back in by a restart.
  ASSERT_TRUE(head.head.control("bootloader off"));
  EXPECT_EQ(head.line.ask(kIdentify).substr(0, 5), "0D 44");
  // The frame is acknowledged first; the refusal of the next identification shows that the head is
  // back in its bootloader.
  EXPECT_EQ(head.line.ask({0x03, 0x99, 0x01}), "02 55");
  EXPECT_EQ(head.line.ask(kIdentify), "02 FF");
  // The page written before leaving the bootloader is still there after the restart.
  EXPECT_EQ(head.head.control_answer("dump firmware 0x2080 2"), "01 04");
}

TEST_F(HeadSim, SilentHeadAnswersNothingButRecordsWhatItGot) {
  Connected head("silent");
  ASSERT_TRUE(head.line.write(kIdentify));
  ASSERT_TRUE(head.line.write({0x03, 0xA2, 0x01}));
  EXPECT_EQ(head.next_frame_after(2), kMarker);
  ASSERT_TRUE(head.head.wait_for_received("03 A2 01", 5s));
  EXPECT_EQ(head.head.received(), (std::vector<std::string>{"02 84", "03 A2 01"}));
}

TEST_F(HeadSim, ApplicationRequestsAndTheirReplies) {
  std::string connect_request = "44 9F 03";  // 68 bytes: network name and key
  // 0x44 is 68: the three bytes above and these 65.
  for (int i = 0; i < 65; ++i) connect_request += " 41";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> exchanges;  // request, reply
  };
  // The exchanges of one case share a head, so earlier requests affect later replies: setting the
  // threshold to 20 turns the 03 in the status frame into 20. In the network entry, B9 is a signed
  // byte, 185 - 256 = -71, and the length 26 is 38: four bytes, 32 of name, then signal and
  // channel.
  const std::vector<Case> cases = {
      {{},
       {{"03 A2 01", "02 55"},
        {"02 8F", "02 FF"},
        {"02 96", "07 CC 50 01 02 03 04"},
        {"03 96 01", "07 CC 50 01 02 03 04"},
        {"02 9F", "03 CF 00"},
        {"03 9F 01", "03 CF 03"},  // three networks seen
        // The second of them: its name zero-filled to 32 bytes, -71 dBm, channel 36.
        {"04 9F 02 01",
         "26 CF 02 01 52 61 6E 67 65 20 4F 66 66 69 63 65 20 35 47 "
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 B9 24"},
        {"04 9F 02 03", "04 CF 02 03"},  // past the list
        {connect_request, "03 CF 03"}}},
      {{"--wifi-addr", "192.168.4.1"}, {{"02 9F", "07 CF 01 C0 A8 04 01"}}},
      // Target presentation: the v5 upload, launch, streamed data, stop and hit, and
      // the settings around them.
      {{},
       {{"05 A0 00 28 00", "02 55"},
        {"0C A1 01 01 10 27 20 1C 28 23 20 9C", "02 11"},
        {"05 8A 03 03 01", "02 55"},
        {"03 A2 03", "02 55"},
        {"02 8C", "02 55"},
        {"0C 82 01 01 10 27 20 1C 28 23 20 9C", "02 55"},
        {"04 82 00 00", "02 55"},
        {"03 85 0F", "02 55"},
        {"03 85 05", "02 55"},
        {"02 83", "02 55"},
        {"03 8D 4C", "02 55"},
        {"03 94 01", "02 55"},
        {"0A 81 28 23 20 1C 28 23 20 1C", "02 55"},
        // The acoustic threshold answers the loudest peak heard and shows in the status.
        {"03 8B 20", "03 BB 40"},
        {"02 96", "07 CC 50 01 02 20 04"}}},
  };
  for (const auto& c : cases) {
    Connected head("v5m6", c.args);
    std::vector<std::string> requests;
    for (const auto& [request, reply] : c.exchanges) {
      // Shortened because the connect request alone is 68 bytes long.
      SCOPED_TRACE(request.substr(0, 12));
      const Bytes frame = bytes_of(request);
      // Guards the table itself. With a wrong length byte the head would wait for bytes that never
      // come or cut the stream in the wrong place, and the failure would look like the emulator's.
      ASSERT_EQ(frame.size(), frame[0]);
      EXPECT_EQ(head.line.ask(frame), reply);
      requests.push_back(hex_bytes(frame));
    }
    // Requests are kept as hex_bytes writes them, the same form as the record, so that the two
    // lists can be compared directly.
    ASSERT_TRUE(head.head.wait_for_received(requests.back(), 5s));
    EXPECT_EQ(head.head.received(), requests);
  }
}

// The counters in the image are three bytes each, low byte first: 40 E2 01 is 0x01E240, or 123456.
TEST_F(HeadSim, EepromImageCarriesItsChecksumAndKeepsWrites) {
  for (const auto& [model, size] : {std::pair{"v4", 512u}, std::pair{"v5m6", 256u}}) {
    SCOPED_TRACE(model);
    Connected head(model);
    Bytes image;
    // Goes one step beyond the size on purpose. For 256 bytes the reads are at 0, 128 and 256, and
    // the last must bring a bare header that adds nothing to the image.
    for (unsigned address = 0; address < size + 128; address += 128) {
      const auto reply = head.line.write({0x04, 0x88, static_cast<std::uint8_t>(address),
                                          static_cast<std::uint8_t>(address >> 8)})
                             ? head.line.read_frame()
                             : std::nullopt;
      ASSERT_TRUE(reply.has_value());
      // EEPROM reads answer with the code of the request, unlike the flash reads, whose replies
      // have codes of their own.
      ASSERT_EQ((*reply)[1], 0x88);
      ASSERT_EQ((*reply)[0], reply->size());
      image.insert(image.end(), reply->begin() + 2, reply->end());
    }
    ASSERT_EQ(image.size(), size);  // the read past the end came back empty
    // Servo offsets 9000/7200 for both heads, then at 9-17 the usage counters: head 1 x
    // servo 123456, head 2 x servo 98765, targets presented 4321.
    EXPECT_EQ(hex_bytes(Bytes(image.begin(), image.begin() + 18)),
              "28 23 20 1C 28 23 20 1C 00 40 E2 01 CD 81 01 E1 10 00");
    // The image contains a byte that brings the sum of all its bytes to 0xAA modulo 256.
    EXPECT_EQ(std::accumulate(image.begin(), image.end(), 0u) % 256, 0xAAu);

    // Near the end a read returns only what is left.
    const auto last = static_cast<std::uint8_t>((size - 16) >> 8);
    const auto tail = head.line.ask({0x04, 0x88, 0xF0, last});
    // 0x12 is 18: two header bytes and the 16 that are left, where a read in the middle gives 128.
    EXPECT_EQ(tail, "12 88 " + hex_bytes(Bytes(image.end() - 16, image.end())));

    EXPECT_EQ(head.line.ask({0x08, 0x89, 0x20, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}), "02 55");
    // The eight-byte form of the read carries a count at bytes 6-7. Starting at 0x1E, two bytes
    // before the write at 0x20, and reading eight shows that the neighbours on both sides kept
    // their zeros.
    EXPECT_EQ(head.line.ask({0x08, 0x88, 0x1E, 0x00, 0x00, 0x00, 0x08, 0x00}),
              "0A 88 00 00 DE AD BE EF 00 00");
    const auto long_read = head.line.ask({0x08, 0x88, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x00});
    // Two digits for each of the 202 bytes and a space between them, none at the end: 202 * 3 - 1
    // = 605 characters.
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
  EXPECT_EQ(head.next_frame_after(4), kMarker);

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
  // Many entries sit one step past a limit that must hold: 65536 for 16-bit values, 32768 for
  // signed ones, 184 for a code that has to fit in a byte, 4097 for the size of a dump. Others
  // have one argument too few or too many.
  for (const char* line :
       {"send", "send 1G", "send 1 AA", "reply 84", "reply 184 02 55", "reply zz 02 55", "reply 84 0",
        "error 02", "frobnicate", "fail", "fail 184", "fail 82 1", "shot", "shot 0", "shot 3",
        "shot 1 65536", "shot 1 -1", "shot 1 --5", "shot 1 2 3", "shot x", "buttons", "buttons 16",
        "buttons 1 2", "power", "power maybe", "power on off", "empty 0", "empty 4", "empty", "empty 1 0", "empty 1 10", "empty 1 2 3",
        "motion 1 2 3", "motion 1 2 3 4 5 32768", "motion 1 2 3 4 5 6 7", "status 1", "acoustic 1",
        "fail-page", "fail-page 8F", "fail-page 84 0", "fail-page 88 0", "fail-page zz 0", "fail-page 8F 0x10000",
        "fail-page 8F -1", "fail-page 8F 1 2", "corrupt-page", "corrupt-page 8F", "corrupt-page 18F 0",
        "corrupt-page 8F 65536", "corrupt-page 8F 1 2", "faults", "faults reset", "faults clear now",
        "bootloader", "bootloader maybe", "bootloader on off", "dump", "dump firmware", "dump firmware 0",
        "dump rom 0 16", "dump imager3 0 16", "dump firmware 0 0", "dump firmware 0 4097",
        "dump firmware 0x10000 1", "dump firmware -1 4", "dump firmware 0 16 1", "dump firmware 012x 16"}) {
    // One emulator takes the whole list, so the trace is what tells which command failed.
    SCOPED_TRACE(line);
    EXPECT_EQ(head.control_answer(line).substr(0, 7), "error: ");
  }
  EXPECT_TRUE(head.control("reply 0x84 02 55"));  // and the emulator still serves
}

TEST_F(HeadSim, RecordHoldsEveryFrameHoweverTheWritesCut) {
  Connected head("v5m6");
  // Three frames in one write, then one frame in two pieces.
  ASSERT_TRUE(head.line.write({0x02, 0x84, 0x03, 0xA2, 0x01, 0x04, 0x88, 0x80, 0x00}));
  // The length byte promises five bytes but three are sent, which leaves the head holding an
  // incomplete frame.
  ASSERT_TRUE(head.line.write({0x05, 0x89, 0x00}));
  // The three whole frames must be recorded while the fourth is still unfinished.
  ASSERT_TRUE(head.head.wait_for_received("04 88 80 00", 5s));
  // Gives the emulator time to read the first piece by itself. Without the pause both pieces could
  // arrive in one read and the cut would go untested.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(head.line.write({0x00, 0x07}));
  ASSERT_TRUE(head.head.wait_for_received("05 89 00 00 07", 5s));
  EXPECT_EQ(head.head.received(),
            (std::vector<std::string>{"02 84", "03 A2 01", "04 88 80 00", "05 89 00 00 07"}));
  // And each was answered, in order.
  for (const char* code : {"0E 44", "02 55", "82 88", "02 55"}) {
    // The replies have been collecting in the line since the writes, so they are read one by one
    // in the order of the requests.
    const auto reply = head.line.read_frame();
    ASSERT_TRUE(reply.has_value()) << code;
    EXPECT_EQ(hex_bytes(*reply).substr(0, 5), code);
  }
}

TEST_F(HeadSim, VanishEndsTheLineForTheReader) {
  Connected head("v5m6");
  ASSERT_EQ(head.line.ask(kIdentify).substr(0, 5), "0E 44");
  ASSERT_TRUE(head.head.control("vanish"));
  // Losing the line is not the whole of it: the process must also end with status 0 and remove its
  // control socket.
  EXPECT_TRUE(head.line.sees_end(5s));
  EXPECT_EQ(head.head.process().wait_for(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(head.head.control_path()));
}

// The agent opens the device exclusively and re-opens it after a close; replies sent
// while it is closed wait in the line.
TEST_F(HeadSim, DeviceCanBeReopenedAndKeepsWhatArrivedMeanwhile) {
  // Started without Connected, because this test has to close its line and open another.
  HeadEmulator head("v5m6");
  ASSERT_TRUE(head.started()) << head.process().err();
  {
    auto line = Line::open_device(head.device());
    ASSERT_TRUE(line.is_open());
    // Set on the first descriptor the way the agent does it; the block's end then closes that
    // descriptor.
    ASSERT_EQ(::ioctl(line.fd(), TIOCEXCL), 0);
    ASSERT_EQ(line.ask(kIdentify).substr(0, 5), "0E 44");
  }
  // Nobody has the device open at this point, so the frame has to wait in the line.
  ASSERT_TRUE(head.control("send 03 AA 05"));

  // Exclusive mode is left behind by the closed descriptor and cleared by the
  // emulator; until then an unprivileged open fails with EBUSY.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Starts as set, so the loop ends on a flag that was really read as clear.
  int exclusive = 1;
  // Line has no assignment, so each attempt is built in place with emplace().
  std::optional<Line> line;
  while (std::chrono::steady_clock::now() < deadline) {
    line.emplace(Line::open_device(head.device()));
    // A successful open is not proof enough: a privileged process may open an exclusive terminal.
    // The flag itself is asked for as well.
    if (line->is_open() && ::ioctl(line->fd(), TIOCGEXCL, &exclusive) == 0 && exclusive == 0) break;
    // Closes this attempt before the next one and leaves the optional empty when time runs out,
    // which is what the assertion below relies on.
    line.reset();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(line.has_value()) << "the device stayed exclusive";
  const auto waiting = line->read_frame();
  ASSERT_TRUE(waiting.has_value());
  // The frame sent while the device was closed must come before the reply to the new request.
  EXPECT_EQ(hex_bytes(*waiting), "03 AA 05");
  EXPECT_EQ(line->ask(kIdentify).substr(0, 5), "0E 44");
}

TEST_F(HeadSim, StopsCleanlyOnSignalsAndQuit) {
  // 0 is no signal here; it selects the quit command, which must end the emulator in the same way.
  for (int stop_signal : {SIGTERM, SIGINT, 0}) {
    SCOPED_TRACE(stop_signal);
    HeadEmulator head("v5m6");
    ASSERT_TRUE(head.started()) << head.process().err();
    // Checked first, so that the socket's absence afterwards shows it was removed.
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
      {"--status-block"},        // only the v5m5 identifies so
      {"--firmware", "0x100"},   // two bytes only on the tolva
      {"--head-type", "256"},
      {"--device-id", "0x100000000"},
      {"--arch", "012"},         // would be octal
      {"--wifi-addr", "192.168.4"},
      {"--tcp", "localhost"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    // Every case uses v5m6, so an option can be refused for the model as well as for its value.
    HeadEmulator head("v5m6", args);
    EXPECT_FALSE(head.started());
    const auto status = head.process().wait_for(10s);
    // No value would mean that the process was still running after ten seconds, so this is checked
    // before the status.
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    // The message has to name the option at fault, which is the first argument of each case.
    EXPECT_NE(head.process().err().find(args[0]), std::string::npos) << head.process().err();
  }
  HeadEmulator unknown("v7");
  EXPECT_FALSE(unknown.started());
  // A process that does not end in time is turned into status 0, so it fails the same check.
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
  // The head's rounds go on with the first client: had it taken the second's request as
  // well, it would have by the third answer to the first (a connection is accepted in one
  // round and read in the next), and its answer would be waiting.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first.ask(kIdentify).substr(0, 5), "0E 44");
  EXPECT_EQ(std::ranges::count(head.received(), std::string("02 84")), 4);
  EXPECT_TRUE(second.stays_quiet(0ms));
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

// The head's flash as bring-up reads it: the information frame, the index page, then
// the data pages. Pages are kept whole so that what lies past the file can be checked.
struct FlashRead {
  // The complete frame with its length byte and code; the other members hold data without headers.
  Bytes info;
  Bytes index;
  Bytes pages;
  Bytes file;
};

// Reads one page with a four-byte request, address low byte first, and returns the payload without
// its header. The codes are parameters because the head's flash (80, answered by 66) and the
// imagers' (8E, answered by EE) share this shape.
std::optional<Bytes> read_page(Line& line, std::uint8_t request_code, std::uint8_t reply_code,
                               std::uint16_t address, std::size_t size) {
  const auto reply = line.exchange({0x04, request_code, static_cast<std::uint8_t>(address),
                                    static_cast<std::uint8_t>(address >> 8)});
  if (!reply || reply->size() != size + 2 || (*reply)[0] != reply->size() || (*reply)[1] != reply_code) {
    // Recorded as a non-fatal failure, since ASSERT macros cannot be used in a function that
    // returns a value. The caller stops on the empty result.
    ADD_FAILURE() << "page " << address << ": " << (reply ? hex_bytes(*reply) : "nothing");
    return std::nullopt;
  }
  return tail(*reply);
}

std::optional<FlashRead> read_flash(Line& line) {
  FlashRead flash;
  const auto info = line.exchange({0x02, 0x80});
  if (!info || info->size() != 9 || (*info)[0] != 9 || (*info)[1] != 0x60) {
    ADD_FAILURE() << "flash information: " << (info ? hex_bytes(*info) : "nothing");
    return std::nullopt;
  }
  flash.info = *info;
  // The information frame holds the address of the index page at 2-3, that of the data at 4-5, the
  // file length at 6-7 and the page size at 8. With 00 D0, 80 D0 and 80 these are 0xD000, 0xD080
  // and 128.
  const std::size_t page_size = (*info)[8];
  const auto index = read_page(line, 0x80, 0x66, u16_at(*info, 2), page_size);
  if (!index) return std::nullopt;
  flash.index = *index;
  const std::size_t length = u16_at(*info, 6);
  // Rounds up to whole pages: a length of 98 takes one page of 128, and a length of 0 takes none
  // and leaves the file empty.
  for (std::size_t at = 0; at < length; at += page_size) {
    const auto page = read_page(line, 0x80, 0x66, static_cast<std::uint16_t>(u16_at(*info, 4) + at), page_size);
    if (!page) return std::nullopt;
    flash.pages.insert(flash.pages.end(), page->begin(), page->end());
  }
  flash.file.assign(flash.pages.begin(), flash.pages.begin() + static_cast<std::ptrdiff_t>(length));
  return flash;
}

TEST_F(HeadSim, FlashHoldsTheMainCalibrationFile) {
  struct Case {
    const char* model;
    std::vector<std::string> args;
    std::size_t heads;
  };
  // The first case gives no head type and gets the default with two heads. Types 0x01 and 0x22
  // stand for one and two.
  const std::vector<Case> cases = {
      {"v5m6", {}, 2},
      {"v4", {"--head-type", "0x01"}, 1},
      {"v5m6id", {"--head-type", "0x22"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Connected head(c.model, c.args);
    const auto flash = read_flash(head.line);
    ASSERT_TRUE(flash.has_value());
    // A servo point is a float and a 16-bit number, six bytes. Two heads give 74 + 24 = 98 and one
    // head gives 86, with the points at 74 and 80, then at 86 and 92.
    const std::size_t length = 74 + 6 * 2 * c.heads;  // header, two servo points per head
    EXPECT_EQ(hex_bytes(flash->info),
              "09 60 00 D0 80 D0 " + hex_bytes(Bytes{static_cast<std::uint8_t>(length), 0}) + " 80");

    // The index record gives the length, and with the file sums to 0xAA.
    const Bytes& file = flash->file;
    ASSERT_EQ(file.size(), length);
    EXPECT_EQ(u16_at(flash->index, 0), length);
    // The index record is three bytes, the length and a checksum byte, and that byte is chosen so
    // that record and file together come to 0xAA.
    EXPECT_EQ((byte_sum(flash->index.begin(), flash->index.begin() + 3) + byte_sum(file.begin(), file.end())) % 256,
              0xAAu);
    EXPECT_EQ(flash->index[3], 0xFF) << "only the record is written on the index page";
    // For a file of 98 bytes these are the 30 that remain of the page.
    EXPECT_EQ(std::count(flash->pages.begin() + static_cast<std::ptrdiff_t>(length), flash->pages.end(), 0),
              static_cast<std::ptrdiff_t>(flash->pages.size() - length))
        << "the last page is padded with zeros";

    EXPECT_EQ(hex_bytes(Bytes(file.begin(), file.begin() + 4)), "42 4B 43 00");  // "BKC\0"
    EXPECT_EQ(u16_at(file, 4), length);
    EXPECT_EQ(file[6], 1);  // acoustic release
    EXPECT_EQ(file[7], 2);  // servo type x
    EXPECT_EQ(i16_at(file, 8), 120);
    EXPECT_EQ(i16_at(file, 10), -80);
    EXPECT_EQ(u16_at(file, 22), 2);
    // With one head, the fields of the second stay in the header but hold zeros.
    EXPECT_EQ(u16_at(file, 24), c.heads == 2 ? 2 : 0);
    const std::vector<std::pair<std::size_t, float>> floats = {
        {26, -0.35f}, {30, 1.1f}, {34, 0.05f}, {38, 3.0f},                            // head 1
        {50, c.heads == 2 ? 0.35f : 0.0f}, {62, c.heads == 2 ? 3.0f : 0.0f},      // head 2
        {74, -1.3f}, {80, 1.65f}};                                                   // head 1 points
    for (const auto& [at, value] : floats) EXPECT_FLOAT_EQ(f32_at(file, at), value) << "at " << at;
    EXPECT_EQ(u16_at(file, 78), 4330);
    EXPECT_EQ(u16_at(file, 84), 13140);
    // A one-head file ends at 86, so reading these offsets there would throw.
    if (c.heads == 2) {
      EXPECT_FLOAT_EQ(f32_at(file, 86), -1.25f);
      EXPECT_EQ(u16_at(file, 90), 4410);
      EXPECT_FLOAT_EQ(f32_at(file, 92), 1.6f);
      EXPECT_EQ(u16_at(file, 96), 13020);
    }
  }
}

TEST_F(HeadSim, FlashKeepsWritesAndItsIndexGivesTheFileLength) {
  Connected head("v5m6", {"--uncalibrated"});
  auto flash = read_flash(head.line);
  ASSERT_TRUE(flash.has_value());
  // An erased index page counts as no file: the length is reported as 0, not as the FF FF the page
  // holds.
  EXPECT_EQ(hex_bytes(flash->info), "09 60 00 D0 80 D0 00 00 80");
  EXPECT_EQ(std::count(flash->index.begin(), flash->index.end(), 0xFF), 128) << "erased";

  // A 10-byte file written as the agent writes one: data, then the index record.
  const Bytes data{0x42, 0x4B, 0x43, 0x00, 0x0A, 0x00, 1, 2, 3, 4};
  // 0x0E is 14: four header bytes and the ten of the file, written to 0xD080, where the
  // information frame places the data.
  Bytes write_data{0x0E, 0x80, 0x80, 0xD0};
  write_data.insert(write_data.end(), data.begin(), data.end());
  EXPECT_EQ(head.line.ask(write_data), "02 55");
  // Written to the index page at 0xD000. Its first two bytes, 0A 00, are the length the next
  // information frame reports.
  EXPECT_EQ(head.line.ask({0x07, 0x80, 0x00, 0xD0, 0x0A, 0x00, 0x1A}), "02 55");
  flash = read_flash(head.line);
  ASSERT_TRUE(flash.has_value());
  EXPECT_EQ(hex_bytes(flash->info), "09 60 00 D0 80 D0 0A 00 80");
  EXPECT_EQ(flash->file, data);
  // The first byte after the file is still erased, so the write did not pad the page.
  EXPECT_EQ(flash->pages[10], 0xFF);

  // A write reaching past the end keeps what fits.
  EXPECT_EQ(head.line.ask({0x08, 0x80, 0xFE, 0xFF, 1, 2, 3, 4}), "02 55");
  const auto last = read_page(head.line, 0x80, 0x66, 0xFF80, 128);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(hex_bytes(Bytes(last->end() - 3, last->end())), "FF 01 02");
  // Length tells the requests with code 80 apart: two bytes ask for information, four read, longer
  // ones write. Three bytes match none of these and are refused.
  EXPECT_EQ(head.line.ask({0x03, 0x80, 0x00}), "02 FF");
}

TEST_F(HeadSim, ImagerInformationGivesTypesAndFiles) {
  struct Case {
    const char* model;
    std::vector<std::string> args;
    const char* reply;
  };
  // The head type gives one imager type per hex digit, the low digit for the first: 0x32 makes
  // imager 1 type 2 and imager 2 type 3. Each imager fills eight bytes, so 3 + 8 + 8 = 19, or
  // 0x13. An absent imager leaves its eight bytes zero and clears its bit in the third byte.
  const std::vector<Case> cases = {
      {"v5m6", {}, "13 77 03 01 01 C3 00 08 21 00 00 02 01 C3 00 08 21 00 00"},
      {"v5m5", {"--head-type", "0x01"}, "13 77 01 01 01 C3 00 08 21 00 00 00 00 00 00 00 00 00 00"},
      {"v4", {"--head-type", "0x32"}, "13 77 03 01 02 C3 00 08 21 00 00 02 03 C3 00 08 21 00 00"},
      {"v5m6", {"--uncalibrated"}, "13 77 03 01 01 00 00 08 21 00 00 02 01 00 00 08 21 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.args.empty() ? "" : " " + c.args.back()));
    Connected head(c.model, c.args);
    EXPECT_EQ(head.line.ask({0x05, 0x86, 0x00, 0x17, 0x00}), "02 55");
    // Both forms of the query must bring the same complete reply, covering both imagers.
    EXPECT_EQ(head.line.ask({0x04, 0x87, 0x03, 0x02}), c.reply);  // bring-up's query
    EXPECT_EQ(head.line.ask({0x04, 0x87, 0x00, 0x0A}), c.reply);  // one imager's
  }
}

TEST_F(HeadSim, ImagerFlashFilesReadBackInSixteenByteSteps) {
  Connected head("v5m6");
  for (const std::uint8_t imager : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(imager));
    // This start counts imagers from 0, so imager 1 is sent as 0.
    ASSERT_EQ(head.line.ask({0x03, 0x8E, static_cast<std::uint8_t>(imager - 1)}), "02 55");
    const auto header = read_page(head.line, 0x8E, 0xEE, 0x0800, 16);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(hex_bytes(*header), "EA 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00");  // 234 bytes, type 1
    const std::size_t length = u16_at(*header, 0);
    Bytes chunks;
    // The file follows the 16-byte header at 0x0800. Its 234 bytes take 15 reads, 240 bytes in
    // all.
    for (std::uint16_t address = 0x0810; chunks.size() < length; address += 16) {
      const auto chunk = read_page(head.line, 0x8E, 0xEE, address, 16);
      ASSERT_TRUE(chunk.has_value());
      chunks.insert(chunks.end(), chunk->begin(), chunk->end());
    }
    // The six bytes read beyond the file must still be erased.
    EXPECT_EQ(std::count(chunks.begin() + static_cast<std::ptrdiff_t>(length), chunks.end(), 0xFF),
              static_cast<std::ptrdiff_t>(chunks.size() - length));
    const Bytes file(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(length));

    EXPECT_EQ(hex_bytes(Bytes(file.begin(), file.begin() + 4)), "42 4B 49 00");  // "BKI\0"
    EXPECT_EQ(u16_at(file, 4), length);
    const std::vector<std::pair<std::size_t, float>> floats = {
        {6, imager == 1 ? 1.5f : -1.5f}, {10, 0.02f}, {14, -0.1f},  // laser offset
        {18, imager == 1 ? 1.45f : -1.45f},                           // camera offset x
        {30, 0.01f}, {34, -0.02f},                                    // laser alignment
        {46, 1.0f}, {50, 1.0f}, {62, 2.5f},                           // axis z, right x, servo range y
        {92, -3.0f}, {100, 0.2f}, {104, -0.15f},                      // first camera point
        {222, -0.75f}, {228, 1.7f}};                                  // servo points
    for (const auto& [at, value] : floats) EXPECT_FLOAT_EQ(f32_at(file, at), value) << "at " << at;
    EXPECT_EQ(i16_at(file, 66), 12);  // gain
    EXPECT_EQ(i16_at(file, 68), 73);  // exposure
    EXPECT_EQ(hex_bytes(Bytes(file.begin() + 70, file.begin() + 75)), "01 14 10 00 18");  // flags, colour gains
    EXPECT_EQ(file[83], 2);
    EXPECT_EQ(i16_at(file, 84), imager == 1 ? -40 : 35);
    EXPECT_EQ(u16_at(file, 88), 2);
    EXPECT_EQ(u16_at(file, 90), 8);  // camera points
    EXPECT_EQ(i16_at(file, 96), -460);
    EXPECT_EQ(i16_at(file, 98), -320);
    // The layout adds up: eight camera points of 16 bytes from 92 end at 220, and after this count
    // two servo points of six bytes from 222 end at 234, the file's length.
    EXPECT_EQ(u16_at(file, 220), 2);  // servo points
    EXPECT_EQ(u16_at(file, 226), 4900);
    EXPECT_EQ(u16_at(file, 232), 12700);

    EXPECT_EQ(head.line.ask({0x06, 0x8E, static_cast<std::uint8_t>(imager - 1), 0, 0, 0}), "05 E0 1E 92 05");
    EXPECT_EQ(head.line.ask({0x02, 0x8E}), "02 55");
  }

  // Writes go to the imager the last start chose.
  ASSERT_EQ(head.line.ask({0x03, 0x8E, 0x81}), "02 55");
  // 0x14 is 20: four header bytes and 16 of data, for address 0x0700, which the file does not use.
  Bytes write{0x14, 0x8E, 0x00, 0x07};
  for (std::uint8_t i = 0; i < 16; ++i) write.push_back(i);
  EXPECT_EQ(head.line.ask(write), "02 55");
  EXPECT_EQ(head.line.ask({0x04, 0x8E, 0x00, 0x07}), "12 EE " + hex_bytes(tail(write, 4)));
  ASSERT_EQ(head.line.ask({0x03, 0x8E, 0x00}), "02 55");
  // The first imager is still erased at the same address, so the write reached the second one
  // alone.
  EXPECT_EQ(head.line.ask({0x04, 0x8E, 0x00, 0x07}), frame_hex(18, 0xEE, {{2, 0xFF}, {3, 0xFF}, {4, 0xFF},
      {5, 0xFF}, {6, 0xFF}, {7, 0xFF}, {8, 0xFF}, {9, 0xFF}, {10, 0xFF}, {11, 0xFF}, {12, 0xFF},
      {13, 0xFF}, {14, 0xFF}, {15, 0xFF}, {16, 0xFF}, {17, 0xFF}}));

  // No third imager, and no frame of another length.
  EXPECT_EQ(head.line.ask({0x03, 0x8E, 0x02}), "02 FF");
  EXPECT_EQ(head.line.ask({0x06, 0x8E, 0x02, 0, 0, 0}), "02 FF");
  EXPECT_EQ(head.line.ask({0x05, 0x8E, 0x00, 0x08, 0x00}), "02 FF");
}

TEST_F(HeadSim, OneImagerHeadRefusesTheSecondImager) {
  Connected head("v5m6", {"--head-type", "0x01"});
  // The second imager is 1 for code 8E and 2 for code 90, because the two requests count from
  // different starts. The last entry shows that the first imager still answers.
  const std::pair<Bytes, std::string> cases[] = {
      {{0x03, 0x8E, 0x01}, "02 FF"},
      {{0x03, 0x8E, 0x81}, "02 FF"},
      {{0x06, 0x8E, 0x01, 0, 0, 0}, "02 FF"},
      {{0x03, 0x90, 0x02}, "02 FF"},
      {{0x06, 0x8E, 0x00, 0, 0, 0}, "05 E0 1E 92 05"},
  };
  for (const auto& [request, reply] : cases) {
    SCOPED_TRACE(hex_bytes(request));
    EXPECT_EQ(head.line.ask(request), reply);
  }
}

TEST_F(HeadSim, UncalibratedImagersHaveNoFile) {
  Connected head("v5m6", {"--uncalibrated"});
  ASSERT_EQ(head.line.ask({0x03, 0x8E, 0x00}), "02 55");
  // The read itself succeeds; 16 erased bytes where the header would be are what shows that there
  // is no file.
  const auto header = read_page(head.line, 0x8E, 0xEE, 0x0800, 16);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(std::count(header->begin(), header->end(), 0xFF), 16);
}

TEST_F(HeadSim, ImagerEepromHoldsTheYServoOffset) {
  Connected head("v5m6");
  // The y servo offset 7200 at 11-12 and a last byte that makes the sum 0xAA.
  const std::string fresh = "12 99 00 00 00 00 00 00 00 00 00 00 00 20 1C 00 00 6E";
  // Two header bytes and 16 of data. 20 1C is 0x1C20, or 7200, and 20 + 1C + 6E = AA.
  EXPECT_EQ(head.line.ask({0x03, 0x90, 0x01}), fresh);
  EXPECT_EQ(head.line.ask({0x03, 0x90, 0x02}), fresh);
  // After the code come the imager, the offset and the data, so this puts 2C 01 at 11. The next
  // write puts 41 at 15, and the read shows both as they were sent.
  EXPECT_EQ(head.line.ask({0x06, 0x91, 0x01, 0x0B, 0x2C, 0x01}), "02 55");
  EXPECT_EQ(head.line.ask({0x05, 0x91, 0x01, 0x0F, 0x41}), "02 55");
  EXPECT_EQ(head.line.ask({0x03, 0x90, 0x01}), "12 99 00 00 00 00 00 00 00 00 00 00 00 2C 01 00 00 41");
  // Writes to the first imager must not show in the second.
  EXPECT_EQ(head.line.ask({0x03, 0x90, 0x02}), fresh);
  // These requests count imagers from 1, so 0 is refused as well as 3.
  EXPECT_EQ(head.line.ask({0x03, 0x90, 0x00}), "02 FF");
  EXPECT_EQ(head.line.ask({0x03, 0x90, 0x03}), "02 FF");
}

TEST_F(HeadSim, ControlCommandsSendWhatTheHeadSendsByItself) {
  // Shot data of the emulator's box: present bit and high bits, max y, min x, max x, min y.
  const std::vector<std::pair<std::size_t, std::uint8_t>> box1 = {
      {10, 0x15}, {11, 0xCB}, {12, 0x2C}, {13, 0x2E}, {14, 0xC8}};
  auto shot = [&](std::uint8_t flags, std::uint16_t frame, bool power_on) {
    std::vector<std::pair<std::size_t, std::uint8_t>> bytes = {
        {2, flags}, {4, static_cast<std::uint8_t>(frame)}, {5, power_on ? 0x04 : 0}};
    const std::size_t at = flags == 1 ? 0 : 8;
    bytes.emplace_back(6 + at / 4, static_cast<std::uint8_t>(frame));
    bytes.emplace_back(7 + at / 4, static_cast<std::uint8_t>(frame >> 8));
    for (const auto& [index, value] : box1) bytes.emplace_back(index + at, value);
    return frame_hex(26, 0xAA, bytes);
  };
  // In order, on one head: the shot counter and the power state carry over.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shot 1 300", shot(1, 300, true)},
      {"shot 2 0x1234", shot(2, 0x1234, true)},
      {"shot 1", shot(1, 3, true)},  // the third shot
      {"buttons 5", frame_hex(27, 0xAA, {{5, 0x04}, {26, 0x50}})},
      {"buttons 0", frame_hex(27, 0xAA, {{5, 0x04}})},
      {"empty 1", frame_hex(26, 0xAA, {{2, 0x04}, {5, 0x04}})},
      {"empty 3", frame_hex(26, 0xAA, {{2, 0x0C}, {5, 0x04}})},
      {"acoustic", "04 AA 40 00"},
      {"status", "07 CC 50 01 02 03 04"},
      {"motion", "12 AB 03 E8 00 64 FF CE 00 00 00 00 00 00 00 00 00 00"},
      {"motion 1 -1 0x7FFF -32768 0 2", "12 AB 00 01 FF FF 7F FF 80 00 00 00 00 02 00 00 00 00"},
      {"power off", "07 AA 80 00 00 00 00"},
      {"buttons 15", frame_hex(27, 0xAA, {{26, 0xF0}})},
      {"shot 2", shot(2, 4, false)},
      {"power on", "07 AA 80 00 00 04 00"},
  };
  Connected head("v5m6");
  for (const auto& [command, frame] : cases) {
    SCOPED_TRACE(command);
    ASSERT_EQ(head.head.control_answer(command), "ok");
    const auto sent = head.line.read_frame();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(hex_bytes(*sent), frame);
  }
  EXPECT_EQ(head.next_frame_after(0), kMarker) << "one frame per command";
}

// Buffer-empty events that must reach the agent together (its 300 ms top-up rule).
TEST_F(HeadSim, EmptyWithACountSendsThatManyEvents) {
  Connected head("v5m6");
  ASSERT_EQ(head.head.control_answer("empty 2 3"), "ok");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto sent = head.line.read_frame();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(hex_bytes(*sent), frame_hex(26, 0xAA, {{2, 0x08}, {5, 0x04}}));
  }
  EXPECT_EQ(head.next_frame_after(0), kMarker);
}

TEST_F(HeadSim, FailRefusesExactlyOneFrameWithThatCode) {
  Connected head("v5m6");
  // The same frame is sent throughout, so a changed answer can come only from the faults set on
  // its code.
  const Bytes data{0x08, 0x82, 0x01, 0x00, 0x10, 0x27, 0x20, 0x1C};
  ASSERT_TRUE(head.head.control("fail 82"));
  EXPECT_EQ(head.line.ask({0x03, 0xA2, 0x01}), "02 55") << "other codes are answered as before";
  EXPECT_EQ(head.line.ask(data), "02 FF");
  EXPECT_EQ(head.line.ask(data), "02 55") << "the resent frame is taken";

  // Each fail refuses one more, and a refusal comes before an override.
  ASSERT_TRUE(head.head.control("fail 0x82"));
  ASSERT_TRUE(head.head.control("fail 82"));
  ASSERT_TRUE(head.head.control("reply 84 05 44 01 02 03"));
  ASSERT_TRUE(head.head.control("fail 84"));
  EXPECT_EQ(head.line.ask(data), "02 FF");
  EXPECT_EQ(head.line.ask(data), "02 FF");
  EXPECT_EQ(head.line.ask(data), "02 55");
  // The refusal uses up the fault but leaves the override in place, which answers the next
  // request.
  EXPECT_EQ(head.line.ask(kIdentify), "02 FF");
  EXPECT_EQ(head.line.ask(kIdentify), "05 44 01 02 03");

  // Refused frames are recorded like any other.
  const std::string data_hex = hex_bytes(data);
  ASSERT_TRUE(head.head.wait_for_received("02 84", 5s));
  const auto received = head.head.received();
  // Five sends in all: two around the first fault and three around the pair.
  EXPECT_EQ(std::count(received.begin(), received.end(), data_hex), 5);
}

}  // namespace

namespace {

// Low byte first: 0x40001000 becomes 00 10 00 40.
void put_u32(Bytes& bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A ROM bootloader request, SLIP-framed: [00 code len checksum data].
Bytes rom_request(std::uint8_t code, const Bytes& data, std::uint8_t checksum = 0) {
  // The length counts the data before escaping and leaves out the header. The checksum is a single
  // byte in a four-byte field; it stays 0 except for the requests that carry image blocks.
  Bytes packet{0x00, code, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
  put_u32(packet, checksum);
  packet.insert(packet.end(), data.begin(), data.end());
  Bytes framed{0xC0};
  // Escaping leaves C0 free to mark nothing but the two ends of the packet.
  for (const auto byte : packet) {
    if (byte == 0xC0) framed.insert(framed.end(), {0xDB, 0xDC});
    else if (byte == 0xDB) framed.insert(framed.end(), {0xDB, 0xDD});
    else framed.push_back(byte);
  }
  framed.push_back(0xC0);
  return framed;
}

Bytes rom_words(std::initializer_list<std::uint32_t> values) {
  Bytes bytes;
  for (const auto value : values) put_u32(bytes, value);
  return bytes;
}

// Lower-case and without spaces, as the ROM and the control socket write it, so that the strings
// compare directly. An MD5 digest of 16 bytes gives 32 characters.
std::string md5_hex(const Bytes& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

// The counterpart of Line::ask() for SLIP: the reply comes back unescaped and without its
// delimiters.
std::string rom_exchange(Line& line, const Bytes& request) {
  if (!line.write(request)) return "write failed";
  const auto packet = line.read_slip();
  return packet ? hex_bytes(*packet) : std::string{};
}

}  // namespace

// A programmer's run on the pty: the head drops into its ROM on the first SLIP request,
// takes an image in two blocks and checks it by MD5; once the programmer closes the port
// the application answers again.
TEST_F(HeadSim, V5HeadTakesAnImageThroughItsRomBootloader) {
  Connected head("v5m6");
  ASSERT_EQ(head.line.ask(kIdentify).substr(0, 5), "0E 44");
  EXPECT_EQ(head.head.control_answer("rom state"), "application 115200");

  Bytes sync{0x07, 0x07, 0x12, 0x20};
  sync.resize(36, 0x55);
  // A real ROM answers a sync eight times, with a non-zero value, and ends every answer
  // with four status bytes.
  EXPECT_EQ(rom_exchange(head.line, rom_request(0x08, sync)), "01 08 04 00 07 07 12 20 00 00 00 00");
  for (int copy = 1; copy < 8; ++copy) {
    const auto again = head.line.read_slip();
    EXPECT_EQ(again ? hex_bytes(*again) : std::string{}, "01 08 04 00 07 07 12 20 00 00 00 00") << "copy " << copy;
  }
  EXPECT_EQ(rom_exchange(head.line, rom_request(0x0A, rom_words({0x40001000}))), "01 0A 04 00 C6 07 00 00 00 00 00 00");
  EXPECT_EQ(rom_exchange(head.line, rom_request(0x0F, rom_words({460800, 0}))), "01 0F 04 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(head.head.control_answer("rom state"), "rom 460800");

  // 1500 bytes that hold both bytes SLIP escapes, in two 1024-byte blocks padded with FF.
  Bytes image(1500);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const std::uint32_t offset = 0x10000;
  EXPECT_EQ(rom_exchange(head.line, rom_request(0x02, rom_words({1500, 2, 1024, offset, 0}))),
            "01 02 04 00 00 00 00 00 00 00 00 00");
  for (std::uint32_t sequence = 0; sequence < 2; ++sequence) {
    Bytes block(1024, 0xFF);
    std::copy_n(image.begin() + sequence * 1024, std::min<std::size_t>(1024, image.size() - sequence * 1024),
                block.begin());
    std::uint8_t checksum = 0xEF;
    for (const auto byte : block) checksum ^= byte;
    Bytes data = rom_words({1024, sequence, 0, 0});
    data.insert(data.end(), block.begin(), block.end());
    EXPECT_EQ(rom_exchange(head.line, rom_request(0x03, data, checksum)), "01 03 04 00 00 00 00 00 00 00 00 00")
        << "block " << sequence;
  }
  const std::string expected = md5_hex(image);
  ASSERT_TRUE(head.line.write(rom_request(0x13, rom_words({offset, 1500, 0, 0}))));
  const auto md5 = head.line.read_slip();
  ASSERT_TRUE(md5.has_value());
  ASSERT_EQ(md5->size(), 8u + 36u) << hex_bytes(*md5);
  EXPECT_EQ(hex_bytes(Bytes(md5->begin(), md5->begin() + 8)), "01 13 24 00 00 00 00 00");
  EXPECT_EQ(std::string(md5->begin() + 8, md5->begin() + 40), expected);
  EXPECT_EQ(head.head.control_answer("rom md5 0x10000 1500"), expected);

  // The programmer closes the port; the head restarts into its application.
  head.line.close();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (head.head.control_answer("rom state") != "application 460800" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(head.head.control_answer("rom state"), "application 460800");
  auto reopened = Line::open_device(head.head.device());
  ASSERT_TRUE(reopened.is_open());
  EXPECT_EQ(reopened.ask(kIdentify).substr(0, 5), "0E 44");
  EXPECT_EQ(head.head.control_answer("rom md5 0x10000 1500"), expected) << "the flash keeps the image";
}

TEST_F(HeadSim, OnlyV5HeadsHaveARomBootloader) {
  Connected head("v4");
  EXPECT_EQ(head.head.control_answer("rom on").substr(0, 7), "error: ");
  EXPECT_EQ(head.head.control_answer("rom state").substr(0, 7), "error: ");
  // To a v4 the SLIP start is the length byte of a 192-byte frame, not a way into a ROM.
  Bytes sync{0x07, 0x07, 0x12, 0x20};
  sync.resize(36, 0x55);
  // Made up to the 192 bytes its length byte claims, it is a frame like any other and is
  // acknowledged; a ROM's answer to the sync would have come first.
  Bytes frame = rom_request(0x08, sync);
  ASSERT_LT(frame.size(), 192u);
  frame.resize(192, 0x00);
  EXPECT_EQ(head.line.ask(frame), "02 55");
}
