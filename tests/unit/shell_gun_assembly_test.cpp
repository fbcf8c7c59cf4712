// The gun adapter's query chain and motion messages, fed as notifications: what is
// stored, what is written next, what the delegate hears and what is logged.
#include <gtest/gtest.h>

#include <algorithm>

#include "gun_assembly.h"

namespace bk::shell {
namespace {

using namespace std::chrono_literals;

// The span points into the caller's text and copies nothing, so it may only be used while that
// text is alive.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Records the delegate calls. All three kinds go into one list so that tests can check their
// order, and the sample values are kept apart so that they can be compared as numbers.
struct Heard : GunAssemblyDelegate {
  void didReadWeights() override { events.push_back("weights"); }
  void didReceiveSample(const MotionTriple& accel, const MotionTriple& gyro) override {
    samples.push_back({accel, gyro});
    events.push_back("sample");
  }
  void didCompleteCapture() override { events.push_back("capture"); }
  std::vector<std::string> events;
  std::vector<std::pair<MotionTriple, MotionTriple>> samples;
};

// Members are built in the order written. The gun comes last because it is given a pointer to
// heard and two lambdas that use log and now, and being last it is also destroyed before them.
class GunAssemblyFixture : public ::testing::Test {
 protected:
  // Hands over one notification and returns the command to be written next, or nullopt when there
  // is none.
  std::optional<std::string> feed(std::string_view notification) { return gun.receive(bytes_of(notification)); }

