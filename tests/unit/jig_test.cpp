// The Vorn test jig: state words on the line, the probe's rounds and its budget, what a
// connect keeps or closes, where the jig is looked for, and the "jig" request rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/os_error.h"
#include "process/commands/jig_commands.h"
#include "vorn/jig.h"
#include "vorn/jig_ports.h"

namespace bk::vorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct StateCase {
  std::uint32_t state;
  Bytes bytes;
  const char* text;
};

class JigStateWord : public testing::TestWithParam<StateCase> {};

// The same word is checked in both its forms: the four bytes for the line and the text. Leading
// zeros must stay in the text, so 0x2A reads "0000002a".
TEST_P(JigStateWord, MostSignificantByteFirstAndEightHexDigits) {
  const auto& c = GetParam();
  const auto bytes = jig_state_bytes(c.state);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), c.bytes);
  EXPECT_EQ(jig_state_text(c.state), c.text);
}

// 16909060 is 0x01020304, whose four different bytes show a wrong byte order at once. 0xA0B0C0D0
// shows that the hex letters are lowercase and that bytes above 0x7F are not sign-extended.
INSTANTIATE_TEST_SUITE_P(
    Words, JigStateWord,
    testing::Values(StateCase{16909060, {0x01, 0x02, 0x03, 0x04}, "01020304"},
                    StateCase{0, {0, 0, 0, 0}, "00000000"},
                    StateCase{0x2A, {0, 0, 0, 0x2A}, "0000002a"},
                    StateCase{0xA0B0C0D0, {0xA0, 0xB0, 0xC0, 0xD0}, "a0b0c0d0"},
                    StateCase{0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}, "ffffffff"}));

// What one read of the scripted line gives.
struct ReadStep {
  // Nothing is a successful read of zero bytes, whereas TimedOut and Fails come back as errors.
  // The probe treats the first two alike and ends at once on the third.
  enum class Kind { Answer, Nothing, TimedOut, Fails } kind;
  std::size_t available = 0;  // Answer: bytes the jig has sent
};

ReadStep answer(std::size_t n) { return {ReadStep::Kind::Answer, n}; }
const ReadStep kNothing{ReadStep::Kind::Nothing};
const ReadStep kTimeout{ReadStep::Kind::TimedOut};
const ReadStep kReadFails{ReadStep::Kind::Fails};

// A line that follows a script of reads (the last step repeats) and records the writes.
class ScriptedLine final : public JigLine {
 public:
  struct Record {
    std::vector<Bytes> writes;
    std::vector<std::size_t> read_sizes;
    bool closed = false;
    std::size_t failing_write = 0;  // 1-based; 0: none fails
    bool hung_up = false;           // the other end has gone
  };

  ScriptedLine(std::vector<ReadStep> reads, std::shared_ptr<Record> record)
      : reads_(reads.begin(), reads.end()), record_(std::move(record)) {}
  ~ScriptedLine() override { record_->closed = true; }
  bool hung_up() override { return record_->hung_up; }

  // The bytes are recorded before the failure check, so a failing write is counted too. With
  // failing_write 2, the second call makes the size 2 and returns EIO. The size is at least 1
  // here, which is why 0 never matches.
  std::expected<void, JigIoError> write(std::span<const std::uint8_t> bytes) override {
    record_->writes.emplace_back(bytes.begin(), bytes.end());
    if (record_->writes.size() == record_->failing_write) {
      return std::unexpected(JigIoError{JigIoError::Kind::Other, os_error_text(EIO)});
    }
    return {};
  }

