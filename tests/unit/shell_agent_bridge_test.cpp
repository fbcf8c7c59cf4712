// The agent bridge of a page, driven as the web view drives it, with the agent, the page,
// the microphone and the timer replaced by recorders and the clock set by each test.
#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_bridge.h"
#include "js_string_literal.h"

namespace {

using namespace bk::shell;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what the bridge sends. Connection ids count up from 100, so a test knows that its first
// connection is 100 and can use 101 for someone else's.
struct FakeAgent : AgentLink {
  std::uint32_t next_id = 100;
  std::vector<std::string> connected_hosts;
  std::vector<std::pair<std::uint32_t, std::string>> requests;
  std::vector<std::pair<std::uint32_t, std::string>> binaries;
  std::uint32_t add_connection(const std::string& host) override {
    connected_hosts.push_back(host);
    return next_id++;
  }
  void send_request(std::uint32_t c, const std::string& text) override { requests.emplace_back(c, text); }
  void send_binary(std::uint32_t c, std::string_view bytes) override {
    // Copied because the view need not stay valid after the call.
    binaries.emplace_back(c, std::string(bytes));
  }
};

// Records scripts and holds back their completions and the save dialog's answer. The test decides
// when, and whether, each one finishes.
struct FakePage : PageHost {
  std::vector<std::string> scripts;
  std::deque<ScriptDone> pending;  // completions the test hands out
  int closed = 0;
  std::optional<Placement> where;
  std::function<void(const SaveOutcome&)> save_done;
  int save_dialogs = 0;
  void evaluate(const std::string& script, ScriptDone done) override {
    scripts.push_back(script);
    pending.push_back(std::move(done));
  }
  void close_window() override { ++closed; }
  std::optional<Placement> placement() override { return where; }
  void choose_save_file(std::function<void(const SaveOutcome&)> done) override {
    ++save_dialogs;
    save_done = std::move(done);
  }
  // Hands the same result to all waiting scripts, oldest first. A completion may evaluate another
  // script: push_back on a deque leaves the front element in place, and the loop then completes
  // the new one too.
  void complete_all(const std::optional<ScriptError>& error = std::nullopt) {
    while (!pending.empty()) {
      if (pending.front()) pending.front()(error);
      pending.pop_front();
    }
  }
  // The decoded JSON of every receive call.
  std::vector<json> received() const {
    std::vector<json> values;
    for (const auto& script : scripts) {
      // Undoes the JavaScript string literal and then parses the JSON, so a mistake in either
      // layer shows up in the test. Scripts that are not receive calls are skipped.
      if (auto text = bk::test::js_string_argument(script, "bk.local.agent.receive")) {
        values.push_back(json::parse(*text));
      }
    }
    return values;
  }
  // Counts scripts that equal the text as a whole, not those that contain it.
  int count(std::string_view script) const {
    return static_cast<int>(std::count(scripts.begin(), scripts.end(), script));
  }
};

// read() returns `next` until the test changes it, and start() fails when no microphone is
// present.
struct FakeMicrophone : Microphone {
  bool present = true;
  int starts = 0;
  Levels next;
  bool available() override { return present; }
  bool start() override {
    ++starts;
    return present;
  }
  Levels read() override { return next; }
};

// Never fires by itself: the test calls tick. An empty tick means that no timer runs, so the
// bridge has to stop the ticker before it starts it again.
struct FakeTicker : Ticker {
  std::function<void()> tick;
  std::chrono::milliseconds interval{};
  int starts = 0;
  void start(std::chrono::milliseconds every, std::function<void()> f) override {
    ASSERT_FALSE(tick) << "a second timer while one runs";
    interval = every;
    tick = std::move(f);
    ++starts;
  }
  void stop() override { tick = nullptr; }
  bool running() const { return static_cast<bool>(tick); }
};

// Wires a real AgentBridge to the fakes. Tests push page messages in through handle() and agent
// messages through deliver(), then look at what the fakes and log_ recorded.
class BridgeTest : public ::testing::Test {
 protected:
  // The clock lambda reads now_, so a test moves time by changing that member. The last argument
  // is what the bridge passes to the agent when it connects.
  BridgeTest()
      : bridge_(BridgeServices{agent_, page_, microphone_, ticker_, [this] { return now_; },
                               [this](const std::string& line) { log_.push_back(line); }},
                "?role=client") {}

