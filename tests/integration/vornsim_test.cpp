// bkvornsim as the agent meets it: its command link on ADDRESS:8118, its discovery
// responder on UDP 8113 and its still images over HTTP, with the test steering it
// through the control socket and its standard input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "isolated_network.h"
#include "tcp_client.h"
#include "temp_dir.h"
#include "vorn_emulator.h"

namespace {

using bk::test::TcpClient;
using bk::test::VornEmulator;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kLinkPort = 8118;
constexpr std::uint16_t kDiscoveryPort = 8113;

// The agent's end of the command link: writes bytes, reads the device's JSON lines.
class Link {
 public:
  Link() : client_(kLinkPort, 5s) {}
  bool connected() const { return client_.connected(); }
  bool send(const std::string& bytes) { return client_.send(bytes); }

  // The next line without its "\n"; none when no whole line came in time.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 5s) {
    // The deadline is fixed once and each read gets only the time left, so a device that trickles
    // out bytes cannot stretch the wait past the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Reading one byte at a time takes nothing beyond the "\n", so a second answer that came in
      // the same segment is still there for the next call.
      const std::string byte = client_.read_bytes(1, left);
      // A part of a line read before the time ran out is discarded with this return, so the next
      // call would start in the middle of that line.
      if (byte.empty()) return std::nullopt;
      if (byte == "\n") return text;
      text += byte;
    }
    return std::nullopt;
  }
  std::optional<json> message(std::chrono::milliseconds timeout = 5s) {
    const auto text = line(timeout);
    if (!text) return std::nullopt;
    // With exceptions off, a line that is not JSON gives a discarded value, not nullopt:
    // has_value() is then true, and only a comparison or contains() shows the difference.
    return json::parse(*text, nullptr, false);
  }
  std::optional<int> ack() {
    // This takes the next line whatever it holds. A line without "ack" is used up and reported as
    // none, so read pending answers before asking for an ack.
    const auto answer = message();
    if (!answer || !answer->contains("ack")) return std::nullopt;
    return answer->at("ack").get<int>();
  }
  bool closed_by_device(std::chrono::milliseconds timeout = 5s) { return client_.wait_closed(timeout); }

 private:
  TcpClient client_;
};

// One datagram to 127.0.0.1:8113 and every answer that comes within the wait.
std::vector<std::string> query(const std::string& datagram, std::chrono::milliseconds wait = 1s) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<std::string> answers;
  pollfd waiting{fd, POLLIN, 0};
  // The timeout starts afresh after each datagram, so the call returns only after a full wait of
  // silence. That is what lets a test notice a second answer, and why even a successful query
  // takes at least that long.
  while (::poll(&waiting, 1, static_cast<int>(wait.count())) > 0) {
    char buffer[1024];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // Without this check a failed read would turn -1 into a huge size in the cast below.
    if (got < 0) break;
    answers.emplace_back(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answers;
}

// Whether the device answered datagram: it is sent from a socket of its own, then a
// query that is always answered from another; the device takes datagrams in turn, so
// once the second has its answer, an answer to the first would already be waiting.
bool answered(const std::string& datagram) {
  const auto open = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return std::pair{fd, to};
  };
  const auto [asked, to] = open();
  const auto [barrier, barrier_to] = open();
  ::sendto(asked, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::sendto(barrier, "?bk?", 4, 0, reinterpret_cast<const sockaddr*>(&barrier_to), sizeof barrier_to);
  pollfd waiting{barrier, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 5000), 1) << "the always answered query had no answer";
  pollfd queued{asked, POLLIN, 0};
  const bool answer_waiting = ::poll(&queued, 1, 0) == 1;
  ::close(asked);
  ::close(barrier);
  return answer_waiting;
}

// A GET on the image server: the whole response, head and body.
std::string http_get(std::uint16_t port, const std::string& path) {
  TcpClient client(port, 5s);
  // A failed connection or send gives an empty response, which then fails the caller's check of
  // the status line.
  if (!client.connected() || !client.send("GET " + path + " HTTP/1.1\r\nHost: vorn\r\n\r\n")) return {};
  std::string response;
  // Content-Length is not used to find the end: the response is whatever arrived before a read
  // came back empty.
  for (std::string piece; !(piece = client.read_bytes(65536, 2s)).empty();) response += piece;
  return response;
}

