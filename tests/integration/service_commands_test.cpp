// The service commands through a real client against the bkagent program (WebSocket
// only: flags 0x600), with its web root in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "agent_session.h"
#include "http_test_server.h"
#include "isolated_network.h"
#include "private_temp_root.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using bk::test::AgentSession;
using bk::test::HttpTestServer;
using bk::test::SilentListener;
using nlohmann::json;
using namespace std::chrono_literals;

class ServiceCommands : public ::testing::Test {
 protected:
  // The web root already exists here because ui_ is a member, so its path can go on the agent's
  // command line. A failed start ends the test before its body, which may therefore use session_
  // without checking it.
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    session_ = std::make_unique<AgentSession>("0x600", std::vector<std::string>{"--ui", ui_.path().string()});
    ASSERT_TRUE(session_->started());
  }

  // Sends the object and waits for the message whose "response" equals the given name, which for
  // refused commands is "agenterror". A timeout is recorded as a failure and yields a null value
  // instead of dereferencing an empty optional.
  json command(const json& params, const std::string& response) {
    EXPECT_TRUE(session_->client().send(params.dump()));
    const auto answer = session_->client().wait_for_response(response, 30s);
    EXPECT_TRUE(answer.has_value()) << params;
    return answer.value_or(json());
  }
  // The loop handles commands in order: once "info" is answered, everything sent
  // before it has been handled. Returns the error answers seen on the way.
  std::vector<json> settle() {
    EXPECT_TRUE(session_->client().send(R"(["info"])"));
    std::vector<json> errors;
    // The predicate also works as a collector: error answers are stored while the wait goes on,
    // and "info!!" ends it. Other messages pass by unnoticed.
    const auto info = session_->client().wait_for([&](const json& v) {
      if (v.value("response", "") == "agenterror") errors.push_back(v);
      return v.value("response", "") == "info!!";
    });
    EXPECT_TRUE(info.has_value());
    return errors;
  }
  // The agent's downloads folder, from its own environment.
  fs::path downloads_folder() {
    // The kernel exposes the environment a process was started with as NAME=value entries, each
    // ended by a NUL byte, so the file is searched as one string with embedded NULs.
    const std::string environ =
        bk::test::read_file("/proc/" + std::to_string(session_->agent().process().pid()) + "/environ");
    const std::string name = "XDG_DOWNLOAD_DIR=";
    const auto start = environ.find(name);
    EXPECT_NE(start, std::string::npos);
    // Without the variable an empty path comes back, which callers must check before they create
    // or read anything under it.
    if (start == std::string::npos) return {};
    const auto end = environ.find('\0', start);
    // The value lies between the '=' and the next NUL. With the 17-character name found at 100 and
    // the NUL at 123, this takes 6 characters from 117, such as "/tmp/d".
    return environ.substr(start + name.size(), end - start - name.size());
  }
  fs::path data(const std::string& name) const { return session_->agent().data() / name; }

  // First: the folders below (and the agent's) are made inside it.
  bk::test::PrivateTempRoot private_tmp_;
  // Declared before session_ so that it is destroyed after it: the agent's web root stays in place
  // as long as the session exists.
  bk::test::TempDir ui_;
  std::unique_ptr<AgentSession> session_;
};

// "key" chooses the name of the answer, and "ajax" is used when it is left out. The fields of a
// JSON reply are merged into the answer next to "response", while an HTTP failure becomes "error"
// and "status_code".
TEST_F(ServiceCommands, AjaxUrlAnswersTheSenderThroughTheLoop) {
  HttpTestServer server({{"/api", {200, "application/json", R"({"v":[1,2]})"}}});
  EXPECT_EQ(command({{"cmd", "ajax"}, {"url", server.url("/api")}, {"key", "mine"}}, "mine"),
            json::parse(R"({"response":"mine","v":[1,2]})"));
  EXPECT_EQ(command({{"cmd", "ajax"}, {"url", server.url("/gone")}}, "ajax"),
            json::parse(R"({"error":"Server error","response":"ajax","status_code":404})"));
  // The answer's content does not matter here, but waiting for it does: by then the server has the
  // request, so received() can be read.
  command({{"cmd", "ajax"}, {"url", server.url("/api")}, {"method", "POST"}, {"content", "a=b"}},
          "ajax");
  const auto received = server.received();
  // The size must hold before the indexing below. Requests are kept in the order sent, so index 2
  // is the POST after the two GETs.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2].method, "POST");
  EXPECT_EQ(received[2].body, "a=b");
  EXPECT_EQ(received[2].content_type, "text/plain");
}

