// The console page driving a bkheadsim head from its card alone, in a real Chromium: the
// buttons each state enables, what each command shows once sent, and the head's own
// reports (power, buttons, acoustic, battery) on its card.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_session.h"
#include "head_dump.h"
#include "head_emulator.h"
#include "headless_chromium.h"
#include "intel_hex.h"
#include "isolated_network.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bk::test::AgentSession;
using bk::test::HeadEmulator;
using bk::test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

// What the walks share: reading the head's card and pressing its buttons, and running a
// walk's steps one per round, each waiting until its condition holds, then writing what
// they saw into <pre id="trace">. Headless virtual time does not wait for a WebSocket: a
// fetch kept pending per round holds the page open until the walk is done (or gives up).
constexpr const char* kDriverPrelude = R"(
const trace = [];
  const card = () => document.querySelector('.head-card[data-serial]');
  const stateText = () => card().querySelector('.head-state').textContent;
  const buttons = () => [...card().querySelectorAll('.head-actions button')];
  const enabled = () => buttons().filter((b) => !b.disabled).map((b) => b.textContent);
  const click = (label) => buttons().find((b) => b.textContent === label).click();
  const action = () => card().querySelector('.head-action').textContent;
  const row = (key) => {
    const dt = [...card().querySelectorAll('dt')].find((d) => d.textContent === key);
    return dt ? dt.nextElementSibling.textContent : null;
  };
  const snapshot = (step) => trace.push({ step, state: stateText(), enabled: enabled() });
  const settled = () => !action().includes('waiting') && !action().includes('choose');
  // Whether the last round's fetch reached the agent's HTTP server.
  let served = false;
  const walk = (steps, limit = 4000) => {
    let rounds = 0;
    const finish = () => {
      const out = document.createElement('pre');
      out.id = 'trace';
      out.textContent = JSON.stringify(trace);
      document.body.appendChild(out);
    };
    const hold = () => {
      try {
        while (steps.length && steps[0]()) steps.shift();
      } catch (e) {
        trace.push({ step: 'error', error: String(e) });
        steps.length = 0;
      }
      if (!steps.length || ++rounds >= limit) return finish();
      fetch('/hold.js?' + rounds, { cache: 'no-store' })
        .then(() => { served = true; hold(); }, () => { served = false; hold(); });
    };
    window.addEventListener('load', hold);
  };
)";

// Walks the card through found, connect, stop, a demo target, the head's reports, the
// battery and disconnect.
constexpr const char* kCardWalk = R"(walk([
    () => card() && card().querySelector('.head-state') && stateText() === 'found' &&
      (snapshot('found'), click('Connect'), true),
    () => stateText() === 'ready' && (snapshot('ready'), click('Stop'), true),
    () => settled() && (trace.push({ step: 'stop', action: action() }), click('Demo target'), true),
    () => settled() && (trace.push({ step: 'demo', action: action() }), true),
    // The test makes the head report once it sees the head ready.
    () => !['power', 'buttons', 'acoustic', 'battery'].some((k) => row(k).startsWith('not reported')) &&
      (trace.push({ step: 'reports', power: row('power'), buttons: row('buttons'),
                    acoustic: row('acoustic'), battery: row('battery') }), click('Battery'), true),
    () => settled() && (trace.push({ step: 'battery', action: action() }), click('Disconnect'), true),
    () => stateText() === 'disconnected' && (snapshot('disconnected'), true),
]);
)";

// Connects the head, sends it a target and waits for its power report; then, while the
// test restarts the agent, reconnects as soon as the new agent serves (virtual time stands
// still while a fetch is pending, so the page's own retry timer would never fire) and
// looks at the card of the head the new agent found under the same name.
constexpr const char* kRestartWalk = R"(
const note = () => card().querySelector('.head-target-note').textContent;
const status = () => document.getElementById('status-text').textContent;
const seen = () => ({ state: stateText(), note: note(), action: card().querySelector('.head-action').hidden ? null : action(),
                      power: row('power') });