  // Plays one step per call. The script must hold at least one step, because front() on an empty
  // deque is undefined.
  std::expected<std::size_t, JigIoError> read(std::span<std::uint8_t> buffer) override {
    record_->read_sizes.push_back(buffer.size());
    const ReadStep step = reads_.front();
    // The last step is never removed, so {kTimeout} alone means a line that times out forever.
    if (reads_.size() > 1) reads_.pop_front();
    switch (step.kind) {
      case ReadStep::Kind::Answer: {
        // Gives no more than the caller has room for: 12 available bytes and a buffer of 8 yield 8
        // bytes, 0xA0 to 0xA7.
        const std::size_t n = std::min(step.available, buffer.size());
        for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>(0xA0 + i);
        return n;
      }
      case ReadStep::Kind::Nothing: return 0;
      case ReadStep::Kind::TimedOut:
        return std::unexpected(JigIoError{JigIoError::Kind::TimedOut, os_error_text(ETIMEDOUT)});
      case ReadStep::Kind::Fails:
        return std::unexpected(JigIoError{JigIoError::Kind::Other, os_error_text(ENXIO)});
    }
    return 0;
  }

 private:
  std::deque<ReadStep> reads_;
  std::shared_ptr<Record> record_;
};

// Puts the step in the script the given number of times and then adds the tail. 49 timeouts
// followed by an answer place that answer in round 50.
std::vector<ReadStep> repeated(ReadStep step, int times, std::vector<ReadStep> then = {}) {
  std::vector<ReadStep> steps(static_cast<std::size_t>(times), step);
  steps.insert(steps.end(), then.begin(), then.end());
  return steps;
}

// Even positions time out and odd ones read nothing, so 50 steps hold 25 of each. Neither kind
// alone would use up a budget of 50 rounds.
std::vector<ReadStep> alternating(int times, std::vector<ReadStep> then) {
  std::vector<ReadStep> steps;
  for (int i = 0; i < times; ++i) steps.push_back(i % 2 == 0 ? kTimeout : kNothing);
  steps.insert(steps.end(), then.begin(), then.end());
  return steps;
}

struct ProbeCase {
  const char* name;
  std::vector<ReadStep> reads;
  // Which write fails, counted from 1; 0 lets all of them through.
  std::size_t failing_write;
  std::size_t version_size;              // 0: the probe fails
  std::optional<JigIoError::Kind> error;  // the failure's kind
  std::string error_text;
  // Rounds expected, since each round begins with one write of the probe.
  std::size_t writes;
};

class JigProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(JigProbe, RoundsUntilAnswerOrBudget) {
  const auto& c = GetParam();
  auto record = std::make_shared<ScriptedLine::Record>();
  record->failing_write = c.failing_write;
  ScriptedLine line(c.reads, record);
  const auto version = probe_jig(line);
  // The number of writes shows how many rounds ran, including a last one whose write failed.
  ASSERT_EQ(record->writes.size(), c.writes);
  for (const auto& written : record->writes) EXPECT_EQ(written, Bytes({'@', '@', '@', '@'}));
  // The probe asks for the full version size each time, even when the jig sends less.
  for (const auto size : record->read_sizes) EXPECT_EQ(size, kJigVersionSize);
  if (c.version_size > 0) {
    ASSERT_TRUE(version.has_value()) << version.error().text;
    ASSERT_EQ(version->size(), c.version_size);
    EXPECT_EQ(version->front(), 0xA0);
    // The scripted line fills its answer with rising values from 0xA0, so three bytes end in 0xA2.
    // Checking both ends with the size shows that the answer was neither shifted nor cut.
    EXPECT_EQ(version->back(), 0xA0 + c.version_size - 1);
  } else {
    ASSERT_FALSE(version.has_value());
    // A row with version_size 0 must name an error kind, because the optional is dereferenced here
    // without a check.
    EXPECT_EQ(version.error().kind, *c.error);
    EXPECT_EQ(version.error().text, c.error_text);
  }
}

const std::string kTimedOutText = os_error_text(ETIMEDOUT);

