// "document" and "migrate" through a WebSocket client against the bkagent program: the
// report file in the data folder, names that would leave it, the opener, and the earlier
// version's folder as configured or named under ProgramData.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "agent_session.h"
#include "isolated_network.h"
#include "pdf_tools.h"
#include "private_temp_root.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using bk::test::AgentSession;
using bk::test::TempDir;
using bk::test::WsClient;
using nlohmann::json;

// The tests send JSON commands over a WebSocket and judge them by the reply and, for reports, by
// the files left in the data folder. start() must run first: it creates the session and the client
// that answer() and data() use. answer() sends the command followed by requests with known
// replies, so it can tell a silent command from a slow one, and on its return the report has been
// dealt with. A small xdg-open script, found first on PATH, records what the agent opens.
const json kTemplate = {{"blocks", {{{"x", 100}, {"y", 100}, {"value", "shooter"}}}}};
// The template's "shooter" is a key looked up here. The name goes beyond ASCII, and its Ł beyond
// Windows-1252 too, so finding it in the page text shows that such letters survive.
const json kData = {{"shooter", "Zoë Łukasiewicz"}};

// A minimal earlier-version folder: settings with Windows line ends and a shooter whose
// name is in Windows-1252.
void write_earlier_version(const fs::path& folder) {
  // The layout is a full Windows path; the migration is expected to report only its last part,
  // Trap.wdf.
  bk::test::write_file(folder / "brask.ini", "ShooterToWall=3.5\r\nLayout=C:\\Brask\\Trap.wdf\r\n");
  // \xEB is the single Windows-1252 byte for ë, which the reply must give as UTF-8. The escape
  // ends at the next backslash; a hex digit right after it would be read as part of it.
  bk::test::write_file(folder / "brask.usf", "User name: Zo\xEB\r\nUserID: 4\r\n");
}

// The reply to the info request that answer() sends last. Getting it as the result means that the
// command itself brought no reply.
const json kSilent = {{"response", "info!!"}};

class DocumentCommands : public ::testing::Test {
 protected:
  void start(const std::string& config, std::vector<std::string> env = {}) {
    BK_REQUIRE_ISOLATED_NETWORK();
    // The script appends each argument on a line of its own, so the file shows both how often it
    // ran and with what.
    bk::test::write_file(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened().string() + "'\n");
    // Without the execute permission the PATH search would pass the script over.
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    const char* inherited = std::getenv("PATH");
    // The script's folder comes first, ahead of any installed xdg-open. The rest of PATH is kept
    // for whatever else the agent runs.
    env.push_back("PATH=" + bin_.path().string() + ":" + (inherited ? inherited : "/usr/bin:/bin"));
    session_ = std::make_unique<AgentSession>("0x600", std::vector<std::string>{}, std::nullopt, config, env);
    ASSERT_TRUE(session_->started());
    client_ = WsClient::connect();
    ASSERT_TRUE(client_);
    // Taken here so that answer() does not meet the greeting as a command's reply; kept because
    // tests check its v4data.
    const auto hello = client_->wait_for_response("hello");
    ASSERT_TRUE(hello.has_value());
    hello_ = *hello;
  }
  // The answer to the command: its first reply, or {"response":"info!!"} when it sent none.
  // Reports are written on the agent's report worker, one after the other, so a report
  // that must fail there (its folder is a file) follows the command as a barrier.
  json answer(const json& command) {
    const bool report = command.value("cmd", "") == "document";
    EXPECT_TRUE(client_->send(command.dump()));
    if (report) {
      // A plain file where "barrier/x.pdf" needs a folder, which makes that report fail with "Not
      // a directory".
      bk::test::write_file(data("barrier"), "");
      EXPECT_TRUE(client_->send(json({{"cmd", "document"}, {"template", json::object()},
                                      {"data", json::object()}, {"name", "barrier/x.pdf"}})
                                    .dump()));
    }
    EXPECT_TRUE(client_->send(R"(["info"])"));
    // Recognised by its reason text alone, so a report under test must not fail for the same
    // reason: its reply would be taken for the barrier.
    const auto is_barrier = [](const json& v) {
      return v.value("response", "") == "agenterror" &&
             v.value("reason", "").find("Not a directory") != std::string::npos;
    };
    std::optional<json> reply;
    // A command that is no report has no barrier to wait for.
    bool barrier = !report, info = false;
    // The info reply comes from the loop and the barrier's from the worker, so either may arrive
    // first; both must be in before the result is final, and neither may be left over for the next
    // call.
    while (!barrier || !info) {
      // "clients" messages answer no command and are passed over.
      const auto next = client_->wait_for([](const json& v) {
        return v.value("response", "") != "clients";
      }, std::chrono::seconds(30));
      // A string equals none of the expected objects, so a missing answer fails the caller's
      // comparison instead of hanging the test.
      if (!next) return "(no answer)";
      if (report && !barrier && is_barrier(*next)) {
        barrier = true;
      } else if (next->value("response", "") == "info!!") {
        info = true;
        // For other commands the info reply arriving first proves silence. For a report it proves
        // nothing, as the worker may still be busy, so it is not taken as the result.
        if (!report && !reply) reply = *next;
      } else if (!reply) {
        reply = *next;
      }
    }
    return reply.value_or(kSilent);
  }
  // Resolved against the running agent's folder, so it can be used only after start(). The name is
  // not checked: data("..") is the parent folder.
  fs::path data(const std::string& name) const { return session_->agent().data() / name; }
  fs::path opened() const { return bin_ / "opened.txt"; }