walk([
  () => card() && card().querySelector('.head-state') && stateText() === 'found' && (click('Connect'), true),
  () => stateText() === 'ready' && (click('Demo target'), true),
  () => note().startsWith('last trajectory') && !row('power').startsWith('not reported') &&
    (trace.push({ step: 'before', ...seen() }), true),
  () => status() === 'Not connected',
  () => {
    const retry = document.getElementById('retry-now');
    if (served && !retry.hidden) retry.click();
    return status() === 'Connected' && card() && card().querySelector('.head-state') && stateText() === 'found';
  },
  () => (trace.push({ step: 'after', ...seen() }), true),
], 1000000);
)";

// Connects both heads of the page, then waits for a report that names no head.
constexpr const char* kTwoHeadsWalk = R"(
const cards = () => [...document.querySelectorAll('.head-card[data-serial]')];
const stateOf = (c) => c.querySelector('.head-state').textContent;
const press = (c, label) => [...c.querySelectorAll('.head-actions button')].find((b) => b.textContent === label).click();
const powerOf = (c) => {
  const dt = [...c.querySelectorAll('dt')].find((d) => d.textContent === 'power');
  return dt.nextElementSibling.textContent;
};
const note = () => document.querySelector('.unattributed');
walk([
  () => cards().length === 2 && cards().every((c) => stateOf(c) === 'found') && (press(cards()[0], 'Connect'), true),
  () => stateOf(cards()[0]) === 'ready' && (press(cards()[1], 'Connect'), true),
  () => cards().every((c) => stateOf(c) === 'ready'),
  () => note() !== null && (trace.push({ step: 'report', note: note().textContent, power: cards().map(powerOf) }), true),
]);
)";

// Chooses the file firmware.hex (as a user would in the chooser) for a head found in its
// bootloader, then waits for the progress panel to end.
constexpr const char* kFirmwareWalk = R"(
let hex = null;
fetch('/firmware.hex', { cache: 'no-store' }).then((r) => r.text()).then((text) => { hex = text; });
const progress = () => document.getElementById('progress');
const progressTitle = () => document.getElementById('progress-title').textContent;
walk([
  () => hex !== null && card() && card().querySelector('.head-state') && stateText() === 'found' &&
    (snapshot('found'), click('Firmware\u2026'), true),
  () => {
    const input = document.querySelector('input.firmware-file');
    if (!input) return false;
    const chosen = new DataTransfer();
    chosen.items.add(new File([hex], 'firmware.hex', { type: 'text/plain' }));
    input.files = chosen.files;
    input.dispatchEvent(new Event('change'));
    return true;
  },
  () => !progress().hidden && /Complete|Failed/.test(progressTitle()) &&
    (trace.push({ step: 'end', title: progressTitle(), action: action(),
                  bar: document.getElementById('progress-bar').style.width }), true),
]);
)";

constexpr const char* kPage = "card-under-test.html";

// The console's files, with the page that runs walk first.
void copy_console(const fs::path& to, const std::string& walk) {
  bk::test::copy_console_with_script(BK_UI_DIR, to, kPage, "driver.js",
                                     std::string("(() => {") + kDriverPrelude + walk + "})();\n");
  bk::test::write_file(to / "hold.js", "");
}

// The trace the driver wrote; null when it wrote none.
json trace_of(const std::string& dom) {
  const std::string open = "<pre id=\"trace\">";
  const auto start = dom.find(open);
  if (start == std::string::npos) return nullptr;
  const auto end = dom.find("</pre>", start);
  std::string text = dom.substr(start + open.size(), end - start - open.size());
  // The DOM dump escapes what HTML needs escaped.
  for (const auto& [entity, plain] : std::vector<std::pair<std::string, std::string>>{
           {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, entity.size(), plain);
    }
  }
  return json::parse(text, nullptr, false);
}

const json* step_of(const json& trace, const std::string& name) {
  for (const auto& step : trace) {
    if (step.value("step", "") == name) return &step;
  }
  return nullptr;
}

struct CardCase {
  const char* name;
  const char* model;
  // Where a card's firmware button applies: HEX firmware is not for a v5 head.
  bool takes_hex;
  // A v4 head's launch is answered by "launching"; a v5 head's by nothing.
  const char* demo_shows;
};