// The budget is 50 rounds, shared by timeouts and empty reads. An answer in round 50 still counts;
// after 50 fruitless rounds the result is a timeout, even if the line only gave empty reads. Ten
// empty reads and then an answer make 11 writes, and three timeouts before a read error make 4. In
// the alternating case the answer would come in round 51 and is never read.
INSTANTIATE_TEST_SUITE_P(
    Rounds, JigProbe,
    testing::Values(
        ProbeCase{"answer_at_once", {answer(3)}, 0, 3, {}, "", 1},
        ProbeCase{"one_byte_is_enough", {answer(1)}, 0, 1, {}, "", 1},
        ProbeCase{"longer_answer_is_read_as_eight", {answer(12)}, 0, 8, {}, "", 1},
        ProbeCase{"answer_in_the_last_round", repeated(kTimeout, 49, {answer(2)}), 0, 2, {}, "", 50},
        ProbeCase{"fifty_timeouts_fail", {kTimeout}, 0, 0, JigIoError::Kind::TimedOut, kTimedOutText, 50},
        ProbeCase{"empty_reads_write_the_probe_again", repeated(kNothing, 10, {answer(4)}), 0, 4, {}, "", 11},
        ProbeCase{"endless_empty_reads_fail", {kNothing}, 0, 0, JigIoError::Kind::TimedOut, kTimedOutText, 50},
        ProbeCase{"timeouts_and_empty_reads_share_the_budget", alternating(50, {answer(3)}), 0, 0,
                  JigIoError::Kind::TimedOut, kTimedOutText, 50},
        ProbeCase{"read_error_ends_at_once", repeated(kTimeout, 3, {kReadFails}), 0, 0,
                  JigIoError::Kind::Other, os_error_text(ENXIO), 4},
        // The second probe cannot be written: no more rounds, whatever would have answered.
        ProbeCase{"write_error_ends_at_once", {kTimeout, answer(3)}, 2, 0, JigIoError::Kind::Other,
                  os_error_text(EIO), 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A jig whose ports and lines the test decides.
struct JigRig {
  std::vector<std::string> ports;
  // When set, opening a port fails with this text and no line is created.
  std::optional<std::string> open_error;
  // Copied into a line when it is opened, so a change affects the next open and not a line already
  // in use.
  std::vector<ReadStep> reads{answer(3)};
  std::size_t failing_write = 0;

  int finds = 0;
  std::vector<std::string> opened;
  // One record serves each line this rig opens: writes add up over reopenings, and closed stays
  // true once a line has been destroyed.
  std::shared_ptr<ScriptedLine::Record> record = std::make_shared<ScriptedLine::Record>();

  // Both callbacks hold a pointer to this rig. It must therefore outlive the jig and stay in
  // place, and changes to its fields are seen by later connects.
  Jig make() {
    return Jig(
        [this] {
          ++finds;
          return ports;
        },
        [this](const std::string& path) -> std::expected<std::unique_ptr<JigLine>, std::string> {
          // Noted before the error check, so failed attempts to open are listed too.
          opened.push_back(path);
          if (open_error) return std::unexpected(*open_error);
          // Taken over at open time, so a test has to set failing_write before it connects.
          record->failing_write = failing_write;
          return std::make_unique<ScriptedLine>(reads, record);
        });
  }
};

TEST(JigConnect, WithoutAnAdapterIsNotConnected) {
  JigRig rig;
  Jig jig = rig.make();
  const auto result = jig.connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, JigErrorKind::NotConnected);
  EXPECT_EQ(result.error().description, "Jig not connected");
  // With no port found, the opener is not called at all.
  EXPECT_TRUE(rig.opened.empty());
  EXPECT_FALSE(jig.connected());
}

TEST(JigConnect, OpensTheFirstPortAndKeepsItOnceConnected) {
  JigRig rig;
  rig.ports = {"/dev/ttyUSB3", "/dev/pts/9"};
  Jig jig = rig.make();
  ASSERT_TRUE(jig.connect());
  // Only the first name is opened; the second one in the list is left alone.
  EXPECT_EQ(rig.opened, std::vector<std::string>{"/dev/ttyUSB3"});
  EXPECT_TRUE(jig.connected());
  EXPECT_FALSE(rig.record->closed);

  // Connected: no search, no open, no probe.
  ASSERT_TRUE(jig.connect());
  EXPECT_EQ(rig.finds, 1);
  EXPECT_EQ(rig.opened.size(), 1u);
  // The single write is the probe of the first connect.
  EXPECT_EQ(rig.record->writes.size(), 1u);
}

TEST(JigConnect, OpenFailureIsTheError) {
  JigRig rig;
  rig.ports = {"/dev/ttyUSB0"};
  rig.open_error = "Permission denied";
  Jig jig = rig.make();
  const auto result = jig.connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, JigErrorKind::Io);
  EXPECT_EQ(result.error().description, "Permission denied");
  EXPECT_FALSE(jig.connected());
}

TEST(JigConnect, FailedProbeClosesThePortAndTheNextConnectProbesAgain) {
  JigRig rig;
  rig.ports = {"/dev/pts/4"};
  // The one step repeats, so the probe uses up its whole budget and reports a timeout.
  rig.reads = {kTimeout};
  Jig jig = rig.make();
  const auto result = jig.connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, JigErrorKind::TimedOut);
  EXPECT_EQ(result.error().description, kTimedOutText);
  // The failed line has been destroyed rather than kept for another try.
  EXPECT_TRUE(rig.record->closed);
  EXPECT_FALSE(jig.connected());
  EXPECT_EQ(jig.set_state(1).error().description, "Jig not connected");

  // The jig is the same object, so this shows that a failed probe leaves nothing behind that
  // blocks a new search and open.
  rig.reads = {answer(2)};
  ASSERT_TRUE(jig.connect());
  EXPECT_EQ(rig.opened.size(), 2u);
}