// Returns the 20 raw digest bytes, the form the link carries after the last frame. Comparing with
// the control's record needs hex() on top.
std::string sha1_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // The unsigned loop variable matters: a signed char of 0x80 or more would shift to a negative
  // index. For 0x3C the digits are 3 and 12, giving "3c".
  for (const unsigned char c : bytes) text += {kDigits[c >> 4], kDigits[c & 0x0F]};
  return text;
}

std::string frame(std::uint8_t sequence, const std::string& payload) {
  // The header is four bytes: the marker 0x3C, the sequence number and the payload length, low
  // byte first. A full 1024-byte payload has length bytes 00 04, one of 952 bytes has B8 03. The
  // length has 16 bits, so a payload must stay below 65536 bytes.
  std::string bytes{'\x3C', static_cast<char>(sequence), static_cast<char>(payload.size() & 0xFF),
                    static_cast<char>(payload.size() >> 8)};
  return bytes + payload;
}

std::string image_bytes(std::size_t size) {
  std::string image(size, '\0');
  // As 13 is odd, any 256 bytes in a row hold each byte value once. Every full frame therefore
  // contains CR, LF and 0x3C, which a receiver must take as plain data and not as a line end or a
  // new frame.
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 13 + 5) & 0xFF);
  return image;
}

// Sends image as the agent does, each frame awaiting its ack; the acks, the digest's last.
std::vector<int> send_firmware(Link& link, const std::string& image) {
  std::vector<int> acks;
  if (!link.send("fw 9 " + std::to_string(image.size()) + "\r\n")) return acks;
  // A missing ack is recorded as 0, so positions keep their meaning: first the answer to "fw",
  // then one per frame, then the digest's.
  acks.push_back(link.ack().value_or(0));
  // The sequence number wraps from 255 to 0, which happens once an image needs more than 256
  // frames (262144 bytes).
  std::uint8_t sequence = 0;
  for (std::size_t at = 0; at < image.size(); at += 1024) {
    // substr shortens the last piece by itself: 3000 bytes go out as 1024, 1024 and 952. A size
    // that is a multiple of 1024 gets no empty frame at the end.
    link.send(frame(sequence++, image.substr(at, 1024)));
    acks.push_back(link.ack().value_or(0));
  }
  // The digest goes out bare, without a frame header; the device has to know from the announced
  // size that the image is complete.
  link.send(sha1_of(image));
  acks.push_back(link.ack().value_or(0));
  return acks;
}

class VornSim : public ::testing::Test {
 protected:
  // The link and discovery ports are fixed numbers, so on a shared network another process could
  // already hold them or answer the queries.
  void SetUp() override { BK_REQUIRE_ISOLATED_NETWORK(); }

  // A device on 127.0.0.1 with its images on a free port.
  std::unique_ptr<VornEmulator> start(const std::vector<std::string>& args = {}) {
    auto vorn = std::make_unique<VornEmulator>("127.0.0.1", bk::test::free_tcp_port(), args);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is recorded
    // and the test still runs on.
    EXPECT_TRUE(vorn->started()) << vorn->process().err();
    return vorn;
  }
};

TEST_F(VornSim, DiscoveryQueryGetsOneAnswerNamingTheDevice) {
  auto vorn = start();
  EXPECT_FALSE(answered("?bk"));
  EXPECT_FALSE(answered("hello"));
  EXPECT_TRUE(answered("?bk?"));
  const auto answers = query("?bk?");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(json::parse(answers[0]),
            json::parse(R"({"host":"vorn-sim","type":"vorn","version":"1.4.0","addr":"127.0.0.1"})"));

  ASSERT_TRUE(vorn->control("silent on"));
  EXPECT_TRUE(query("?bk?", 300ms).empty());
  ASSERT_TRUE(vorn->control("silent off"));
  EXPECT_EQ(query("?bk?").size(), 1u);
}

TEST_F(VornSim, DiscoveryAnswerCanBeAnyText) {
  auto vorn = start({"--answer", "vorn here, not JSON"});
  EXPECT_EQ(query("?bk?"), std::vector<std::string>{"vorn here, not JSON"});
}