void PrintTo(const CardCase& c, std::ostream* out) { *out << c.name; }

class BrowserHeadCard : public ::testing::TestWithParam<CardCase> {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    const auto found = bk::test::find_chromium();
    ASSERT_TRUE(found.has_value()) << "chromium is not installed; scripts/setup installs it";
    chromium_ = *found;
    ASSERT_NO_FATAL_FAILURE(copy_console(web_root_.path(), kCardWalk));
    head_ = std::make_unique<HeadEmulator>(GetParam().model);
    ASSERT_TRUE(head_->started()) << head_->process().err();
    session_ = std::make_unique<AgentSession>(
        "0x400", std::vector<std::string>{"--only-extra-ports", "--port", head_->device(), "--ui",
                                          web_root_.path().string()});
    ASSERT_TRUE(session_->started());
  }

  std::string chromium_;
  TempDir web_root_;
  std::unique_ptr<HeadEmulator> head_;
  std::unique_ptr<AgentSession> session_;
};

std::vector<std::string> labels(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

TEST_P(BrowserHeadCard, ButtonsFollowTheStateAndCommandsShowHowTheyFared) {
  const CardCase& expected = GetParam();
  auto& watcher = session_->client();
  ASSERT_TRUE(watcher.send(R"({"cmd":"simulators"})"));
  const auto listed = watcher.wait_for_response("simulators", 60s);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)["simulators"].size(), 1u) << *listed;

  auto page = std::async(std::launch::async, [&] {
    return bk::test::dump_dom(chromium_, std::string("http://127.0.0.1:11711/") + kPage);
  });
  // Once the page brought the head up, the head reports what its card should show.
  const auto ready = watcher.wait_for([](const json& m) {
    return m.value("response", "") == "simulators" && m["simulators"].size() == 1 &&
           m["simulators"][0].value("state", 0) == 4;
  }, 60s);
  EXPECT_TRUE(ready.has_value()) << "the page never brought the head up";
  for (const char* report : {"power off", "buttons 3", "acoustic", "status"}) {
    EXPECT_TRUE(head_->control(report)) << report;
  }
  const json trace = trace_of(page.get());
  ASSERT_TRUE(trace.is_array()) << "the driver wrote no trace";
  ASSERT_EQ(step_of(trace, "error"), nullptr) << trace;

  const auto with_firmware = [&](std::vector<std::string> names) {
    if (expected.takes_hex) names.push_back("Firmware\u2026");
    return names;
  };
  const struct {
    const char* step;
    const char* state;
    std::vector<std::string> enabled;
  } snapshots[] = {
      {"found", "found", with_firmware(labels({"Connect"}))},
      {"ready", "ready", with_firmware(labels({"Disconnect", "Demo target", "Stop", "Battery"}))},
      {"disconnected", "disconnected", labels({"Connect"})},
  };
  for (const auto& snapshot : snapshots) {
    SCOPED_TRACE(snapshot.step);
    const json* seen = step_of(trace, snapshot.step);
    ASSERT_NE(seen, nullptr) << trace;
    EXPECT_EQ((*seen)["state"], snapshot.state);
    EXPECT_EQ((*seen)["enabled"].get<std::vector<std::string>>(), snapshot.enabled);
  }

  const auto action_of = [&](const char* step) {
    const json* seen = step_of(trace, step);
    return seen ? seen->value("action", "") : "missing: " + trace.dump();
  };
  EXPECT_EQ(action_of("stop"), "Stop: sent");
  EXPECT_EQ(action_of("demo"), std::string("Demo target: ") + expected.demo_shows);
  EXPECT_EQ(action_of("battery"), "Battery: reply: simstatus");

  const json* reports = step_of(trace, "reports");
  ASSERT_NE(reports, nullptr) << trace;
  // One connected head: the reports that name no head are its own.
  for (const auto& [key, shown] : std::vector<std::pair<std::string, std::string>>{
           {"power", "off (at "}, {"buttons", "state 3 (at "}, {"acoustic", "sound heard (at "}}) {
    EXPECT_EQ(reports->value(key, "").rfind(shown, 0), 0u) << key << ": " << *reports;
  }
  EXPECT_EQ(reports->value("battery", "").find("not reported"), std::string::npos) << *reports;
}

