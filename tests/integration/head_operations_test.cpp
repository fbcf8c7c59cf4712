// Head operations run on the head's own worker: other clients are answered while one
// runs, operations on one head keep their order, and every operation ends for its
// requester with one final message that tells the truth (a failure: a "complete"
// progress with a non-zero error when it reported progress, then its "agenterror" and
// the reason).
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "heads_fixture.h"
#include "intel_hex.h"

namespace {

using bk::test::HeadEmulator;
using bk::test::Heads;
using nlohmann::json;
using namespace std::chrono_literals;

// Firmware of `pages` 128-byte pages from 0x1000, for a head in its bootloader.
std::string firmware(std::size_t pages) {
  std::vector<std::uint8_t> bytes(pages * 128);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return bk::test::hex_image(0x1000, bytes);
}

// What a request's sender saw up to its final message: progress, then its end.
struct Ending {
  std::vector<json> progress;
  std::optional<json> final;  // an agenterror, or the last "complete" when none came
};

class HeadOperations : public Heads {
 protected:
  // Reads the sender's messages until the request named `command` ended in failure: its
  // agenterror, with the progress before it (none after a minute: the last "complete").
  Ending ending_of(bk::test::WsClient& client, const std::string& command) {
    Ending ending;
    const auto end = client.wait_for([&](const json& v) {
      const std::string response = v.value("response", "");
      if (response == "progress") {
        ending.progress.push_back(v);
        return false;
      }
      return response == "agenterror" && v.value("command", json()) == command;
    }, 60s);
    if (end) {
      ending.final = *end;
      return ending;
    }
    if (!ending.progress.empty() && ending.progress.back().value("complete", false)) {
      ending.final = ending.progress.back();
    }
    return ending;
  }

  static void expect_failure(const Ending& ending, const std::string& reason) {
    ASSERT_TRUE(ending.final.has_value()) << "no final message";
    const json& error = *ending.final;
    EXPECT_EQ(error.value("response", ""), "agenterror") << error;
    EXPECT_EQ(error.value("msg", ""), "unknown error") << error;
    EXPECT_NE(error.value("reason", "").find(reason), std::string::npos) << error;
    if (!ending.progress.empty()) {
      const json& last = ending.progress.back();
      EXPECT_TRUE(last.value("complete", false)) << last;
      EXPECT_NE(last.value("error", 0), 0) << "a failure ended with error 0: " << last;
      std::size_t completes = 0;
      for (const auto& p : ending.progress) completes += p.value("complete", false) ? 1 : 0;
      EXPECT_EQ(completes, 1u);
    }
  }