  // First: the folders below (and the agent's) are made inside it.
  bk::test::PrivateTempRoot private_tmp_;
  TempDir bin_;
  // Members are destroyed in reverse order, so the client and then the session go before the
  // folders they use.
  std::unique_ptr<AgentSession> session_;
  std::unique_ptr<WsClient> client_;
  json hello_;
};

json agent_error(const std::string& msg, const json& command) {
  return {{"response", "agenterror"}, {"msg", msg}, {"command", command}};
}

// Replies are compared whole, so a member too many fails as well. Errors without a reason
// therefore need the shorter form above, not an empty reason.
json agent_error(const std::string& msg, const json& command, const std::string& reason) {
  json error = agent_error(msg, command);
  error["reason"] = reason;
  return error;
}

TEST_F(DocumentCommands, ReportsAreWrittenIntoTheDataFolderAndOpenedOnRequest) {
  // An ASSERT inside start() leaves only start(); this wrapper ends the test too, before it uses a
  // null client.
  ASSERT_NO_FATAL_FAILURE(start(""));
  fs::create_directories(data("cache"));
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", data("cache/ptsans_reg.ttf"));
  // Made beforehand because the agent does not create a report's missing folder;
  // BadRequestsAreAnsweredAndWriteNothing relies on that.
  fs::create_directories(data("reports"));
  struct Case {
    json extra;
    std::string file;
    bool opened;
  } cases[] = {
      {json::object(), "agentdoc.pdf", false},
      {{{"name", "reports/mine.pdf"}}, "reports/mine.pdf", false},
      {{{"name", "shown.pdf"}, {"post", {{"open", true}}}}, "shown.pdf", true},
      {{{"name", "kept.pdf"}, {"post", {{"open", false}}}}, "kept.pdf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The script appends, so an earlier case's line would otherwise count for this one.
    fs::remove(opened());
    json command = {{"cmd", "document"}, {"template", kTemplate}, {"data", kData}};
    // Adds the case's members to the command; the empty object leaves out the name, and the report
    // then goes to agentdoc.pdf.
    command.update(c.extra);
    // Silence is success. By now the barrier has been answered, so the file is finished and can be
    // examined.
    EXPECT_EQ(answer(command), kSilent);
    const fs::path pdf = data(c.file);
    EXPECT_EQ(bk::test::run_tool("qpdf", {"--check", pdf.string()}).status, 0);
    EXPECT_EQ(bk::test::pdf_info(pdf, "Title"), "Brask shooting report");
    EXPECT_NE(bk::test::pdf_page_text(pdf, 1).find("Zoë Łukasiewicz"), std::string::npos);
    EXPECT_EQ(fs::exists(opened()), c.opened);
    if (c.opened) {
      EXPECT_EQ(bk::test::read_file(opened()), pdf.string() + "\n");
    }
  }
}

TEST_F(DocumentCommands, BadRequestsAreAnsweredAndWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  const auto named = [](const std::string& name) {
    return json{{"cmd", "document"}, {"template", kTemplate}, {"data", kData}, {"name", name}};
  };
  // An empty reason stands for an error without that member. The name holding a null is built with
  // its length, 7, because a plain literal would end after "a".
  struct Case {
    json command;
    std::string msg;
    std::string reason = {};
  } cases[] = {
      {{{"cmd", "document"}, {"data", kData}}, "missing parameters"},
      {{{"cmd", "document"}, {"template", kTemplate}}, "missing parameters"},
      {{{"cmd", "document"}, {"template", "text"}, {"data", kData}}, "missing parameters"},
      {{{"cmd", "document"}, {"template", kTemplate}, {"data", json::array()}}, "missing parameters"},
      {named("../outside.pdf"), "invalid parameter", "the name is not a file inside the data folder"},
      {named("reports/../../outside.pdf"), "invalid parameter", "the name is not a file inside the data folder"},
      {named((data("..") / "outside.pdf").string()), "invalid parameter", "the name is not a file inside the data folder"},
      {named(std::string("a\0b.pdf", 7)), "invalid parameter", "the name is not a file inside the data folder"},
      {named(""), "invalid parameter", "the name is not a file inside the data folder"},
      {named("nosuch/report.pdf"), "unknown error",
       "the report was not written: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.dump());
    // "missing parameters" echoes the whole command, the other errors just its name.
    const json command_member = c.msg == "missing parameters" ? c.command : json("document");
    EXPECT_EQ(answer(c.command), c.reason.empty() ? agent_error(c.msg, command_member)
                                                  : agent_error(c.msg, command_member, c.reason));
  }
  // ../ is the data folder's parent, the test's own temporary folder.
  ASSERT_EQ(fs::path(data("..")).lexically_normal(), (private_tmp_.path() / "").lexically_normal());
  // All three outside.pdf names lead to this folder, so a file that got out would be listed here.
  EXPECT_EQ(private_tmp_.files(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data("nosuch")));
  EXPECT_NE(session_->agent().log().find("Report generator failed: "), std::string::npos);
}

// A report never replaces what the agent keeps in its data folder: only ".pdf" names,
// never a folder, a backup or a file of the object store or cache.
TEST_F(DocumentCommands, TheAgentsOwnFilesAreOutOfReach) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  // Each file has its own text, so the comparison at the end shows any overwriting.
  const std::map<std::string, std::string> kept = {
      {"config.json", "{}"}, {"BK7.bkf", "calibration"}, {"BK7.pdf", "not a report"},
      {"obj/x.pdf", "object"}, {"cache/x.pdf", "cached"}};
  for (const auto& [name, text] : kept) {
    fs::create_directories(data(name).parent_path());
    bk::test::write_file(data(name), text);
  }
  fs::create_directories(data("folder.pdf"));
  // The reasons also fix the order of the checks: BK7.bkf is refused for its ending, not for its
  // "BK". The prefix counts on the file name, as in reports/BK8.pdf, and the folder after the path
  // is resolved: reports/../cache/x.pdf lands in cache.
  const std::pair<std::string, std::string> cases[] = {
      {"config.json", "a report's name ends in \".pdf\""},
      {"BK7.bkf", "a report's name ends in \".pdf\""},
      {"bkagent.log", "a report's name ends in \".pdf\""},
      {"report", "a report's name ends in \".pdf\""},
      {"report.pdf/", "a report's name ends in \".pdf\""},
      {"folder.pdf", "the name is a folder"},
      {"BK7.pdf", "names starting with \"BK\" are the agent's backups"},
      {"reports/BK8.pdf", "names starting with \"BK\" are the agent's backups"},
      {"obj/x.pdf", "\"obj/\" holds the agent's own files"},
      {"./obj/y.pdf", "\"obj/\" holds the agent's own files"},
      {"reports/../cache/x.pdf", "\"cache/\" holds the agent's own files"},
  };
  for (const auto& [name, reason] : cases) {
    const json command = {{"cmd", "document"}, {"template", kTemplate}, {"data", kData}, {"name", name}};
    SCOPED_TRACE(command.dump());
    EXPECT_EQ(answer(command), agent_error("invalid parameter", "document", reason));
  }
  for (const auto& [name, text] : kept) EXPECT_EQ(bk::test::read_file(data(name)), text) << name;
  EXPECT_TRUE(fs::is_directory(data("folder.pdf")));
  EXPECT_TRUE(fs::is_empty(data("folder.pdf")));
  EXPECT_FALSE(fs::exists(data("obj/y.pdf")));
  // Two of the refused names pass through reports, yet it was not created.
  EXPECT_FALSE(fs::exists(data("reports")));
}

TEST_F(DocumentCommands, MigrationReadsTheConfiguredFolder) {
  TempDir earlier;
  write_earlier_version(earlier.path());
  ASSERT_NO_FATAL_FAILURE(start(json{{"v4data", earlier.path().string()}}.dump()));
  EXPECT_EQ(hello_["v4data"], earlier.path().string());

  const json reply = answer({{"cmd", "migrate"}, {"query", true}});
  ASSERT_EQ(reply["response"], "migrate") << reply;
  const json& migration = reply["migration"];
  EXPECT_EQ(migration["shooter_to_wall"], 3.5);
  // brask.ini sets no shooter height, so this is a default, as is the shooter's eye_height below.
  EXPECT_EQ(migration["shooter_height"], 1.5);
  EXPECT_EQ(migration["recent_layouts"], json::array({"Trap.wdf"}));
  EXPECT_EQ(migration["shooters"], json::parse(R"([{"name":"Zoë","user_id":4,"eye_height":1.5,
      "handicap":0.0,"shotgun_index":0,"rifle_index":0}])"));
  // The folder written above holds no layout file; the one named in brask.ini counts only as
  // recent.
  EXPECT_EQ(migration["layouts"], json::array());

  // Only a query of true is accepted: leaving it out and sending false end in the same error, with
  // the whole command echoed.
  for (const json& command : {json{{"cmd", "migrate"}}, json{{"cmd", "migrate"}, {"query", false}}}) {
    SCOPED_TRACE(command.dump());
    EXPECT_EQ(answer(command), agent_error("missing parameters", command));
  }
  EXPECT_NE(session_->agent().log().find("check_migration path=" + earlier.path().string()),
            std::string::npos);
}