INSTANTIATE_TEST_SUITE_P(
    Models, BrowserHeadCard,
    ::testing::Values(CardCase{"V4", "v4", true, "reply: launching"},
                      CardCase{"V5", "v5m6", false, "sent"}),
    [](const auto& info) { return std::string(info.param.name); });

// A firmware file chosen on the card of a head found in its bootloader reaches the head
// whole (sent as a data URL), and the progress panel names the head and ends complete.
TEST(BrowserFirmware, ChosenFileIsWrittenToTheHeadWithItsProgress) {
  BK_REQUIRE_ISOLATED_NETWORK();
  const auto chromium = bk::test::find_chromium();
  ASSERT_TRUE(chromium.has_value()) << "chromium is not installed; scripts/setup installs it";
  TempDir web_root;
  ASSERT_NO_FATAL_FAILURE(copy_console(web_root.path(), kFirmwareWalk));
  std::vector<std::uint8_t> page(128);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i * 7 + 3);
  bk::test::write_file(web_root.path() / "firmware.hex", bk::test::hex_image(0x1000, page));
  HeadEmulator head("bootloader", {"--arch", "0x67"});
  ASSERT_TRUE(head.started()) << head.process().err();
  AgentSession session("0x400", {"--only-extra-ports", "--port", head.device(), "--ui", web_root.path().string()});
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.client().send(R"({"cmd":"simulators"})"));
  const auto listed = session.client().wait_for_response("simulators", 60s);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)["simulators"].size(), 1u) << *listed;
  const std::string serial = (*listed)["simulators"][0]["serial"];

  const json trace = trace_of(bk::test::dump_dom(*chromium, std::string("http://127.0.0.1:11711/") + kPage));
  ASSERT_TRUE(trace.is_array()) << "the driver wrote no trace";
  ASSERT_EQ(step_of(trace, "error"), nullptr) << trace;
  const json* end = step_of(trace, "end");
  ASSERT_NE(end, nullptr) << trace;
  EXPECT_EQ((*end)["title"], serial + ": Complete") << trace;
  EXPECT_EQ((*end)["bar"], "100%");
  EXPECT_EQ((*end)["action"], "Firmware\u2026: reply: progress");
  EXPECT_EQ(bk::test::dump(head, "firmware", 0x1000, 128), page);
}