TEST_F(VornSim, LinkAnswersCommandsIncludingAnUnterminatedLed) {
  auto vorn = start();
  Link link;
  ASSERT_TRUE(link.connected());
  ASSERT_TRUE(link.send("status\r\n"));
  EXPECT_EQ(link.message(), json::parse(R"({"status":{"version":"1.4.0","serial":"VS-0001"}})"));

  // Nothing separates the two commands: the "h" after the 3 ends the number and begins "hwstat",
  // and both must be answered in order.
  ASSERT_TRUE(link.send("led 1 2 3hwstat\r\n"));
  EXPECT_EQ(link.message(), json::parse(R"({"led":[1,2,3]})"));
  EXPECT_EQ(link.message(), json::parse(R"({"hwstat":{"camera":"ok","mic":"ok","temp":41}})"));

  // Alone at the end of what came, it is taken once no more digits follow.
  ASSERT_TRUE(link.send("led 9 8 7"));
  EXPECT_EQ(link.message(), json::parse(R"({"led":[9,8,7]})"));

  // Setting a variable is answered with the same message as reading it, hence two equal answers.
  // The value runs to the end of the line, its space included, and the unknown command gets an
  // error without ending the link.
  ASSERT_TRUE(link.send(":ssid=Range 1\r\n:ssid\r\nnonsense\r\n"));
  EXPECT_EQ(link.message(), json::parse(R"({"var":"ssid","value":"Range 1"})"));
  EXPECT_EQ(link.message(), json::parse(R"({"var":"ssid","value":"Range 1"})"));
  EXPECT_EQ(link.message(), json::parse(R"({"error":"unknown command","command":"nonsense"})"));
}

TEST_F(VornSim, OverLongLineIsDroppedAndLogged) {
  auto vorn = start();
  Link link;
  // The long line gets no answer on the link, so the first message is the one for "sleep". Waiting
  // for it also means the device has dealt with the long line before its log is read.
  ASSERT_TRUE(link.send(std::string(70000, 'x') + "\r\nsleep\r\n"));
  EXPECT_EQ(link.message(), json::parse(R"({"sleep":true})"));
  EXPECT_NE(vorn->process().err().find("dropped a command line longer than 65536 bytes"), std::string::npos)
      << vorn->process().err();
}

TEST_F(VornSim, CalibrationUploadedOverTheLinkIsWhatTheControlShows) {
  auto vorn = start();
  Link link;
  // The calibration travels with its quotes escaped, so the device gets {\"name\": and then \"wall
  // B\"} with the backslashes in them. The empty third chunk closes the upload. The length 21
  // counts the escaped text, 10 + 11 characters; unescaped it would be 17.
  ASSERT_TRUE(link.send("cal 1 {\\\"name\\\":\r\ncal 2 \\\"wall B\\\"}\r\ncal 3 \r\n"));
  EXPECT_EQ(link.message().value_or(json()).value("calchunk", 0), 1);
  EXPECT_EQ(link.message().value_or(json()).value("calchunk", 0), 2);
  EXPECT_EQ(link.message(), json::parse(R"({"savecal":true,"length":21})"));
  EXPECT_EQ(vorn->control_answer("calibration"), R"({\"name\":\"wall B\"})");
  ASSERT_TRUE(link.send("cal 1\r\n"));
  const auto chunk = link.message();
  ASSERT_TRUE(chunk.has_value());
  // Two parses are needed: message() decodes the line, and its "data" is a string that holds the
  // calibration's own JSON text.
  EXPECT_EQ(json::parse(chunk->at("data").get<std::string>()), json::parse(R"({"name":"wall B"})"));
}

TEST_F(VornSim, CalibrationFileIsWhatTheDeviceHolds) {
  bk::test::TempDir dir;
  // The line break, the quotes and the backslashes all need escaping to fit in a one-line answer,
  // and "data" must still give the file's text back exactly.
  const std::string calibration = "{\"version\":3,\n \"name\":\"east \\\\ wall\"}\n";
  bk::test::write_file(dir / "cal.json", calibration);
  auto vorn = start({"--calibration", (dir / "cal.json").string()});
  Link link;
  ASSERT_TRUE(link.send("cal 1\r\ncal 2\r\n"));
  const auto first = link.message();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at("data"), calibration);
  // The whole file fits in the first chunk, so the second is empty, which tells the reader that it
  // has everything.
  EXPECT_EQ(link.message(), json::parse(R"({"cal":"2","data":""})"));
}