TEST_F(DocumentCommands, AMissingFolderMigratesNothing) {
  TempDir earlier;
  // The temporary folder exists but "absent" in it does not. The reply is a null migration, not an
  // error.
  ASSERT_NO_FATAL_FAILURE(start(json{{"v4data", (earlier / "absent").string()}}.dump()));
  EXPECT_EQ(answer({{"cmd", "migrate"}, {"query", true}}),
            (json{{"response", "migrate"}, {"migration", nullptr}}));
}

TEST_F(DocumentCommands, TheProgramDataPointerFileNamesAFolderInsideIt) {
  TempDir root;
  const fs::path program_data = root / "ProgramData";
  // This brask.ini only points to the folder, unlike the settings file of the same name inside
  // V4Data. The spaces and the carriage return must be trimmed, and C:\ProgramData must be
  // replaced by the variable's value, giving Brask/V4Data below the test's own ProgramData.
  bk::test::write_file(program_data / "Brask" / "brask.ini", "  C:\\ProgramData\\Brask\\V4Data \r\n");
  write_earlier_version(program_data / "Brask" / "V4Data");
  // The configuration is empty, so no v4data setting takes the place of the pointer file.
  ASSERT_NO_FATAL_FAILURE(start("", {"ProgramData=" + program_data.string()}));
  EXPECT_EQ(hello_["v4data"], (program_data / "Brask" / "V4Data").string());
  const json reply = answer({{"cmd", "migrate"}, {"query", true}});
  EXPECT_EQ(reply["migration"]["shooter_to_wall"], 3.5) << reply;
}

}  // namespace