// After the agent restarts, the card of the head the new agent lists under the same name
// shows nothing the page kept for the old one: no trajectory, no last command, no reports.
TEST(BrowserRestart, CardsKeepNothingOfTheAgentBefore) {
  BK_REQUIRE_ISOLATED_NETWORK();
  const auto chromium = bk::test::find_chromium();
  ASSERT_TRUE(chromium.has_value()) << "chromium is not installed; scripts/setup installs it";
  TempDir web_root;
  ASSERT_NO_FATAL_FAILURE(copy_console(web_root.path(), kRestartWalk));
  HeadEmulator head("v4");
  ASSERT_TRUE(head.started()) << head.process().err();
  const std::vector<std::string> args{"--only-extra-ports", "--port", head.device(), "--ui",
                                      web_root.path().string()};
  const auto search = [](AgentSession& session) {
    EXPECT_TRUE(session.client().send(R"({"cmd":"simulators"})"));
    const auto listed = session.client().wait_for_response("simulators", 60s);
    return listed ? (*listed)["simulators"] : json::array();
  };
  auto session = std::make_unique<AgentSession>("0x400", args);
  ASSERT_TRUE(session->started());
  const json before = search(*session);
  ASSERT_EQ(before.size(), 1u) << before;

  auto page = std::async(std::launch::async, [&] {
    return bk::test::dump_dom(*chromium, std::string("http://127.0.0.1:11711/") + kPage);
  });
  const auto ready = session->client().wait_for([](const json& m) {
    return m.value("response", "") == "simulators" && m["simulators"].size() == 1 &&
           m["simulators"][0].value("state", 0) == 4;
  }, 60s);
  EXPECT_TRUE(ready.has_value()) << "the page never brought the head up";
  EXPECT_TRUE(head.control("power off"));
  EXPECT_TRUE(session->client().wait_for_response("launched", 60s).has_value()) << "no target from the page";
  session.reset();
  session = std::make_unique<AgentSession>("0x400", args);
  ASSERT_TRUE(session->started());
  const json after = search(*session);
  ASSERT_EQ(after.size(), 1u) << after;
  ASSERT_EQ(after[0]["serial"], before[0]["serial"]) << "the test wants the same name in both agents";

  const json trace = trace_of(page.get());
  ASSERT_TRUE(trace.is_array()) << "the driver wrote no trace";
  ASSERT_EQ(step_of(trace, "error"), nullptr) << trace;
  const json* old_card = step_of(trace, "before");
  const json* new_card = step_of(trace, "after");
  ASSERT_NE(old_card, nullptr) << trace;
  ASSERT_NE(new_card, nullptr) << trace;
  // What the walk saw first shows that it would notice each of them.
  EXPECT_EQ((*old_card)["note"].get<std::string>().rfind("last trajectory", 0), 0u) << *old_card;
  EXPECT_FALSE((*old_card)["action"].is_null()) << *old_card;
  EXPECT_EQ((*old_card)["power"].get<std::string>().rfind("off", 0), 0u) << *old_card;
  EXPECT_EQ((*new_card)["note"], "Send a target to see it here; shots appear as the head reports them.");
  EXPECT_TRUE((*new_card)["action"].is_null()) << *new_card;
  EXPECT_EQ((*new_card)["power"], "not reported yet");
}

// With two heads connected, a power report (which names no head) is given to neither
// card: the panel says so instead.
TEST(BrowserTwoHeads, ReportThatNamesNoHeadIsGivenToNeither) {
  BK_REQUIRE_ISOLATED_NETWORK();
  const auto chromium = bk::test::find_chromium();
  ASSERT_TRUE(chromium.has_value()) << "chromium is not installed; scripts/setup installs it";
  TempDir web_root;
  ASSERT_NO_FATAL_FAILURE(copy_console(web_root.path(), kTwoHeadsWalk));
  // Heads that report no device id would count as one head on two links.
  HeadEmulator first("v5m6id", {"--device-id", "1"});
  HeadEmulator second("v5m6id", {"--device-id", "2"});
  ASSERT_TRUE(first.started() && second.started());
  AgentSession session("0x400", {"--only-extra-ports", "--port", first.device(), "--port", second.device(),
                                 "--ui", web_root.path().string()});
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.client().send(R"({"cmd":"simulators"})"));
  const auto listed = session.client().wait_for_response("simulators", 60s);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)["simulators"].size(), 2u) << *listed;

  auto page = std::async(std::launch::async, [&] {
    return bk::test::dump_dom(*chromium, std::string("http://127.0.0.1:11711/") + kPage);
  });
  const auto both_ready = session.client().wait_for([](const json& m) {
    if (m.value("response", "") != "simulators" || m["simulators"].size() != 2) return false;
    for (const auto& head : m["simulators"]) {
      if (head.value("state", 0) != 4) return false;
    }
    return true;
  }, 60s);
  EXPECT_TRUE(both_ready.has_value()) << "the page never brought both heads up";
  EXPECT_TRUE(first.control("power off"));
  const json trace = trace_of(page.get());
  ASSERT_TRUE(trace.is_array()) << "the driver wrote no trace";
  ASSERT_EQ(step_of(trace, "error"), nullptr) << trace;
  const json* report = step_of(trace, "report");
  ASSERT_NE(report, nullptr) << trace;
  EXPECT_NE((*report)["note"].get<std::string>().find("the agent does not say which head; 2 heads are connected"),
            std::string::npos) << *report;
  EXPECT_EQ((*report)["power"], json::array({"not reported yet", "not reported yet"}));
}

}  // namespace