// The same command serves local folders and files, with "dir" or "file" in place of "url". Without
// a "key" the answer is named after that parameter.
TEST_F(ServiceCommands, AjaxFileAndDir) {
  bk::test::TempDir folder;
  bk::test::write_file(folder / "a.txt", "alpha");
  bk::test::write_file(folder / "b.txt", "");
  fs::create_directory(folder / "sub");

  json listing = command({{"cmd", "ajax"}, {"dir", folder.path().string()}}, "dir");
  ASSERT_TRUE(listing["files"].is_array());
  std::vector<std::string> names = listing["files"];
  // A folder is listed in whatever order the file system gives, so the names are sorted before
  // comparing. The subfolder counts as a name like the files.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "sub"}));
  EXPECT_EQ(listing["dir"], folder.path().string());

  const std::string missing = (folder / "missing").string();
  // A folder that does not exist gives an empty list, not an error, and the whole object is
  // compared so an added "error" field would show.
  EXPECT_EQ(command({{"cmd", "ajax"}, {"dir", missing}, {"key", "d"}}, "d"),
            (json{{"response", "d"}, {"dir", missing}, {"files", json::array()}}));

  const std::string file = (folder / "a.txt").string();
  EXPECT_EQ(command({{"cmd", "ajax"}, {"file", file}}, "file"),
            (json{{"response", "file"}, {"file", file}, {"content", "alpha"}, {"error", nullptr}}));
  // A file that cannot be read keeps both fields, with null content and a message in "error". The
  // message's wording is left open.
  const json absent = command({{"cmd", "ajax"}, {"file", missing}, {"key", "f"}}, "f");
  EXPECT_TRUE(absent["content"].is_null());
  EXPECT_TRUE(absent["error"].is_string()) << absent;

  // With none of "url", "dir" and "file" there is nothing to do. The refusal comes as
  // "agenterror", not under the requested key "x".
  ASSERT_TRUE(session_->client().send(R"({"cmd":"ajax","key":"x"})"));
  const auto refused = session_->client().wait_for_response("agenterror");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["msg"], "missing parameters");
}

TEST_F(ServiceCommands, LocaleReadsDataFolderThenWebRootTranslations) {
  bk::test::write_file(data("de.json"), R"({"hello":"Hallo"})");
  // This copy differs from the one in the data folder, so the "de" case shows which of the two was
  // taken.
  bk::test::write_file(ui_ / "translations/de.json", R"({"hello":"wrong one"})");
  bk::test::write_file(ui_ / "translations/en_gb.json", R"({"hello":"Hello"})");
  bk::test::write_file(ui_ / "translations/xx.json", "this is not json");
  // read_error separates two kinds of null messages: "xx" can be read but does not parse and
  // reports no error, while "zz" has no file at all and does. For "zz" the path is the web root
  // one, the last place looked.
  struct Case {
    std::string lang;
    fs::path path;
    json messages;
    bool read_error;
  } cases[] = {
      {"de", data("de.json"), json::parse(R"({"hello":"Hallo"})"), false},
      {"en_gb", ui_ / "translations/en_gb.json", json::parse(R"({"hello":"Hello"})"), false},
      {"xx", ui_ / "translations/xx.json", nullptr, false},
      {"zz", ui_ / "translations/zz.json", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    const json answer = command({{"cmd", "locale"}, {"lang", c.lang}}, "locale");
    EXPECT_EQ(answer["messages"], c.messages);
    EXPECT_EQ(answer["error"].is_string(), c.read_error) << answer;
    EXPECT_EQ(fs::path(answer.value("path", "")), c.path);
  }
}

TEST_F(ServiceCommands, LocaleInstallWritesTheTranslation) {
  // The keys are written out of order and the text holds a non-ASCII letter on purpose: the
  // installed file is expected compact, with sorted keys and "é" kept as UTF-8 instead of an
  // escape.
  const json translation = json::parse(R"({"b":{"x":[1,"é"]},"a":"A"})");
  const json installed =
      command({{"cmd", "locale"}, {"install", "fr"}, {"translation", translation}}, "locale");
  EXPECT_EQ(installed, (json{{"response", "locale"}, {"install", "ok"}, {"path", data("fr.json").string()}}));
  EXPECT_EQ(bk::test::read_file(data("fr.json")), R"({"a":"A","b":{"x":[1,"é"]}})");
  // Reading it back through the lookup proves that an installed translation is usable at once,
  // without a restart.
  EXPECT_EQ(command({{"cmd", "locale"}, {"lang", "fr"}}, "locale")["messages"], translation);

  // Missing pieces answer as such and write nothing.
  for (const json& params : {json{{"cmd", "locale"}, {"install", "es"}},
                             json{{"cmd", "locale"}, {"translation", 1}}}) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(command(params, "agenterror")["msg"], "missing parameters");
  }
  EXPECT_FALSE(fs::exists(data("es.json")));
}

