// The Vorn test jig as a client meets it: bkjigsim on a pseudo-terminal named with
// --jig-port, the "jig" command over WebSocket, and heads (bkheadsim) beside it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "heads_fixture.h"
#include "jig_emulator.h"
#include "temp_dir.h"

namespace {

using bk::test::JigEmulator;
using nlohmann::json;
using namespace std::chrono_literals;

class JigTest : public bk::test::Heads {
 protected:
  JigEmulator& add_jig(const std::vector<std::string>& args = {}) {
    jigs_.push_back(std::make_unique<JigEmulator>(args));
    EXPECT_TRUE(jigs_.back()->started()) << jigs_.back()->process().err();
    return *jigs_.back();
  }

  // The agent's answer to a "jig" command that answers: its "jig" reply or its
  // "agenterror" (none on time-out, which covers a probe of a silent jig).
  std::optional<json> jig(json params) {
    params["cmd"] = "jig";
    EXPECT_TRUE(client().send(params.dump()));
    return client().wait_for([](const json& v) {
      const std::string response = v.value("response", "");
      return response == "jig" || response == "agenterror";
    }, 30s);
  }

  // A state word, which succeeds silently: the jig's operations run in order, so the
  // next answer being that of a connect (immediate once connected) shows that the
  // word drew no error.
  void expect_state_written_silently(std::uint32_t state) {
    ASSERT_TRUE(client().send(json({{"cmd", "jig"}, {"state", state}}).dump()));
    EXPECT_EQ(jig({{"connect", "1"}}), jig_event("connected"));
  }

  static json not_written(const std::string& why) {
    return {{"response", "agenterror"}, {"msg", "unknown error"}, {"command", "jig"},
            {"reason", "the jig state was not written: " + why}};
  }

  static json jig_event(const std::string& event) {
    return {{"response", "jig"}, {"action", "event"}, {"event", event}};
  }

  // Waits until the emulator's control line answers expected; its last answer.
  static std::string wait_for_control(JigEmulator& emulator, const std::string& line,
                                      const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string answer;
    while ((answer = emulator.control(line)) != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return answer;
  }

  bool log_has(const std::string& text) const {
    return session_->agent().log().find(text) != std::string::npos;
  }

  std::size_t log_count(const std::string& text) const {
    const std::string log = session_->agent().log();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
  }

  std::vector<std::unique_ptr<JigEmulator>> jigs_;
};

TEST_F(JigTest, WithoutAJigConnectFails) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  json failed = jig_event("connect_failed");
  failed["err"] = "Jig not connected";
  EXPECT_EQ(jig({{"connect", "1"}}), failed);
}

TEST_F(JigTest, EmulatedJigConnectsOnceAndTakesStateWords) {
  auto& emulator = add_jig();
  ASSERT_NO_FATAL_FAILURE(start_agent({"--jig-port", emulator.device()}));
  EXPECT_EQ(jig({{"connect", "1"}}), jig_event("connected")) << agent().log();
  // One probe, unless a busy machine let a read time out before the answer came.
  const std::string probes = emulator.control("jig-probes");
  EXPECT_NE(probes, "0");
  EXPECT_TRUE(log_has("VORN jig found on [\"" + emulator.device() + "\"]")) << agent().log();
  EXPECT_TRUE(log_has("Jig version: [74, 49, 10")) << agent().log();

  // Connected already: answered without another probe.
  EXPECT_EQ(jig({{"connect", "again"}}), jig_event("connected"));
  EXPECT_EQ(emulator.control("jig-probes"), probes);

  struct StateCase {
    std::uint32_t state;
    const char* hex;
  };
  const StateCase cases[] = {{16909060, "01020304"}, {0, "00000000"}, {0xA0B0C0D0, "a0b0c0d0"},
                             {0xFFFFFFFF, "ffffffff"}};
  std::string all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    expect_state_written_silently(c.state);
    EXPECT_EQ(wait_for_control(emulator, "jig-state", c.hex), c.hex);
    EXPECT_TRUE(log_has(std::string("Set jig state: ") + c.hex)) << agent().log();
    all += (all.empty() ? "" : " ") + std::string(c.hex);
  }
  // Every word arrived whole and in order.
  EXPECT_EQ(emulator.control("jig-states"), all);
}

TEST_F(JigTest, SilentJigFailsAfterItsTimeoutsWhileOtherClientsWait) {
  auto& emulator = add_jig({"--silent"});
  ASSERT_NO_FATAL_FAILURE(start_agent({"--jig-port", emulator.device()}));
  auto other = connect_client();
  ASSERT_TRUE(other);

  ASSERT_TRUE(client().send(json({{"cmd", "jig"}, {"connect", "1"}}).dump()));
  // The probe runs on the jig's own worker: another client is answered meanwhile.
  EXPECT_EQ(wait_for_control(emulator, "jig-probes", "1"), "1");
  ASSERT_TRUE(other->send(R"(["info"])"));
  EXPECT_TRUE(other->wait_for_response("info!!", 10s).has_value());
  EXPECT_NE(emulator.control("jig-probes"), "50") << "info waited for the whole probe";
  const auto failed = client().wait_for_response("jig", 30s);
  ASSERT_TRUE(failed.has_value()) << agent().log();
  json expected = jig_event("connect_failed");
  expected["err"] = std::system_category().message(ETIMEDOUT);
  EXPECT_EQ(*failed, expected);
  EXPECT_EQ(emulator.control("jig-probes"), "50");
  EXPECT_EQ(log_count("Jig timeout"), 50u) << agent().log();
  // The failed probe closed the port: there is nothing to write a state word to.
  EXPECT_EQ(jig({{"state", 1}}), not_written("Jig not connected"));
}