TEST(JigState, NeedsAPortAndWritesTheWordInOneWrite) {
  JigRig rig;
  Jig jig = rig.make();
  const auto early = jig.set_state(16909060);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, JigErrorKind::NotConnected);

  rig.ports = {"/dev/pts/4"};
  ASSERT_TRUE(jig.connect());
  ASSERT_TRUE(jig.set_state(16909060));
  // One write is the probe and the other is the state word. Sending the word byte by byte would
  // give five.
  ASSERT_EQ(rig.record->writes.size(), 2u);
  EXPECT_EQ(rig.record->writes.back(), Bytes({0x01, 0x02, 0x03, 0x04}));
}

TEST(JigState, WriteFailureIsAnIoError) {
  JigRig rig;
  rig.ports = {"/dev/pts/4"};
  rig.failing_write = 2;  // the probe goes through, the state word does not
  Jig jig = rig.make();
  ASSERT_TRUE(jig.connect());
  const auto result = jig.set_state(7);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, JigErrorKind::Io);
  EXPECT_EQ(result.error().description, os_error_text(EIO));
  // The failed line is given up: the jig is lost, once, and the next connect searches again.
  EXPECT_FALSE(jig.connected());
  EXPECT_TRUE(rig.record->closed);
  EXPECT_TRUE(jig.take_lost());
  EXPECT_FALSE(jig.take_lost());
  EXPECT_EQ(jig.set_state(8).error().kind, JigErrorKind::NotConnected);
  rig.record = std::make_shared<ScriptedLine::Record>();
  rig.failing_write = 0;
  ASSERT_TRUE(jig.connect());
  EXPECT_EQ(rig.finds, 2);
  EXPECT_EQ(rig.opened.size(), 2u);
}

TEST(JigConnect, ALineThatHungUpIsLostAndTheJigIsLookedForAgain) {
  JigRig rig;
  rig.ports = {"/dev/pts/4"};
  Jig jig = rig.make();
  ASSERT_TRUE(jig.connect());
  EXPECT_FALSE(jig.take_lost());
  const auto unplugged = rig.record;
  unplugged->hung_up = true;
  rig.record = std::make_shared<ScriptedLine::Record>();

  // Nothing there any more: the old port is closed and the connect fails.
  rig.ports = {};
  const auto gone = jig.connect();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, JigErrorKind::NotConnected);
  EXPECT_TRUE(unplugged->closed);
  EXPECT_TRUE(jig.take_lost());
  EXPECT_FALSE(jig.connected());

  // Plugged in again: found, opened and probed afresh.
  rig.ports = {"/dev/pts/5"};
  ASSERT_TRUE(jig.connect());
  EXPECT_EQ(rig.opened, (std::vector<std::string>{"/dev/pts/4", "/dev/pts/5"}));
  EXPECT_EQ(rig.record->writes.size(), 1u);
  EXPECT_FALSE(jig.take_lost());
}

