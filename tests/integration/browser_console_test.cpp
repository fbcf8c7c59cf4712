// The agent's own console page in a real Chromium: what its head card says about a
// bkheadsim head that the agent found, or found and connected.
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_session.h"
#include "head_emulator.h"
#include "headless_chromium.h"
#include "isolated_network.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bk::test::AgentSession;
using bk::test::HeadEmulator;
using bk::test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

// Headless virtual time does not wait for a WebSocket: keep a fetch pending until the
// console shows a head card in the state named after "#" in the address (or give up).
constexpr const char* kHoldScript = R"((() => {
  const wanted = decodeURIComponent(location.hash.slice(1));
  const shown = () => [...document.querySelectorAll(".head-card .head-state")]
      .some((pill) => pill.textContent === wanted);
  let rounds = 0;
  const hold = () => {
    if (!shown() && ++rounds < 3000) fetch("/hold.js?" + rounds, {cache: "no-store"}).then(hold, hold);
  };
  hold();
})();
)";

constexpr const char* kPage = "console-under-test.html";

// The console's files with main.html loading the hold script first.
void copy_console(const fs::path& to) {
  bk::test::copy_console_with_script(BK_UI_DIR, to, kPage, "hold.js", kHoldScript);
}

// The markup of the card of the head with this serial; empty when there is none.
std::string card_of(const std::string& dom, const std::string& serial) {
  const auto start = dom.find("data-serial=\"" + serial + "\"");
  if (start == std::string::npos) return "";
  const auto end = dom.find("</article>", start);
  return dom.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A definition-list row of the card as the page writes it.
std::string row(const std::string& key, const std::string& value) {
  return "<dt>" + key + "</dt><dd title=\"" + value + "\">" + value + "</dd>";
}

struct HeadCardCase {
  const char* name;
  bool connect;
  // What the card shows.
  const char* state;
  const char* model_line;
  const char* model;
  const char* firmware;
};

void PrintTo(const HeadCardCase& c, std::ostream* out) { *out << c.name; }

class BrowserConsole : public ::testing::TestWithParam<HeadCardCase> {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    const auto found = bk::test::find_chromium();
    ASSERT_TRUE(found.has_value())
        << "chromium is not installed; scripts/setup installs it (apt-get install chromium)";
    chromium_ = *found;
    copy_console(web_root_.path());
    head_ = std::make_unique<HeadEmulator>(
        "v4", std::vector<std::string>{"--firmware", "71", "--bootloader-version", "5", "--head-type", "1"});
    ASSERT_TRUE(head_->started()) << head_->process().err();
    // No TCP command server; the head on its pseudo-terminal is the only one searched.
    session_ = std::make_unique<AgentSession>(
        "0x400", std::vector<std::string>{"--only-extra-ports", "--port", head_->device(), "--ui",
                                          web_root_.path().string()});
    ASSERT_TRUE(session_->started());
  }

  std::string console_dom(const std::string& state) {
    return bk::test::dump_dom(chromium_, std::string("http://127.0.0.1:11711/") + kPage + "#" + state);
  }

  std::string chromium_;
  TempDir web_root_;
  std::unique_ptr<HeadEmulator> head_;
  std::unique_ptr<AgentSession> session_;
};

TEST_P(BrowserConsole, HeadCardNamesStateModelFirmwareAndLink) {
  const HeadCardCase& expected = GetParam();
  auto& client = session_->client();
  ASSERT_TRUE(client.send(R"({"cmd":"simulators"})"));
  const auto found = client.wait_for_response("simulators", 60s);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ((*found)["simulators"].size(), 1u) << *found;
  const std::string serial = (*found)["simulators"][0]["serial"].get<std::string>();
  if (expected.connect) {
    // The test's client stays open, so the head stays connected while the page looks.
    ASSERT_TRUE(client.send(json{{"cmd", "simconnect"}, {"sim", serial}}.dump()));
    const auto ready = client.wait_for([&](const json& m) {
      return m.value("response", "") == "simulators" && m["simulators"].size() == 1 &&
             m["simulators"][0].value("state", 0) == 4;
    }, 30s);
    ASSERT_TRUE(ready.has_value()) << "the head never became ready";
  }

  const std::string card = card_of(console_dom(expected.state), serial);
  ASSERT_FALSE(card.empty()) << "no card for " << serial;
  EXPECT_NE(card.find(std::string(">") + expected.state + "</span>"), std::string::npos) << card;
  EXPECT_NE(card.find(std::string("class=\"head-sub\">") + expected.model_line + "<"), std::string::npos) << card;
  EXPECT_NE(card.find(row("model", expected.model)), std::string::npos) << card;
  EXPECT_NE(card.find(row("firmware", expected.firmware)), std::string::npos) << card;
  EXPECT_NE(card.find(row("link", "serial (USB)")), std::string::npos) << card;
  for (const char* command : {"Connect", "Disconnect", "Demo target", "Stop"}) {
    EXPECT_NE(card.find(std::string(">") + command + "</button>"), std::string::npos) << command << "\n" << card;
  }
}

// Found only, the head has told nothing but its model; once connected its bring-up has
// read the firmware, the head count and the v4 mk2 identity a USB serial v4 head gives.
INSTANTIATE_TEST_SUITE_P(
    States, BrowserConsole,
    ::testing::Values(HeadCardCase{"Found", false, "found", "v4", "v4", "not read yet"},
                      HeadCardCase{"Connected", true, "ready", "v4 mk2 \u00b7 one head", "v4 mk2",
                                   "71, bootloader 5"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