  // One poll of the microphone 50 ms after the previous one, when the timer runs.
  void poll(float peak) {
    // Time moves on even when no timer runs, so a test can use poll() just to let time pass.
    now_ += 50ms;
    microphone_.next = Levels{peak, peak - 12};
    if (ticker_.running()) ticker_.tick();
  }
  // Matches a complete log line. Tests that know only part of a line use HasSubstr.
  bool logged(std::string_view text) const {
    return std::find(log_.begin(), log_.end(), text) != log_.end();
  }

  FakeAgent agent_;
  FakePage page_;
  FakeMicrophone microphone_;
  FakeTicker ticker_;
  Clock::time_point now_{};
  std::vector<std::string> log_;
  // Declared last so that it is built after the fakes, the clock and the log it uses, and
  // destroyed before them.
  AgentBridge bridge_;
};

// A string is a request for the agent, an object with "msg" an order to the bridge itself: 1
// connects and 5 forgets the connection. Strings starting with "savebin:" go out as binary.
TEST_F(BridgeTest, RequestsNeedAConnection) {
  bridge_.handle("{\"cmd\":\"info\"}");
  EXPECT_TRUE(agent_.requests.empty());
  EXPECT_TRUE(logged("No agent connection!"));

  bridge_.handle(json{{"msg", 1}});
  bridge_.handle(json{{"msg", 1}});  // a second connect keeps the first connection
  EXPECT_THAT(agent_.connected_hosts, ElementsAre("?role=client"));
  bridge_.handle("{\"cmd\":\"info\"}");
  bridge_.handle("savebin:shot:\x01\x02");
  EXPECT_THAT(agent_.requests, ElementsAre(std::pair{100u, std::string("{\"cmd\":\"info\"}")}));
  EXPECT_THAT(agent_.binaries, ElementsAre(std::pair{100u, std::string("savebin:shot:\x01\x02")}));

  bridge_.handle(json{{"msg", 5}});  // forgotten: the agent is not told
  bridge_.handle("{\"cmd\":\"diag\"}");
  EXPECT_EQ(agent_.requests.size(), 1u);
  // 0 means no connection, which cannot be confused with the fake's ids from 100 up.
  EXPECT_EQ(bridge_.connection(), 0u);
}

// The first message carries the id that the connection gets later, but it comes too early and is
// dropped, not kept for delivery. The apostrophe in the last one must survive the trip through a
// JavaScript literal.
TEST_F(BridgeTest, DeliversOnlyTheMessagesOfItsConnection) {
  bridge_.deliver(100, "{\"response\":\"early\"}\n", -1);  // before connecting
  bridge_.handle(json{{"msg", 1}});
  bridge_.deliver(101, "{\"response\":\"other\"}\n", -1);
  bridge_.deliver(100, "{\"response\":\"msg\",\"text\":\"it's\"}\n", -1);
  EXPECT_THAT(page_.received(), ElementsAre(json{{"response", "msg"}, {"text", "it's"}}));
}

// A JSON string starting with "!" is meant for the bridge. "!close" closes the window, the unknown
// "!other" does nothing, and neither reaches the page.
TEST_F(BridgeTest, CloseControlMessageClosesTheWindow) {
  bridge_.handle(json{{"msg", 1}});
  bridge_.deliver(100, "\"!other\"\n", -1);
  EXPECT_EQ(page_.closed, 0);
  bridge_.deliver(100, "\"!close\"\n", -1);
  EXPECT_EQ(page_.closed, 1);
  EXPECT_TRUE(page_.scripts.empty());
}

TEST_F(BridgeTest, BinaryDeliveriesAreNotEscaped) {
  bridge_.handle(json{{"msg", 1}});
  bridge_.deliver(100, "a'b", 3);
  EXPECT_THAT(page_.scripts, ElementsAre("bk.local.agent.receive('a'b')"));
}

// Whether a script worked is known only when the page completes it, so the message must be kept
// until then. It is logged on a line of its own, without its newline.
TEST_F(BridgeTest, EvaluationErrorsAreLoggedWithTheMessage) {
  bridge_.incoming("{\"a\":1}\n", true);
  page_.complete_all(ScriptError{"ReferenceError", "Can't find variable: bk"});
  EXPECT_THAT(log_, ElementsAre("[1] Error evaluating javascript ReferenceError (Can't find variable: bk)",
                                "{\"a\":1}"));
}

// An empty `answer` means that the page must get no script at all.
struct SaveCase {
  const char* name;
  json request;
  SaveOutcome outcome;
  std::optional<json> answer;  // what the page receives
};

// Joins the bridge fixture with the parameter, so each outcome starts with a new bridge and new
// fakes.
class SaveDialog : public BridgeTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveDialog, AnswersThePageWithJson) {
  bridge_.handle(GetParam().request);
  // Fatal, because without an opened dialog save_done is empty and calling it would throw.
  ASSERT_EQ(page_.save_dialogs, 1);
  page_.save_done(GetParam().outcome);
  if (GetParam().answer) {
    // Compared as parsed JSON, so the order of the keys does not matter.
    EXPECT_THAT(page_.received(), ElementsAre(*GetParam().answer));
  } else {
    EXPECT_TRUE(page_.scripts.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SaveDialog,
    ::testing::Values(
        SaveCase{"ChosenWithoutReplyName", {{"msg", 7}}, SaveChosen{"file:///home/u/report.pdf"},
                 json{{"response", "filename"}, {"path", "/home/u/report.pdf"}}},
        SaveCase{"ChosenWithReplyName", {{"msg", 7}, {"reply", "pdfname"}},
                 SaveChosen{"file:///tmp/a%20b.pdf"},
                 json{{"response", "pdfname"}, {"path", "/tmp/a%20b.pdf"}}},
        // Quotes, apostrophes and backslashes in a name stay inside the JSON string.
        SaveCase{"AwkwardCharacters", {{"msg", 7}, {"reply", "r\",\"x\":\"1"}},
                 SaveChosen{"file:///tmp/it's \"q\" \\ b"},
                 json{{"response", "r\",\"x\":\"1"}, {"path", "/tmp/it's \"q\" \\ b"}}},
        SaveCase{"Cancelled", {{"msg", 7}}, SaveCancelled{},
                 json{{"response", "filename"}, {"cancel", true}}},
        SaveCase{"Failed", {{"msg", 7}}, SaveFailed{}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Only y is made relative to the display: 1130 - 1080 = 50, while x stays 1950. When the display
// is unknown, y is passed on unchanged.
TEST_F(BridgeTest, FrameIsMeasuredFromTheTopOfItsDisplay) {
  page_.where = PageHost::Placement{ScreenRect{1950, 1130, 800, 600}, ScreenRect{1920, 1080, 1280, 1024}};
  bridge_.handle(json{{"msg", 6}});
  page_.where = PageHost::Placement{ScreenRect{10, 40, 640, 480}, std::nullopt};
  bridge_.handle(json{{"msg", 6}});
  EXPECT_THAT(page_.scripts,
              ElementsAre("window.frame.wkwebview_promise.resolve({x:1950,y:50,width:800,height:600})",
                          "window.frame.wkwebview_promise.resolve({x:10,y:40,width:640,height:480})"));
}

// Without a microphone the page gets no answer, not one that says false.
TEST_F(BridgeTest, MicrophonePermissionOnlyWithAMicrophone) {
  microphone_.present = false;
  bridge_.handle(json{{"msg", 2}});
  EXPECT_TRUE(page_.scripts.empty());
  microphone_.present = true;
  bridge_.handle(json{{"msg", 2}});
  EXPECT_THAT(page_.scripts, ElementsAre("bk.acoustic.permission={permission:true,from:'wkhost'}"));
}

// The fake's start() returns false here. A failed start must leave neither a timer nor an armed
// detector behind.
TEST_F(BridgeTest, ArmingWithoutMicrophoneFailsToInitialize) {
  microphone_.present = false;
  bridge_.handle(json{{"msg", 3}, {"threshold", -30}});
  EXPECT_TRUE(logged("failed to initialize"));
  EXPECT_FALSE(logged("Microphone on"));
  EXPECT_FALSE(ticker_.running());
  EXPECT_FALSE(bridge_.detector().armed());
  EXPECT_TRUE(page_.scripts.empty());
}

TEST_F(BridgeTest, ARiseAboveTheThresholdFiresOnceAndStopsTheTimer) {
  // Moves past the first half second after creation, in which a shot would be detected but not
  // reported.
  now_ += 2s;
  bridge_.handle(json{{"msg", 3}, {"threshold", -30}});
  ASSERT_TRUE(ticker_.running());
  EXPECT_EQ(ticker_.interval, 50ms);
  EXPECT_TRUE(logged("Microphone on"));
  poll(-40);
  // From -40 to -25 is a rise of 15, more than the required 10, and -25 lies above the threshold
  // of -30. The logged average is poll()'s peak - 12 = -37.
  poll(-25);
  EXPECT_FALSE(ticker_.running());
  EXPECT_EQ(page_.count("fire('acoustic');''"), 1);
  EXPECT_THAT(log_, ::testing::Contains(HasSubstr("Peak audio: -25.000000; threshold: -30.000000; "
                                                   "average: -37.000000; diff: 15.000000")));
  poll(-40);  // a second sound 0.3 s later, no timer any more
  for (int i = 0; i < 5; ++i) poll(-40);
  poll(-10);
  EXPECT_EQ(page_.count("fire('acoustic');''"), 1);
}

TEST_F(BridgeTest, NineDecibelsIsNoShot) {
  now_ += 2s;
  bridge_.handle(json{{"msg", 3}, {"threshold", -30}});
  poll(-35);
  // Loud enough at -26, but the rise of 9 is too small, so the bridge stays armed and the timer
  // keeps running.
  poll(-26);
  EXPECT_TRUE(ticker_.running());
  EXPECT_EQ(page_.count("fire('acoustic');''"), 0);
}

// The threshold defaults to 0. The peak of -1 rises by 39 yet stays below it, while 0.5 is above
// it.
TEST_F(BridgeTest, ArmingWithoutThresholdNeedsAPeakAboveFullScale) {
  now_ += 2s;
  bridge_.handle(json{{"msg", 3}});
  poll(-40);
  poll(-1);
  EXPECT_TRUE(ticker_.running());
  // Back to quiet first: from -1 to 0.5 would be a rise of only 1.5 and no shot.
  poll(-40);
  poll(0.5f);
  EXPECT_FALSE(ticker_.running());
  EXPECT_EQ(page_.count("fire('acoustic');''"), 1);
}

TEST_F(BridgeTest, ReportsWaitHalfASecondAfterTheCompletedOne) {
  now_ += 2s;
  bridge_.handle(json{{"msg", 3}, {"threshold", -30}});
  poll(-40);
  poll(-10);
  ASSERT_EQ(page_.count("fire('acoustic');''"), 1);
  // The half second counts from this completion, at 2.1 s on the test's clock, and not from the
  // detection.
  page_.complete_all();

  bridge_.handle(json{{"msg", 3}, {"threshold", -30}});  // armed again at once
  poll(-40);
  poll(-10);  // 0.1 s after the report: detected, not reported
  // A shot that is not reported still ends the arming, so the page has to arm again.
  EXPECT_FALSE(ticker_.running());
  EXPECT_EQ(page_.count("fire('acoustic');''"), 1);

  bridge_.handle(json{{"msg", 3}, {"threshold", -30}});
  // Eight quiet polls and the loud one take 450 ms, which puts this shot at 2.65 s, 0.55 s after
  // the completed report. It is only 0.45 s after the unreported shot, so that one does not
  // restart the wait.
  for (int i = 0; i < 8; ++i) poll(-40);
  poll(-10);
  EXPECT_EQ(page_.count("fire('acoustic');''"), 2);
}

TEST_F(BridgeTest, MicrophoneOffDetectsWithoutReporting) {
  now_ += 2s;
  bridge_.handle(json{{"msg", 3}, {"threshold", -30}});
  // Message 4 turns reporting off but leaves the detector armed and the timer running, so the next
  // shot still ends the arming.
  bridge_.handle(json{{"msg", 4}});
  EXPECT_TRUE(logged("Microphone off"));
  poll(-40);
  poll(-10);
  EXPECT_FALSE(ticker_.running());
  EXPECT_EQ(page_.count("fire('acoustic');''"), 0);
}

// Each arming starts the microphone and the timer anew and takes over its own threshold, even
// while the previous arming is still waiting for a shot.
TEST_F(BridgeTest, ArmingAgainReplacesTheTimer) {
  bridge_.handle(json{{"msg", 3}, {"threshold", -30}});
  bridge_.handle(json{{"msg", 3}, {"threshold", -20}});  // the fake fails on two timers
  EXPECT_EQ(ticker_.starts, 2);
  EXPECT_EQ(microphone_.starts, 2);
  EXPECT_FLOAT_EQ(bridge_.detector().threshold(), -20);
}

}  // namespace