// A timeout keeps its own kind and anything else becomes Io, while the text passes through
// unchanged.
TEST(JigIoErrors, KeepKindAndText) {
  const auto timed_out = Jig::io_error({JigIoError::Kind::TimedOut, "t"});
  EXPECT_EQ(timed_out.kind, JigErrorKind::TimedOut);
  EXPECT_EQ(timed_out.description, "t");
  const auto other = Jig::io_error({JigIoError::Kind::Other, "o"});
  EXPECT_EQ(other.kind, JigErrorKind::Io);
  EXPECT_EQ(other.description, "o");
}

using Transport = SerialPortInfo::Transport;

struct PortsCase {
  const char* name;
  std::vector<SerialPortInfo> listed;
  JigPortOptions options;
  // Paths that the held predicate answers true for; the jig must not be offered them.
  std::vector<std::string> held;
  std::vector<std::string> expected;
};

class JigPortNames : public testing::TestWithParam<PortsCase> {};

// The expected list is compared in order, since connect opens the first name it gets.
TEST_P(JigPortNames, AdaptersThenExtrasWithoutHeldPorts) {
  const auto& c = GetParam();
  const auto held = [&](const std::string& path) {
    return std::ranges::find(c.held, path) != c.held.end();
  };
  EXPECT_EQ(jig_port_names(c.listed, c.options, held), c.expected);
}

// kNativeWithIds carries the same two ids as kCh340A but is not a USB port, and kOtherCh34x
// differs from it only in the second id. Both must be filtered out, so transport and both ids
// count.
const SerialPortInfo kCh340A{"/dev/ttyUSB0", Transport::Usb, 0x1A86, 0x7523};
const SerialPortInfo kCp210x{"/dev/ttyUSB1", Transport::Usb, 0x10C4, 0xEA60};
const SerialPortInfo kCh340B{"/dev/ttyUSB2", Transport::Usb, 0x1A86, 0x7523};
const SerialPortInfo kNativeWithIds{"/dev/ttyS0", Transport::Native, 0x1A86, 0x7523};
const SerialPortInfo kOtherCh34x{"/dev/ttyUSB3", Transport::Usb, 0x1A86, 0x5523};

// Matching adapters keep their listing order and come before the extras. A path already offered is
// not repeated: /dev/ttyUSB0 is both listed and extra, and /dev/pts/3 is given twice, yet each
// appears once. With the flag set, the listing is ignored. Held ports are removed from both
// sources.
INSTANTIATE_TEST_SUITE_P(
    Ports, JigPortNames,
    testing::Values(
        PortsCase{"only_ch340_usb_ports_in_listing_order",
                  {kCp210x, kCh340B, kNativeWithIds, kOtherCh34x, kCh340A}, {}, {},
                  {"/dev/ttyUSB2", "/dev/ttyUSB0"}},
        PortsCase{"extra_ports_follow_once", {kCh340A}, {{"/dev/pts/3", "/dev/ttyUSB0", "/dev/pts/3"}, false},
                  {}, {"/dev/ttyUSB0", "/dev/pts/3"}},
        PortsCase{"only_extra_ports_ignore_the_listing", {kCh340A}, {{"/dev/pts/3"}, true}, {},
                  {"/dev/pts/3"}},
        PortsCase{"a_port_a_head_holds_is_left_out", {kCh340A, kCh340B}, {{"/dev/pts/3"}, false},
                  {"/dev/ttyUSB0", "/dev/pts/3"}, {"/dev/ttyUSB2"}},
        PortsCase{"nothing_to_offer", {kCp210x}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JigPortOptions, ConfigPortsAndOnlyExtraPorts) {
  const auto options = jig_port_options(
      nlohmann::json::parse(
          R"({"jig_ports":["/dev/pts/2",5,"/dev/pts/3"],"search_only_extra_ports":true})"),
      {"/dev/pts/8"}, false);
  EXPECT_EQ(options.extra_ports, (std::vector<std::string>{"/dev/pts/2", "/dev/pts/3", "/dev/pts/8"}));
  EXPECT_TRUE(options.only_extra_ports);
  EXPECT_FALSE(
      jig_port_options(nlohmann::json::parse(R"({"jig_ports":"/dev/pts/2"})"), {}, false).only_extra_ports);
  EXPECT_TRUE(jig_port_options(std::nullopt, {}, true).only_extra_ports)
      << "the command line's --only-extra-ports counts for the jig too";
  EXPECT_TRUE(jig_port_options(std::nullopt, {}, false).extra_ports.empty());
}

}  // namespace
}  // namespace bk::vorn