TEST_F(VornSim, FirmwareTransferIsCheckedAndRecorded) {
  auto vorn = start();
  Link link;
  const std::string image = image_bytes(3000);
  // Five acks: one for "fw", three for the frames of 1024, 1024 and 952 bytes, and one for the
  // digest.
  EXPECT_EQ(send_firmware(link, image), std::vector<int>({1, 1, 1, 1, 1}));
  EXPECT_EQ(vorn->control_answer("firmware"), "size 3000 sha1 " + hex(sha1_of(image)) + " ok");
  // Back to command lines after the digest.
  ASSERT_TRUE(link.send("sleep\r\n"));
  EXPECT_EQ(link.message(), json::parse(R"({"sleep":true})"));

  ASSERT_TRUE(vorn->control("corrupt-firmware"));
  // The frames are still acknowledged with 1; the damage shows only in the digest's -1.
  EXPECT_EQ(send_firmware(link, image), std::vector<int>({1, 1, 1, 1, -1}));
  const std::string record = vorn->control_answer("firmware");
  EXPECT_TRUE(record.starts_with("size 3000 sha1 ")) << record;
  EXPECT_TRUE(record.ends_with(" bad")) << record;
  // The record carries the digest of what the device received, so it must differ from the image's,
  // while the size stays 3000.
  EXPECT_EQ(record.find(hex(sha1_of(image))), std::string::npos) << record;
}

TEST_F(VornSim, DeviceVanishesMidTransferWhenTold) {
  auto vorn = start();
  ASSERT_TRUE(vorn->control("drop-after-frames 2"));
  Link link;
  const std::string image = image_bytes(5000);
  // 5000 bytes would take five frames, but the device was told to go after two, so the second gets
  // a closed link in place of an ack.
  ASSERT_TRUE(link.send("fw 1 5000\r\n"));
  EXPECT_EQ(link.ack(), 1);
  ASSERT_TRUE(link.send(frame(0, image.substr(0, 1024))));
  EXPECT_EQ(link.ack(), 1);
  ASSERT_TRUE(link.send(frame(1, image.substr(1024, 1024))));
  EXPECT_TRUE(link.closed_by_device());
  // The record covers just the 2048 bytes that arrived, and ends in "none" because no digest came
  // to check them against.
  EXPECT_EQ(vorn->control_answer("firmware"), "size 2048 sha1 " + hex(sha1_of(image.substr(0, 2048))) + " none");

  // The next agent finds the device in command mode.
  Link again;
  ASSERT_TRUE(again.send("status\r\n"));
  EXPECT_TRUE(again.message().has_value());
}

TEST_F(VornSim, ControlSendsLinesAndBreaksThem) {
  auto vorn = start();
  EXPECT_EQ(vorn->control_answer("ack 2"), "error: no agent is connected");
  Link link;
  ASSERT_TRUE(link.send("status\r\n"));  // connected once this is answered
  ASSERT_TRUE(link.message().has_value());

  ASSERT_TRUE(vorn->control(R"(event {"shot":{"x":0.25,"y":0.5}})"));
  EXPECT_EQ(link.message(), json::parse(R"({"shot":{"x":0.25,"y":0.5}})"));
  ASSERT_TRUE(vorn->control("ack -2"));
  EXPECT_EQ(link.ack(), -2);

  // Only the next line is spoiled: the first "sleep" answer is no JSON, the second is whole again.
  // line() is used here because the check needs the raw text.
  ASSERT_TRUE(vorn->control("corrupt-line"));
  ASSERT_TRUE(link.send("sleep\r\n"));
  const auto garbled = link.line();
  ASSERT_TRUE(garbled.has_value());
  EXPECT_FALSE(json::accept(*garbled)) << *garbled;
  ASSERT_TRUE(link.send("sleep\r\n"));
  EXPECT_EQ(link.message(), json::parse(R"({"sleep":true})"));

  ASSERT_TRUE(vorn->control("silent on"));
  ASSERT_TRUE(link.send("status\r\n"));
  EXPECT_FALSE(link.line(300ms).has_value());
  ASSERT_TRUE(vorn->control("silent off"));

  EXPECT_TRUE(vorn->control_answer("event {garbage").starts_with("error: "));
  ASSERT_TRUE(vorn->control("drop"));
  EXPECT_TRUE(link.closed_by_device());
}