TEST_F(ServiceCommands, NamesThatLeaveTheirFolderAreRefused) {
  // ../ from the data folder is its parent, the test's own temporary folder.
  ASSERT_EQ(session_->agent().data().path().parent_path(), private_tmp_.path());
  bk::test::write_file(data("secret.txt"), "top secret");
  const std::string escape = "../" + session_->agent().data().path().filename().string() + "/../escaped";
  const json cases[] = {
      {{"cmd", "locale"}, {"lang", "../escaped"}},
      {{"cmd", "locale"}, {"lang", "/etc/hostname"}},
      {{"cmd", "locale"}, {"install", "../escaped"}, {"translation", "x"}},
      {{"cmd", "locale"}, {"install", escape}, {"translation", "x"}},
      {{"cmd", "fetch"}, {"path", "../secret.txt"}},
      {{"cmd", "fetch"}, {"path", "/etc/hostname"}},
      {{"cmd", "fetch"}, {"path", "a/../../secret.txt"}},
  };
  for (const auto& params : cases) {
    SCOPED_TRACE(params.dump());
    const json answer = command(params, "agenterror");
    EXPECT_EQ(answer["msg"], "invalid parameter");
  }
  EXPECT_EQ(private_tmp_.files(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data("escaped.json")));
}

// Paths given to "fetch" are relative to the "add" folder inside the data folder:
// "pack/readme.txt" is read from add/pack/readme.txt.
TEST_F(ServiceCommands, FetchReadsAdditionalContent) {
  bk::test::write_file(data("add/pack/readme.txt"), "extra content\n");
  EXPECT_EQ(command({{"cmd", "fetch"}, {"path", "pack/readme.txt"}}, "fetch"),
            (json{{"response", "fetch"}, {"content", "extra content\n"}}));
  EXPECT_EQ(command({{"cmd", "fetch"}, {"path", "pack/none.txt"}}, "agenterror")["msg"], "unknown error");
  EXPECT_EQ(command({{"cmd", "fetch"}}, "agenterror")["msg"], "missing parameters");
}

TEST_F(ServiceCommands, SupportWithUnreadableLogWritesTheReportFile) {
  const fs::path downloads = downloads_folder();
  ASSERT_FALSE(downloads.empty());
  fs::create_directories(downloads);
  // The logger keeps writing to the moved file; the log path itself is now a folder.
  fs::rename(data("bkagent.log"), data("moved.log"));
  fs::create_directory(data("bkagent.log"));

  ASSERT_TRUE(session_->client().send(R"({"cmd":"support"})"));
  // "support" without "send" answers nothing on success, so this both waits until the report is
  // written and shows that no error came back.
  EXPECT_TRUE(settle().empty());
  const std::string report = bk::test::read_file(downloads / "bkv5_support.txt");
  // The reason in the parentheses comes from the system, so only the text around it is fixed.
  EXPECT_TRUE(report.starts_with("--- Agent log not available (")) << report;
  EXPECT_TRUE(report.ends_with(") ---\n(" + data("bkagent.log").string() + ")\n\n\n--- AGENT LOG --\n"))
      << report;
}

