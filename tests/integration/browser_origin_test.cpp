// Cross-site protection as a browser meets it: a real Chromium loads a probe page from a
// foreign site and from the agent's own HTTP server; the page opens the agent's WebSocket
// and posts an upload, and reports in its title how it fared.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "headless_chromium.h"
#include "http_test_server.h"
#include "isolated_network.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bk::test::AgentProcess;
using bk::test::HttpTestServer;
using bk::test::TempDir;

// Settles once: "connected" after the agent's hello, "refused" when the socket fails;
// then posts to the agent's upload and shows both outcomes in the title.
constexpr const char* kProbePage = R"(<!doctype html>
<html><head><title>pending</title></head><body><script>
let settled = false;
const settle = (socket) => {
  if (settled) return;
  settled = true;
  fetch("http://127.0.0.1:11711/compiled", {method: "POST", mode: "no-cors", body: "<p>posted</p>"})
      .then(() => "posted", () => "post failed")
      .then((post) => { document.title = socket + " " + post; });
};
const socket = new WebSocket("ws://127.0.0.1:11772/", "brask-websocket");
socket.onmessage = (event) => {
  if (JSON.parse(event.data).response === "hello") settle("connected");
};
socket.onerror = () => settle("refused");
socket.onclose = () => settle("refused");
// Headless virtual time stands still only while a fetch is pending, not while a WebSocket
// connects: keep one pending until the socket has settled.
const hold = () => { if (!settled) fetch("/probe.html?hold", {cache: "no-store"}).then(hold, hold); };
hold();
</script></body></html>
)";

class BrowserOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    const auto found = bk::test::find_chromium();
    ASSERT_TRUE(found.has_value())
        << "chromium is not installed; scripts/setup installs it (apt-get install chromium)";
    chromium_ = *found;
    bk::test::write_file(web_root_ / "probe.html", kProbePage);
    agent_ = std::make_unique<AgentProcess>("0x400",
                                            std::vector<std::string>{"--ui", web_root_.path().string()});
    ASSERT_TRUE(agent_->ready()) << agent_->process().err();
  }

  // The probe page's title once Chromium has run it.
  std::string title_of(const std::string& url) {
    const std::string dom = bk::test::dump_dom(chromium_, url);
    const auto start = dom.find("<title>");
    const auto end = dom.find("</title>");
    if (start == std::string::npos || end == std::string::npos || end < start) {
      ADD_FAILURE() << "no title in\n" << dom;
      return "";
    }
    return dom.substr(start + 7, end - start - 7);
  }

  std::string chromium_;
  TempDir web_root_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(BrowserOrigin, ForeignPageIsRefusedOwnPageConnects) {
  HttpTestServer foreign({{"/probe.html", {200, "text/html", kProbePage}}});
  EXPECT_EQ(title_of(foreign.url("/probe.html")), "refused posted");
  EXPECT_FALSE(fs::exists(web_root_ / "compiled.html")) << "the foreign page's upload was stored";
  const std::string log = agent_->log();
  const std::string foreign_origin = "origin http://127.0.0.1:" + std::to_string(foreign.port());
  EXPECT_NE(log.find("WebSocket upgrade from 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find(foreign_origin + " is not one of the agent's pages"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /compiled refused: " + foreign_origin), std::string::npos) << log;

  EXPECT_EQ(title_of("http://127.0.0.1:11711/probe.html"), "connected posted");
  EXPECT_EQ(bk::test::read_file(web_root_ / "compiled.html"), "<p>posted</p>");
}

}  // namespace