namespace bk {
namespace {

struct RequestCase {
  const char* params;
  std::size_t kind;  // index into JigRequest
  // Compared only when the request turns out to be a state request, so the other rows leave it at
  // 0.
  std::uint32_t state = 0;
};

class JigRequests : public testing::TestWithParam<RequestCase> {};

TEST_P(JigRequests, ConnectTextThenU32State) {
  const auto& c = GetParam();
  const auto request = parse_jig_request(nlohmann::json::parse(c.params));
  // Comparing the index first makes a wrong alternative end the test here, before the state check
  // could be skipped unnoticed.
  ASSERT_EQ(request.index(), c.kind) << c.params;
  if (const auto* state = std::get_if<JigStateRequest>(&request)) {
    EXPECT_EQ(state->state, c.state);
  }
}

// These follow the order of the alternatives in JigRequest and have to change together with it.
constexpr std::size_t kConnect = 0, kState = 1, kMissing = 2;

// Connect counts only as text, even empty, and then wins over a state. Any other type is ignored,
// so true with state 5 is a state request and true alone is missing. A state is a whole number
// from 0 to 4294967295, as a number or as text. 4294967296 is one too many and is refused in both
// forms rather than cut to its low 32 bits, which would be 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, JigRequests,
    testing::Values(RequestCase{R"({"cmd":"jig","connect":"1"})", kConnect},
                    RequestCase{R"({"cmd":"jig","connect":""})", kConnect},
                    RequestCase{R"({"cmd":"jig","connect":"1","state":5})", kConnect},
                    RequestCase{R"({"cmd":"jig","connect":true,"state":5})", kState, 5},
                    RequestCase{R"({"cmd":"jig","state":16909060})", kState, 16909060},
                    RequestCase{R"({"cmd":"jig","state":4294967295})", kState, 4294967295u},
                    RequestCase{R"({"cmd":"jig","state":0})", kState, 0},
                    RequestCase{R"({"cmd":"jig","state":"258"})", kState, 258},
                    RequestCase{R"({"cmd":"jig"})", kMissing},
                    RequestCase{R"({"cmd":"jig","connect":true})", kMissing},
                    RequestCase{R"({"cmd":"jig","connect":1})", kMissing},
                    RequestCase{R"({"cmd":"jig","connect":null})", kMissing},
                    RequestCase{R"({"cmd":"jig","state":4294967296})", kMissing},
                    RequestCase{R"({"cmd":"jig","state":"4294967296"})", kMissing},
                    RequestCase{R"({"cmd":"jig","state":-1})", kMissing},
                    RequestCase{R"({"cmd":"jig","state":1.5})", kMissing},
                    RequestCase{R"({"cmd":"jig","state":true})", kMissing},
                    RequestCase{R"({"cmd":"jig","state":[1]})", kMissing}));

}  // namespace
}  // namespace bk