  // Waits until the head has taken at least `count` page frames (code 8F with data).
  static bool pages_arrived(HeadEmulator& head, std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      std::size_t pages = 0;
      for (const auto& frame : head.received()) pages += frame.starts_with("84 8F") ? 1 : 0;
      if (pages >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// While one head waits for an answer that never comes, another client is answered; the
// waiting request then ends with why.
TEST_F(HeadOperations, ASilentHeadKeepsNoOtherClientWaiting) {
  auto& head = add_head("v4");
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  connect_head(client(), serial);
  ASSERT_TRUE(head.control("reply 96 none"));
  auto other = connect_client();
  ASSERT_TRUE(other);
  ASSERT_TRUE(client().send(json({{"cmd", "simstatus"}, {"sim", serial}}).dump()));
  ASSERT_TRUE(other->send(R"(["info"])"));
  EXPECT_TRUE(other->wait_for_response("info!!", 30s).has_value());
  // The wait's end is logged before its answer: "info" was answered while it ran.
  EXPECT_EQ(agent().log().find("No reply from simulator"), std::string::npos) << "info waited for the head";
  expect_failure(ending_of(client(), "simstatus"), serial + " did not answer in time");
}

// Each way a firmware burn can fail ends it with one final message and the reason.
TEST_F(HeadOperations, AFailedBurnEndsWithOneFinalMessageAndItsReason) {
  struct Case {
    const char* name;
    const char* model;
    std::vector<std::string> args;
    std::string fault;  // an emulator control line, before the burn
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"refused page", "bootloader", {"--arch", "0x67"}, "fail-page 8F 0x1000", "page 0x1000 was refused"},
      {"corrupt read-back", "bootloader", {"--arch", "0x67"}, "corrupt-page 8F 0x1000",
       "page 0x1000 did not verify"},
      {"link without reset lines", "v4", {}, "", "has no reset lines: put the head into its bootloader by hand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.reset();
    heads_.clear();
    auto& head = add_head(c.model, c.args);
    if (!c.fault.empty()) {
      ASSERT_TRUE(head.control(c.fault));
    }
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const std::string serial = only_head();
    ASSERT_TRUE(client().send(json({{"cmd", "simfirmware"}, {"sim", serial}, {"hex", firmware(3)}}).dump()));
    expect_failure(ending_of(client(), "simfirmware"), c.reason);
  }
}

// A head that goes away, or an agent that stops, in the middle of a burn: the burn
// ends at its next step and its requester hears so.
TEST_F(HeadOperations, ABurnCutShortEndsWithItsReason) {
  struct Case {
    const char* name;
    bool stop_agent;  // else the head vanishes
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"head unplugged", false, "page 0x"},
      {"agent stopped", true, "the agent is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.reset();
    heads_.clear();
    auto& head = add_head("bootloader", {"--arch", "0x67"});
    ASSERT_NO_FATAL_FAILURE(start_agent());
    const std::string serial = only_head();
    ASSERT_TRUE(client().send(json({{"cmd", "simfirmware"}, {"sim", serial}, {"hex", firmware(400)}}).dump()));
    ASSERT_TRUE(pages_arrived(head, 5));
    if (c.stop_agent) {
      agent().process().signal(SIGTERM);
    } else {
      ASSERT_TRUE(head.control("vanish"));
    }
    expect_failure(ending_of(client(), "simfirmware"), c.reason);
    if (c.stop_agent) {
      EXPECT_EQ(agent().process().wait_for(10s), std::optional<int>(0));
    }
  }
}

// A burn runs alone: a second write is refused while it runs, a command queued behind it
// on the same head runs after it, and another client is answered meanwhile.
TEST_F(HeadOperations, ABurnKeepsItsHeadInOrderAndOthersAnswered) {
  auto& head = add_head("bootloader", {"--arch", "0x67"});
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string serial = only_head();
  auto other = connect_client();
  ASSERT_TRUE(other);
  ASSERT_TRUE(client().send(json({{"cmd", "simfirmware"}, {"sim", serial}, {"hex", firmware(200)}}).dump()));
  ASSERT_TRUE(client().send(json({{"cmd", "simstop"}, {"sim", serial}}).dump()));
  ASSERT_TRUE(pages_arrived(head, 3));
  ASSERT_TRUE(other->send(json({{"cmd", "simcalibrate"}, {"sim", serial}, {"clone", "auto"}}).dump()));
  const auto refused = other->wait_for_response("agenterror", 30s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["reason"], serial + " is being programmed");
  ASSERT_TRUE(other->send(R"(["info"])"));
  EXPECT_TRUE(other->wait_for_response("info!!", 30s).has_value());
  const auto frames_then = head.received();
  EXPECT_EQ(std::find(frames_then.begin(), frames_then.end(), "03 99 00"), frames_then.end())
      << "info waited for the burn to end";
  const auto done = client().wait_for([](const json& v) {
    return v.value("response", "") == "progress" && v.value("complete", false);
  }, 60s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["error"], 0);
  // The stop frame came after the burn's last frame (leaving the bootloader).
  ASSERT_TRUE(head.wait_for_received("03 85 0F", 10s));
  const auto frames = head.received();
  const auto leave = std::find(frames.begin(), frames.end(), "03 99 00");
  const auto stop = std::find(frames.begin(), frames.end(), "03 85 0F");
  ASSERT_NE(leave, frames.end());
  EXPECT_LT(leave - frames.begin(), stop - frames.begin());
}

}  // namespace