TEST_F(JigTest, RequestsWithoutConnectTextOrU32StateMissParameters) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const json cases[] = {json::object(), {{"connect", true}}, {{"connect", 1}}, {{"state", -1}},
                        {{"state", 4294967296}}, {{"state", 2.5}}};
  for (const auto& params : cases) {
    SCOPED_TRACE(params.dump());
    json command = params;
    command["cmd"] = "jig";
    EXPECT_EQ(jig(params),
              json({{"response", "agenterror"}, {"msg", "missing parameters"}, {"command", command}}));
  }
}

TEST_F(JigTest, StateBeforeConnectIsAnUnknownError) {
  auto& emulator = add_jig();
  ASSERT_NO_FATAL_FAILURE(start_agent({"--jig-port", emulator.device()}));
  EXPECT_EQ(jig({{"state", 42}}), not_written("Jig not connected"));
  EXPECT_TRUE(log_has("Set jig state: 0000002a")) << agent().log();
  EXPECT_EQ(emulator.control("jig-probes"), "0");
}

// Unplugging is the emulator ending (its pseudo-terminal hangs up); plugging in again is
// a new emulator behind the same name, as a udev link names a re-plugged adapter.
TEST_F(JigTest, AnUnpluggedJigIsNoticedAndAJigPluggedInAgainIsOpened) {
  bk::test::TempDir links;
  const auto port = links / "jig";
  auto first = std::make_unique<JigEmulator>();
  ASSERT_TRUE(first->started());
  std::filesystem::create_symlink(first->device(), port);
  ASSERT_NO_FATAL_FAILURE(start_agent({"--jig-port", port.string()}));
  auto other = connect_client();
  ASSERT_TRUE(other);
  ASSERT_EQ(jig({{"connect", "1"}}), jig_event("connected")) << agent().log();
  expect_state_written_silently(1);

  // Gone, noticed by a write: it fails, and every client hears that the jig went.
  first.reset();
  const auto failed = jig({{"state", 2}});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, jig_event("disconnected")) << "the clients hear first";
  const auto refused = client().wait_for_response("agenterror", 10s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->value("reason", "").find("the jig state was not written"), std::string::npos) << *refused;
  EXPECT_EQ(other->wait_for_response("jig", 10s), jig_event("disconnected"));

  // Back: the next connect finds and opens it.
  auto second = std::make_unique<JigEmulator>();
  ASSERT_TRUE(second->started());
  std::filesystem::remove(port);
  std::filesystem::create_symlink(second->device(), port);
  ASSERT_EQ(jig({{"connect", "1"}}), jig_event("connected")) << agent().log();
  expect_state_written_silently(3);
  EXPECT_EQ(wait_for_control(*second, "jig-state", "00000003"), "00000003");

  // Gone again with nothing written meanwhile: the connect notices the hang-up itself.
  second.reset();
  auto third = std::make_unique<JigEmulator>();
  ASSERT_TRUE(third->started());
  std::filesystem::remove(port);
  std::filesystem::create_symlink(third->device(), port);
  EXPECT_EQ(jig({{"connect", "1"}}), jig_event("disconnected"));
  EXPECT_EQ(client().wait_for_response("jig", 30s), jig_event("connected")) << agent().log();
  EXPECT_EQ(other->wait_for_response("jig", 10s), jig_event("disconnected"));
  expect_state_written_silently(4);
  EXPECT_EQ(wait_for_control(*third, "jig-state", "00000004"), "00000004");
}

// The jig's port is also named as a head port, as a USB listing would offer both
// adapters to a head search.
TEST_F(JigTest, HeadSearchLeavesTheJigsPortAlone) {
  add_head("v5m6");
  auto& emulator = add_jig();
  ASSERT_NO_FATAL_FAILURE(
      start_agent({"--port", emulator.device(), "--jig-port", emulator.device()}));
  ASSERT_EQ(jig({{"connect", "1"}}), jig_event("connected")) << agent().log();

  const json found = search();
  ASSERT_EQ(found["simulators"].size(), 1u) << found;
  EXPECT_TRUE(log_has(emulator.device() + " is held by the Vorn test jig")) << agent().log();
  EXPECT_TRUE(log_has("Enumerating devices: found 1 candidates")) << agent().log();
  // Not a byte of a head query reached the jig.
  EXPECT_EQ(emulator.control("jig-states"), "none");
}

TEST_F(JigTest, JigLeavesAHeadsPortAlone) {
  auto& head = add_head("v5m6");
  auto& emulator = add_jig();
  ASSERT_NO_FATAL_FAILURE(
      start_agent({"--jig-port", head.device(), "--jig-port", emulator.device()}));
  const std::string serial = only_head();

  ASSERT_EQ(jig({{"connect", "1"}}), jig_event("connected")) << agent().log();
  EXPECT_TRUE(log_has(head.device() + " is held by a head link")) << agent().log();
  EXPECT_TRUE(log_has("VORN jig found on [\"" + emulator.device() + "\"]")) << agent().log();
  for (const auto& frame : head.received()) EXPECT_EQ(frame.find("40 40 40 40"), std::string::npos) << frame;
  // The head keeps its link and name.
  EXPECT_EQ(only_head(), serial);
}

}  // namespace