  Heard heard;
  std::vector<std::string> log;
  // A hand-driven clock: it stands still until a test adds to it, so the time between samples is
  // exact.
  std::chrono::steady_clock::time_point now{};
  GunAssembly gun{&heard, [this](std::string_view line) { log.emplace_back(line); }, [this] { return now; }};
};

// One reply fed to a fresh gun. A next of nullopt means that nothing may be written after it.
struct ChainCase {
  const char* reply;
  std::optional<std::string> next;
  GunSettings settings;  // what is expected after this reply, from the defaults
};

// Starts from default settings and applies only the given change, so each case also states that
// the reply leaves the other compared fields at their defaults.
GunSettings with(std::function<void(GunSettings&)> change) {
  GunSettings settings;
  change(settings);
  return settings;
}

// Uses WithParamInterface because the fixture already derives from ::testing::Test; TestWithParam
// would bring in a second Test base.
class GunQueryChain : public GunAssemblyFixture, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(GunQueryChain, StoresTheReplyAndAsksTheNextQuestion) {
  const ChainCase& c = GetParam();
  EXPECT_EQ(feed(c.reply), c.next) << c.reply;
  // The fields are compared one by one so that a failure names the field that differs.
  const GunSettings& got = gun.settings();
  const GunSettings& want = c.settings;
  EXPECT_EQ(got.versionString, want.versionString);
  EXPECT_EQ(got.versionNumber, want.versionNumber);
  EXPECT_EQ(got.unitName, want.unitName);
  EXPECT_EQ(got.laserPulseLength, want.laserPulseLength);
  EXPECT_EQ(got.releaseFlags, want.releaseFlags);
  EXPECT_EQ(got.accelerometerSensitivity, want.accelerometerSensitivity);
  EXPECT_EQ(got.autoFireInterval, want.autoFireInterval);
  EXPECT_EQ(got.movementThreshold, want.movementThreshold);
  EXPECT_EQ(got.accelWeights, want.accelWeights);
}

// Numbers in replies are hex, so A-1E gives 30. Replies that store nothing, such as A-? or a name
// of FF bytes, still lead to the next question, so one bad answer does not stop the chain. AW has
// no successor and ends it.
INSTANTIATE_TEST_SUITE_P(
    Replies, GunQueryChain,
    ::testing::Values(
        // A lower-case command word counts; the version number is the first word, in hex.
        ChainCase{"v-1A2 quil 2024\r\n", "~N?\r\n",
                  with([](GunSettings& s) { s.versionString = "1A2 quil 2024"; s.versionNumber = 0x1A2; })},
        ChainCase{"V-beta\r\n", "~N?\r\n", with([](GunSettings& s) { s.versionString = "beta"; })},
        ChainCase{"N-Left gun\r\n", "~CFG?\r\n", with([](GunSettings& s) { s.unitName = "Left gun"; })},
        ChainCase{"N-\xFF\xFF\xFF\r\n", "~CFG?\r\n", GunSettings{}},
        ChainCase{"CFG-2,1,1B58\r\n", "~A?\r\n", with([](GunSettings& s) {
                    // The first field is multiplied by ten, so 2 gives 20; the third is used as it
                    // is, 0x1B58 being 7000.
                    s.laserPulseLength = 20; s.releaseFlags = 1; s.accelerometerSensitivity = 7000; })},
        ChainCase{"CFG-3,2,FA0,9\r\n", "~A?\r\n", with([](GunSettings& s) {
                    // The fourth field, 9, is ignored: extra fields do not spoil the reply.
                    s.laserPulseLength = 30; s.releaseFlags = 2; s.accelerometerSensitivity = 4000; })},
        // A field that is not hex keeps its value; too few fields change nothing.
        ChainCase{"CFG-5,zz,10\r\n", "~A?\r\n", with([](GunSettings& s) {
                    // 0x10 is 16. The unreadable zz leaves releaseFlags at its default, unlike
                    // AW-1,x,A below, where an unreadable weight is stored as 0 to keep the later
                    // ones in position.
                    s.laserPulseLength = 50; s.accelerometerSensitivity = 16; })},
        ChainCase{"CFG-5,1\r\n", "~A?\r\n", GunSettings{}},
        ChainCase{"A-1E\r\n", "~AM?\r\n", with([](GunSettings& s) { s.autoFireInterval = 30; })},
        ChainCase{"A-?\r\n", "~AM?\r\n", GunSettings{}},
        ChainCase{"am-3E8\r\n", "~AW?\r\n", with([](GunSettings& s) { s.movementThreshold = 1000; })},
        ChainCase{"AW-1,2,3,4\r\n", std::nullopt, with([](GunSettings& s) { s.accelWeights = {1, 2, 3, 4}; })},
        ChainCase{"AW-1,x,A\r\n", std::nullopt, with([](GunSettings& s) { s.accelWeights = {1, 0, 10}; })},
        ChainCase{"AW-1,2\r\n", std::nullopt, GunSettings{}},
        ChainCase{"Q-1\r\n", std::nullopt, GunSettings{}}));

// Feeds the replies in the order in which each returned command asks for them.
TEST_F(GunAssemblyFixture, TheWholeChainEndsInReadWeights) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> exchange = {
      {"V-1A2\r\n", "~N?\r\n"},   {"N-Gun\r\n", "~CFG?\r\n"}, {"CFG-2,1,1B58\r\n", "~A?\r\n"},
      {"A-14\r\n", "~AM?\r\n"},   {"AM-258\r\n", "~AW?\r\n"}, {"AW-0,5,A\r\n", std::nullopt}};
  for (const auto& [reply, next] : exchange) {
    // Checked before each reply, so a "weights" event sent by any reply but the last would fail
    // here.
    EXPECT_TRUE(heard.events.empty()) << reply;
    EXPECT_EQ(feed(reply), next) << reply;
  }
  EXPECT_EQ(heard.events, std::vector<std::string>{"weights"});
}

TEST_F(GunAssemblyFixture, OnlyTheLastMessageOfANotificationChoosesTheNextCommand) {
  // The V message alone would have led to "~N?"; the N message after it replaces that command,
  // though both replies are stored.
  EXPECT_EQ(feed("V-1\r\nN-Gun\r\n"), "~CFG?\r\n");
  EXPECT_EQ(gun.settings().versionNumber, 1);
  EXPECT_EQ(gun.settings().unitName, "Gun");
  // A motion message last chooses nothing, whatever came before it.
  EXPECT_EQ(feed("A-1\r\nGM-000100020003\r\n"), std::nullopt);
  // The A reply was stored even though its follow-up, "~AM?", was dropped.
  EXPECT_EQ(gun.settings().autoFireInterval, 1);
}

TEST_F(GunAssemblyFixture, AMessageSplitAcrossNotificationsIsHandledWhenComplete) {
  // The command word itself is cut here: neither "A" nor "AM-3E" has its carriage return yet, so
  // nothing is handled and nothing is to be written.
  EXPECT_EQ(feed("A"), std::nullopt);
  EXPECT_EQ(feed("M-3E"), std::nullopt);
  // Still the default. Reading the unfinished text would have stored 0x3E, which is 62.
  EXPECT_EQ(gun.settings().movementThreshold, 600);
  EXPECT_EQ(feed("8\r\n"), "~AW?\r\n");
  EXPECT_EQ(gun.settings().movementThreshold, 1000);
}

// An accelerometer message only updates the remembered triple; it is the gyro message that
// produces a sample, paired with whatever triple came last, or zeros if there was none.
TEST_F(GunAssemblyFixture, GyroSamplesCarryTheLastAccelerometerTriple) {
  feed("GY-000100020003\r\n");
  // This gyro payload has fourteen characters, the longer accepted form: 0004, 0005 and 0006 are
  // the axes and the trailing 9F does not show in the triple.
  feed("GM-00AA00BB00CC\r\nGY-0004000500069F\r\n");
  feed("GM-000D000E000F\r\n");
  // Thirteen characters is neither form: ignored, as is a short accelerometer message.
  feed("GY-0007000800090\r\nGM-0001\r\n");
  feed("GY-FFFF0000FFFF\r\n");
  using Sample = std::pair<MotionTriple, MotionTriple>;
  // The last accelerometer triple is still D, E, F, so the short GM-0001 did not overwrite it.
  // FFFF arrives as 65535: the axes are unsigned.
  EXPECT_EQ(heard.samples, (std::vector<Sample>{{{0, 0, 0}, {1, 2, 3}},
                                                 {{0xAA, 0xBB, 0xCC}, {4, 5, 6}},
                                                 {{0xD, 0xE, 0xF}, {65535, 0, 65535}}}));
  // Only delivered samples count; the thirteen-character message is left out.
  EXPECT_EQ(gun.sampleCount(), 3);
}

TEST_F(GunAssemblyFixture, CaptureEndReportsAndLogsTheCount) {
  feed("GY-000100020003\r\nGY-000100020003\r\nGX-\r\n");
  EXPECT_EQ(heard.events, (std::vector<std::string>{"sample", "sample", "capture"}));
  // The count line must be the last thing logged for the notification.
  EXPECT_EQ(log.back(), "GX command: 2 samples");
}

TEST_F(GunAssemblyFixture, SlowSamplesAreWarnedAboutAndEverySixteenthCounted) {
  feed("GY-000100020003\r\n");
  // The warning needs a gap of more than 500 ms, so this step sits exactly on the limit and the
  // 501 ms step below just passes it.
  now += 500ms;  // exactly half a second is still fine
  feed("GY-000100020003\r\n");
  EXPECT_TRUE(std::ranges::find(log, "WARNING: Sample rate is very slow") == log.end());
  now += 501ms;
  feed("GY-000100020003\r\n");
  EXPECT_EQ(std::ranges::count(log, "WARNING: Sample rate is very slow"), 1);
  // Three samples are in already, so i from 3 to 31 adds 29 and makes 32. The clock does not move
  // here, so no further slow warning is due.
  for (int i = 3; i < 32; ++i) feed("GY-000100020003\r\n");
  EXPECT_EQ(std::ranges::count(log, "16 samples recorded"), 1);
  EXPECT_EQ(std::ranges::count(log, "32 samples recorded"), 1);
  // Exactly two such lines in all, which rules out a count at any total other than 16 and 32.
  EXPECT_EQ(std::ranges::count_if(log, [](const std::string& line) { return line.ends_with("samples recorded"); }), 2);
}

TEST_F(GunAssemblyFixture, ReceivedBytesAreLoggedExceptMotion) {
  feed("V-1A2\r\n");
  feed("GM-000100020003\r\n");
  feed("GY-000100020003\r\n");
  feed("Zed-1\r\n");
  // Carriage return and line feed are logged as visible escapes, hence the doubled backslashes.
  // The raw line comes before the complaint about its command, and the GM and GY messages add no
  // line at all.
  EXPECT_EQ(log, (std::vector<std::string>{"RX data: V-1A2\\r\\n", "RX data: Zed-1\\r\\n",
                                           "Unrecognised command: Zed"}));
}

TEST_F(GunAssemblyFixture, WithoutDelegateMessagesAreStillHandled) {
  // Neither a delegate nor a log callback is given. The three messages below cover all three
  // delegate calls: sample, weights and capture.
  GunAssembly alone(nullptr, {});
  EXPECT_EQ(alone.receive(bytes_of("GY-000100020003\r\nAW-1,2,3\r\nGX-\r\n")), std::nullopt);
  // The count is still 1 after GX, so the end of a capture does not clear it at once.
  EXPECT_EQ(alone.sampleCount(), 1);
  EXPECT_EQ(alone.settings().accelWeights, (std::vector<std::int64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace bk::shell