TEST_F(VornSim, SecondAgentWaitsUntilTheFirstHasGone) {
  auto vorn = start();
  // Held by pointer so that the test can close this link midway. The answered "status" shows that
  // it is the one being served before the second connects.
  auto first = std::make_unique<Link>();
  ASSERT_TRUE(first->send("status\r\n"));
  ASSERT_TRUE(first->message().has_value());
  Link second;
  ASSERT_TRUE(second.connected()) << "queued, not refused";
  // This command waits unread while the first agent is served. It is answered after the first has
  // gone, without being sent again.
  ASSERT_TRUE(second.send("sleep\r\n"));
  EXPECT_FALSE(second.line(300ms).has_value());
  first.reset();
  EXPECT_EQ(second.message(), json::parse(R"({"sleep":true})"));
}

TEST_F(VornSim, StillImageIsA640By480Jpeg) {
  auto vorn = start();
  const std::string response = http_get(vorn->http_port(), "/centre.jpg");
  const auto body_at = response.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << response.substr(0, 200);
  const std::string head = response.substr(0, body_at);
  const std::string body = response.substr(body_at + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  // The leading line break ties the match to the start of a header line, so the name cannot match
  // inside another header.
  EXPECT_NE(head.find("\r\nContent-Type: image/jpeg"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size())), std::string::npos) << head;

  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  EXPECT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(body.data()), body.size(), &width,
                                &height, &subsampling, &colourspace),
            0);
  tjDestroy(decoder);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);

  EXPECT_TRUE(http_get(vorn->http_port(), "/other.jpg").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(http_get(vorn->http_port(), "/index.html").starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(VornSim, HeldImageRequestsAreAnsweredOnceReleased) {
  auto vorn = start();
  ASSERT_TRUE(vorn->control("hold-images on"));
  TcpClient client(vorn->http_port(), 5s);
  ASSERT_TRUE(client.send("GET /centre.jpg HTTP/1.1\r\nHost: vorn\r\n\r\n"));
  // Once the device counts the request, an answer to it would already be on its way.
  std::string counted = vorn->control_answer("images");
  for (int i = 0; i < 500 && counted == "held 0 answered 0"; ++i) {
    std::this_thread::sleep_for(10ms);
    counted = vorn->control_answer("images");
  }
  EXPECT_EQ(counted, "held 1 answered 0");
  EXPECT_TRUE(client.read_bytes(1, 0ms).empty()) << "answered while held";

  ASSERT_TRUE(vorn->control("hold-images off"));
  std::string response;
  for (std::string piece; !(piece = client.read_bytes(65536, 2s)).empty();) response += piece;
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response.substr(0, 80);
  EXPECT_EQ(vorn->control_answer("images"), "held 0 answered 1");
}

TEST_F(VornSim, GivenImageIsServedAsItIs) {
  bk::test::TempDir dir;
  // The bytes between the JPEG markers cannot be decoded as a picture, so only a server that
  // passes the file on untouched can return them.
  const std::string jpeg = "\xff\xd8\xff\xe0 not really a picture \xff\xd9";
  bk::test::write_file(dir / "wall.jpg", jpeg);
  auto vorn = start({"--image", (dir / "wall.jpg").string()});
  const std::string response = http_get(vorn->http_port(), "/centre.jpg");
  // Including the blank line in the match shows that the body is exactly the file, with nothing
  // before or after it.
  EXPECT_TRUE(response.ends_with("\r\n\r\n" + jpeg));
}

TEST_F(VornSim, EndOfInputOrSigtermEndsItCleanly) {
  {
    // Each block destroys its device before the next one starts, as they all need the same link
    // and discovery ports.
    auto vorn = start();
    vorn->type_line("quit-not-a-command");
    // The unknown command is reported on the error output but leaves the exit status at 0.
    EXPECT_EQ(vorn->end_input(), 0);
    EXPECT_NE(vorn->process().err().find("error: unknown command: quit-not-a-command"), std::string::npos);
  }
  {
    auto vorn = start();
    Link link;
    ASSERT_TRUE(link.send("status\r\n"));
    ASSERT_TRUE(link.message().has_value());
    vorn->process().signal(SIGTERM);
    EXPECT_EQ(vorn->process().wait_for(10s), 0);
    EXPECT_TRUE(link.closed_by_device());
  }
  {
    auto vorn = start();
    vorn->type_line("calibration");
    // The literal stands for \"wall A\" with its backslashes: the control prints the calibration
    // in its escaped form, here the one a device has when started without a file.
    ASSERT_TRUE(vorn->process().wait_for_output("\\\"wall A\\\"", 5s)) << vorn->process().out();
    EXPECT_TRUE(vorn->process().out().starts_with("ready\n"));
  }
}

}  // namespace
