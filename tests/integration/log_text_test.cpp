// Text from clients reaches the agent's log escaped: a frame holding a line break and a
// made-up time stamp cannot forge a line, and binary bytes do not make the log binary.
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "common/utf8.h"
#include "isolated_network.h"
#include "tcp_client.h"

namespace {

using namespace std::chrono_literals;

// Polls 500 times with 10 ms pauses, so it gives up after about five seconds; the agent logs in
// its own time, and text just sent may not be there yet.
bool logged_within(const bk::test::AgentProcess& agent, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (agent.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(LogText, ForgedLinesAndBinaryInputStayEscapedSingleLines) {
  BK_REQUIRE_ISOLATED_NETWORK();
  bk::test::AgentSession session("0x200");
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.client().send("nonsense\n00:00:00.000 [ERROR] FAKE LINE from a client"));
  bk::test::TcpClient tcp(11773);
  ASSERT_TRUE(tcp.connected());
  std::string binary = "binary:";
  for (int byte = 0; byte < 256; ++byte) {
    // A line feed inside would split the message; the one appended on sending ends it, after the
    // other 255 byte values.
    if (byte != '\n') binary.push_back(static_cast<char>(byte));
  }
  ASSERT_TRUE(tcp.send(binary + "\n"));

  // The doubled backslash matches a backslash and the letter n, so a raw line break in the log
  // would not pass.
  ASSERT_TRUE(logged_within(session.agent(), "nonsense\\n00:00:00.000 [ERROR] FAKE LINE from a client"))
      << session.agent().log();
  ASSERT_TRUE(logged_within(session.agent(), "binary:\\x00\\x01\\x02")) << session.agent().log();
  const std::string log = session.agent().log();
  EXPECT_TRUE(bk::is_valid_utf8(log)) << "the log is no longer text";
  const std::regex line_start(R"(^\d\d:\d\d:\d\d\.\d\d\d \[(ERROR|WARN|INFO|DEBUG)\] )");
  std::size_t at = 0;
  // An unfinished last line is skipped: for "ab\ncd", at goes from 0 to 3 and "cd" is not checked.
  for (std::size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_search(line, line_start)) << "not a line of the agent's own";
    EXPECT_FALSE(line.starts_with("00:00:00.000 [ERROR] FAKE"));
    for (const char ch : line) {
      // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the lower
      // bound.
      const auto byte = static_cast<unsigned char>(ch);
      ASSERT_TRUE(byte >= 0x20 && byte != 0x7F) << "control byte " << int(byte);
    }
  }
}

}  // namespace