TEST_F(ServiceCommands, SupportReportHoldsTextsStateAndLog) {
  const fs::path downloads = downloads_folder();
  ASSERT_FALSE(downloads.empty());
  fs::create_directories(downloads);
  // Sent before "support" so that its line is already in the log when the report copies it.
  ASSERT_TRUE(session_->client().send(R"({"cmd":"log","problem":"it broke"})"));
  ASSERT_TRUE(session_->client().send(R"({"cmd":"support","from":"me","message":"M","summary":"S",
      "state":{"zeta":"last","alpha":"first","num":5}})"));
  EXPECT_TRUE(settle().empty());
  const std::string report = bk::test::read_file(downloads / "bkv5_support.txt");
  // The state entries come in key order, not the order sent: alpha, num, zeta. "num" is not a
  // string, so its heading stands with an empty text below it.
  const std::string head =
      "FROM: me\nM\n\nS\n\n\n\n\n* alpha *\nfirst\n\n* num *\n\n\n* zeta *\nlast\n\n\n--- AGENT LOG --\n";
  EXPECT_TRUE(report.starts_with(head)) << report;
  EXPECT_NE(report.find(R"(CLIENT: {"cmd":"log","problem":"it broke"})"), std::string::npos) << report;
}

TEST_F(ServiceCommands, SupportSendPostsMultipartWithTheLogAndConfig) {
  HttpTestServer server({{"/support", {200, "application/json", R"({"ticket":42})"}}});
  const json params = {{"cmd", "support"},     {"send", server.url("/support")},
                       {"response", "sent"},   {"multipart", true},
                       {"message", "help"},    {"bk5", {{"range", 30}}}};
  EXPECT_EQ(command(params, "sent"), json::parse(R"({"response":"sent","ticket":42})"));
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  std::smatch match;
  // The boundary is a random version 4 UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b. It is captured because the part delimiters checked below are built from it.
  const std::regex type("multipart/form-data; boundary=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  ASSERT_TRUE(std::regex_match(received[0].content_type, match, type)) << received[0].content_type;
  const std::string boundary = match[1];
  const std::string& body = received[0].body;
  EXPECT_TRUE(body.starts_with("--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"body\"\r\n\r\nhelp\n\n\n\n"))
      << body;
  // The log is read while the command runs: its own run_command line is the last one.
  const auto log_part = body.find("name=\"file1\"; filename=\"bkagent.log\"");
  ASSERT_NE(log_part, std::string::npos) << body;
  // The log part runs up to the next delimiter. Limiting the search to it keeps a match elsewhere
  // in the body from counting.
  const auto log_end = body.find("\r\n--" + boundary, log_part);
  EXPECT_NE(body.substr(log_part, log_end - log_part).find("run_command support"), std::string::npos)
      << body;
  // The "bk5" object travels as compact JSON in a file part of its own. The trailing "--" after
  // the boundary marks the end of the whole body, so this part must be the last.
  EXPECT_NE(body.find("name=\"file2\"; filename=\"config.bk5\"\r\nContent-Type: text/plain\r\n\r\n"
                      "{\"range\":30}\r\n--" + boundary + "--\r\n"),
            std::string::npos)
      << body;
}

TEST_F(ServiceCommands, StopsCleanlyWhileARequestWaitsForAnAnswer) {
  // Listening but never accepting: the connection completes, no answer ever comes.
  const SilentListener silent;
  const auto port = silent.port();
  ASSERT_TRUE(session_->client().send(json{{"cmd", "ajax"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/"}}.dump()));
  EXPECT_TRUE(settle().empty());
  EXPECT_EQ(session_->agent().stop(), 0) << "the request thread must not hold up the exit";
}

TEST_F(ServiceCommands, LogAndAppstopWriteTheAgentLog) {
  ASSERT_TRUE(session_->client().send(R"({"cmd":"log","error":"TypeError: x is undefined","line":7})"));
  ASSERT_TRUE(session_->client().send(R"(["appstop"])"));
  // Both commands only write to the log, so settle() is what guarantees their lines are there
  // before it is read.
  EXPECT_TRUE(settle().empty()) << "neither answers";
  const std::string log = session_->agent().log();
  EXPECT_NE(log.find(R"(CLIENT: {"cmd":"log","error":"TypeError: x is undefined","line":7})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("APP STOP!"), std::string::npos);
}

TEST_F(ServiceCommands, RemoteNeedsBroadcastOrRegister) {
  ASSERT_TRUE(session_->client().send(R"({"cmd":"remote","register":"group-1"})"));
  EXPECT_TRUE(settle().empty()) << "register is handed to the server";
  EXPECT_NE(session_->agent().log().find("P2P Register complete"), std::string::npos);

  ASSERT_TRUE(session_->client().send(R"({"cmd":"remote","other":1})"));
  const auto errors = settle();
  // Exactly one error is required before it is indexed; the earlier register command must not have
  // added another.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["msg"], "missing parameters");
}

}  // namespace
