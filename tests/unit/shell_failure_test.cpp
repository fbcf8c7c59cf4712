// What the shell's own failure page says and offers, and that what it shows stays text.
#include <string>

#include <gtest/gtest.h>

#include "failure_page.h"
#include "shell_failure.h"

namespace {

using namespace bk::shell;

// Builds a failure from the agent's exit code, the process found on the port (if one was) and the
// data folder, then checks it along both paths out: failure_log_line for plain text and
// failure_page_html for the page. The table below covers titles, facts and offered actions by way
// of the log text. The later tests feed the same kind of failure to the page, where names and
// paths must arrive escaped and every action needs a button whose text decode_failure_action
// accepts. Timeouts are checked through the same log line.
struct StartCase {
  const char* name;
  int error;
  std::optional<PortHolder> holder;
  std::string title;
  std::vector<std::string> mentions;  // texts one of the facts must hold
  std::vector<FailureAction> actions;
};

class StartFailures : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartFailures, SayWhatHappenedAndOfferWhatCanBeDone) {
  const StartCase& c = GetParam();
  const ShellFailure failure = agent_start_failure(c.error, c.holder, "/home/u/.local/share/brask/bkv5");
  EXPECT_EQ(failure.title, c.title);
  // Facts are checked through the joined log text, so a mention may sit in any of them. Moving a
  // text from one fact to another does not fail this test; dropping it does.
  const std::string line = failure_log_line(failure);
  for (const auto& text : c.mentions) EXPECT_NE(line.find(text), std::string::npos) << text << " in " << line;
  EXPECT_NE(line.find("/home/u/.local/share/brask/bkv5"), std::string::npos) << "our data folder: " << line;
  // Vectors compare in order, so the sequence of the actions counts too: NoPortInvolved expects
  // Quit before Retry, the other rows expect Retry before Quit.
  EXPECT_EQ(failure.actions, c.actions);
}

// The three bk holders differ in how the data folder is given: as a separate argument, after an
// equals sign, or not at all, which must read as the default folder. kStranger shares none of
// these names, so its row must not offer UseRunningAgent.
const PortHolder kOtherAgent{812, "bkagent", {"/usr/bin/bkagent", "--data", "/srv/theirs"}};
const PortHolder kOtherShell{813, "bkshell", {"bkshell", "--data=/srv/shell"}};
const PortHolder kDefaultAgent{814, "bkagent", {"/usr/bin/bkagent"}};
const PortHolder kStranger{815, "python3", {"python3", "-m", "http.server", "11772"}};

// Error 1 goes with port 11711 and error 2 with port 11772, whoever holds them. Error 3 names no
// port, so its text falls back to the number.
INSTANTIATE_TEST_SUITE_P(
    Table, StartFailures,
    ::testing::Values(
        StartCase{"AnotherAgentOnHttp", 1, kOtherAgent, "Another agent is already running",
                  {"Port 11711", "process 812", "/usr/bin/bkagent --data /srv/theirs", "data folder /srv/theirs"},
                  {FailureAction::UseRunningAgent, FailureAction::Retry, FailureAction::Quit}},
        StartCase{"AnotherShellOnWebSocket", 2, kOtherShell, "Another agent is already running",
                  {"Port 11772", "process 813", "data folder /srv/shell"},
                  {FailureAction::UseRunningAgent, FailureAction::Retry, FailureAction::Quit}},
        StartCase{"AnotherAgentWithItsDefaultFolder", 1, kDefaultAgent, "Another agent is already running",
                  {"its default data folder"},
                  {FailureAction::UseRunningAgent, FailureAction::Retry, FailureAction::Quit}},
        StartCase{"OtherProgramOnWebSocket", 2, kStranger, "The agent could not start",
                  {"Port 11772", "python3", "process 815", "http.server"},
                  {FailureAction::Retry, FailureAction::Quit}},
        StartCase{"HolderNotFound", 1, std::nullopt, "The agent could not start",
                  {"Port 11711", "could not be found"}, {FailureAction::Retry, FailureAction::Quit}},
        StartCase{"NoPortInvolved", 3, std::nullopt, "The agent could not start", {"error 3"},
                  {FailureAction::Quit, FailureAction::Retry}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FailurePage, ProgramNamesAndPathsAreShownAsText) {
  const PortHolder hostile{9, "<script>", {"<img src=x onerror=alert(1)>", "--data", "/a&b\"c'"}};
  const std::string html = failure_page_html(agent_start_failure(2, hostile, "/d<ata>"));
  EXPECT_EQ(html.find("<img"), std::string::npos);
  // An unescaped name with a quote after it would leave this sequence. The bare tag cannot be
  // searched for here, because the page has a script of its own; the count below covers that.
  EXPECT_EQ(html.find("<script>\""), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // The ampersand has to be replaced before the other characters: done last, it would turn &quot;
  // into &amp;quot; and this search would fail.
  EXPECT_NE(html.find("/a&amp;b&quot;c&#39;"), std::string::npos);
  EXPECT_NE(html.find("/d&lt;ata&gt;"), std::string::npos);
  // The only script is the page's own.
  std::size_t scripts = 0;
  for (auto at = html.find("<script>"); at != std::string::npos; at = html.find("<script>", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);
}

TEST(FailurePage, EachActionIsAButtonTheShellUnderstands) {
  const ShellFailure failure = agent_start_failure(1, kOtherAgent, "/d");
  const std::string html = failure_page_html(failure);
  // Each text must appear as a button's data-action and also decode. Renaming an action on one
  // side alone would leave a button that does nothing.
  for (const char* action : {"use-agent", "retry", "quit"}) {
    EXPECT_NE(html.find(std::string("data-action=\"") + action + "\""), std::string::npos) << action;
    EXPECT_TRUE(decode_failure_action(action)) << action;
  }
  EXPECT_FALSE(decode_failure_action("shown:whatever"));
  EXPECT_FALSE(decode_failure_action(""));
}

TEST(Timeouts, NameWhatDidNotComeAndForHowLong) {
  const std::string page = failure_log_line(page_load_timeout("http://127.0.0.1:47312/full.html", std::chrono::seconds(60), "/d"));
  EXPECT_NE(page.find("http://127.0.0.1:47312/full.html did not load within 60 seconds"), std::string::npos) << page;
  EXPECT_EQ(page_load_timeout("u", std::chrono::seconds(60), "/d").actions,
            (std::vector<FailureAction>{FailureAction::Retry, FailureAction::Quit}));
  const std::string agent = failure_log_line(agent_start_timeout(std::chrono::seconds(60), "/d"));
  EXPECT_NE(agent.find("not ready after 60 seconds"), std::string::npos) << agent;
}

}  // namespace