// A report of 20,000 rows takes seconds to write; it is written on the report worker
// while the loop answers everyone (the file appears, whole, only when it is done).
TEST_F(DocumentCommands, ALargeReportKeepsNoClientWaiting) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  const json row = {{"columns", {{{"value", "name"}, {"offset", 0}}, {{"value", "result"}, {"offset", 700}}}}};
  // The table draws one line for each entry of the data's "rows", and the columns pick "name" and
  // "result" from it.
  const json report_template = {{"blocks", {{{"x", 0}, {"y", 60}, {"table", {{"row", row}}}}}}};
  json rows = json::array();
  for (int i = 0; i < 20000; ++i) rows.push_back({{"name", "Shooter " + std::to_string(i)}, {"result", i}});
  // A second connection, to show that other clients are served too and not just the one that asked
  // for the report.
  auto other = WsClient::connect();
  ASSERT_TRUE(other);
  ASSERT_TRUE(client_->send(json({{"cmd", "document"}, {"template", report_template},
                                  {"data", {{"rows", rows}}}, {"name", "large.pdf"}})
                                .dump()));
  ASSERT_TRUE(other->send(R"(["info"])"));
  EXPECT_TRUE(other->wait_for_response("info!!", std::chrono::seconds(30)).has_value());
  // Holds only while writing the report takes longer than answering info, hence the 20,000 rows.
  EXPECT_FALSE(fs::exists(data("large.pdf"))) << "info waited for the report";
  // The report itself is written all the same.
  EXPECT_EQ(answer({{"cmd", "document"}, {"template", kTemplate}, {"data", kData}, {"name", "small.pdf"}}),
            kSilent);
  // The small report and its barrier were queued behind the large one, so their end means that the
  // large file is complete.
  EXPECT_EQ(bk::test::run_tool("qpdf", {"--check", data("large.pdf").string()}).status, 0);
}
