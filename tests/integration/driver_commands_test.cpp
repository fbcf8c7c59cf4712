// "simdriver" and "projection" through a WebSocket client against the bkagent program
// (WebSocket only: flags 0x600): the driver list, driver files fetched from a local HTTP
// server into the data folder, programs the page sends (stored, never run), the names
// that are refused, and the desktop opener found on the agent's PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>

#include "agent_session.h"
#include "http_test_server.h"
#include "isolated_network.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using bk::test::AgentSession;
using bk::test::HttpTestServer;
using bk::test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

// Encodes three bytes at a time into four characters of six bits each, with "=" as padding. The
// single byte "M" (0x4D) gives the group 0x4D0000, whose first two sextets are 19 and 16, hence
// "TQ==".
std::string to_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Without the cast, a byte of 0x80 or more could be sign-extended and overwrite the bits
      // already in the group. Missing bytes count as zero.
      group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of count bytes fills count + 1 characters; the remaining places are padding.
      text.push_back(k <= count ? kAlphabet[(group >> (18 - 6 * k)) & 0x3f] : '=');
    }
  }
  return text;
}

void write_script(const fs::path& path, const std::string& body) {
  bk::test::write_file(path, "#!/bin/sh\n" + body);
  // This replaces the mode as a whole: the owner may run the script, group and others may just
  // read it.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Holds one agent with the session's own client. Tests choose the configuration and environment
// through the start helpers, which have to run before client(), data() or log() is used.
class DriverCommands : public ::testing::Test {
 protected:
  void SetUp() override { BK_REQUIRE_ISOLATED_NETWORK(); }

  // A failed ASSERT here returns to the test, not out of it, hence the ASSERT_NO_FATAL_FAILURE
  // around the calls.
  void start_agent(const std::string& config = {}, const std::vector<std::string>& env = {}) {
    session_ = std::make_unique<AgentSession>("0x600", std::vector<std::string>{},
                                              bk::test::WsOptions{}, config, env);
    ASSERT_TRUE(session_->started());
  }
  // The agent fetches driver files from server's /downloads/ folder.
  void start_agent_with_downloads(const HttpTestServer& server) {
    // The address ends in a slash and the file name follows it directly: "brask.zip" is requested
    // as /downloads/brask.zip.
    start_agent(json{{"driver_base_url", server.url("/downloads/")}}.dump());
  }

  bk::test::WsClient& client() { return session_->client(); }
  fs::path data(const std::string& name) const { return session_->agent().data() / name; }
  std::string log() const { return session_->agent().log(); }
  // Whether a line of the log has the level tag and the text.
  bool logged_at(std::string_view level, std::string_view text) const {
    // Level and text have to be on the same line; searching the whole log for each would also
    // match a warning about something else.
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(level) != std::string::npos && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Answers come in order: what arrives before the answer to an "info" sent right after
  // the command is the command's own answer (none for a silent command).
  std::optional<json> answer_of(const json& command) {
    EXPECT_TRUE(client().send(command.dump()));
    EXPECT_TRUE(client().send(R"(["info"])"));
    std::optional<json> answer;
    // Messages before "info!!" are kept, except the "clients" ones, which do not belong to the
    // command. If several arrive, the last one is returned.
    const auto info = client().wait_for([&](const json& v) {
      const std::string response = v.value("response", "");
      if (response == "info!!") return true;
      if (response != "clients") answer = v;
      return false;
    }, 30s);
    // An empty result means "silent" just when the "info" was answered; without this check a dead
    // agent would pass for a silent command.
    EXPECT_TRUE(info.has_value());
    return answer;
  }

  std::unique_ptr<AgentSession> session_;
};

// Compared as a JSON array, so the order of the names matters too.
const json kInstalledDrivers = {"brask", "brask_mk2", "tolva"};

TEST_F(DriverCommands, InstalledListsTheDriversUnderTheKey) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  struct Case {
    json params;
    std::string key;
  };
  // Without a "key" the answer's "response" is "driver"; a given key takes its place.
  const Case cases[] = {
      {{{"installed", true}}, "driver"},
      {{{"installed", true}, {"key", "drv-list"}}, "drv-list"},
      // The list wins over a download asked for in the same command.
      {{{"installed", true}, {"file", "x.zip"}, {"key", "both"}}, "both"},
  };
  for (const auto& c : cases) {
    json command = c.params;
    command["cmd"] = "simdriver";
    SCOPED_TRACE(command.dump());
    EXPECT_EQ(answer_of(command), json({{"response", c.key}, {"installed", kInstalledDrivers}}));
  }
  EXPECT_FALSE(fs::exists(data("x.zip")));
}

// With no driver_base_url set, the command is silent and leaves its reason in the log; the missing
// "Download to" line shows that no fetch was started.
TEST_F(DriverCommands, FileWithoutADownloadAddressFetchesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const auto answer = answer_of({{"cmd", "simdriver"}, {"file", "brask.zip"}});
  EXPECT_FALSE(answer.has_value()) << *answer;
  EXPECT_NE(log().find("No driver download address configured"), std::string::npos) << log();
  EXPECT_EQ(log().find("Download to"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(data("brask.zip")));
}

TEST_F(DriverCommands, FileIsDownloadedIntoTheDataFolderAndAnswered) {
  // The length of 13 is given because the bytes include a NUL, at which a plain literal would end.
  // Together with 0x90 and 0xFF it shows whether the download is stored byte for byte.
  const std::string driver_bytes("MZ\x90\0\x03\xff driver", 13);
  HttpTestServer server({{"/downloads/brask.zip", {200, "application/zip", driver_bytes}},
                         {"/downloads/tolva.inf", {200, "text/plain", "[tolva]\n"}}});
  ASSERT_NO_FATAL_FAILURE(start_agent_with_downloads(server));
  struct Case {
    json command;
    std::string key;
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {{{"cmd", "simdriver"}, {"file", "brask.zip"}, {"key", "dl-1"}}, "dl-1", "brask.zip", driver_bytes},
      {{{"cmd", "simdriver"}, {"file", "tolva.inf"}}, "driver", "tolva.inf", "[tolva]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.dump());
    ASSERT_TRUE(client().send(c.command.dump()));
    // Waits for the answer by its key, for up to 30 s, rather than using an "info" as the end
    // mark, so the test does not depend on the order of the two answers.
    const auto answer = client().wait_for_response(c.key, 30s);
    ASSERT_TRUE(answer.has_value()) << log();
    // The file is read right after this answer, so "complete" has to mean that it is fully on
    // disk.
    EXPECT_EQ(*answer, json({{"response", c.key}, {"complete", true}, {"file", data(c.name).string()}}));
    EXPECT_EQ(bk::test::read_file(data(c.name)), c.bytes);
  }
  const auto received = server.received();
  // Exactly one request per file, in the order of the commands; a retry or an extra probe would
  // fail here.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/downloads/brask.zip");
  EXPECT_EQ(received[1].target, "/downloads/tolva.inf");
}

// Runs every bad name through both ways of naming a file, the "file" to fetch and the "filename"
// to store a program under, and then looks for anything that was written or requested.
TEST_F(DriverCommands, NamesOutsideTheDataFolderAreRefused) {
  HttpTestServer server({});
  ASSERT_NO_FATAL_FAILURE(start_agent_with_downloads(server));
  // The data folder's own name makes this one distinct, so a file left in /tmp by another run is
  // not mistaken for an escape.
  const std::string escaped = "bk-driver-escaped-" + session_->agent().data().path().filename().string();
  const std::string names[] = {
      "", ".", "..", "sub/file.zip", "../" + escaped, "/tmp/" + escaped, "..\\" + escaped,
      std::string("drv\0.zip", 8),
  };
  // The program data itself is well formed, so that a refusal can only be due to the name.
  const std::string program = "data:application/octet-stream;base64," + to_base64("#!/bin/sh\n");
  for (const auto& name : names) {
    for (const json& command : {json{{"cmd", "simdriver"}, {"file", name}},
                                json{{"cmd", "simdriver"}, {"execute", program}, {"filename", name}}}) {
      SCOPED_TRACE(command.dump());
      const auto answer = answer_of(command);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ((*answer)["response"], "agenterror");
      EXPECT_EQ((*answer)["msg"], "invalid parameter");
    }
  }
  // The refusal has to come before the network is used: not one request reached the server.
  EXPECT_TRUE(server.received().empty());
  // The "../" name would land next to the data folder.
  EXPECT_FALSE(fs::exists(session_->agent().data().path().parent_path() / escaped));
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / escaped));
  // On Linux a backslash is an ordinary character, so this name would end up as an oddly named
  // file inside the data folder.
  EXPECT_FALSE(fs::exists(data("..\\" + escaped)));
  // bkprog.exe is the name used when no "filename" is sent; an empty one is refused and must not
  // fall back to it.
  EXPECT_FALSE(fs::exists(data("bkprog.exe")));
  EXPECT_TRUE(logged_at("[WARN]", "sub/file.zip")) << log();
  EXPECT_TRUE(logged_at("[WARN]", escaped)) << log();

  // With none of "installed", "file" and "execute" there is nothing to do, which is a different
  // error from a bad name.
  const auto missing = answer_of({{"cmd", "simdriver"}});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ((*missing)["msg"], "missing parameters");
}

// Driver files lie in the data folder beside the agent's own: a name of one of those is
// refused with the reason, for a download and a stored program alike, and the file stays.
TEST_F(DriverCommands, TheAgentsOwnFilesAreNeverDriverNames) {
  HttpTestServer server({});
  ASSERT_NO_FATAL_FAILURE(start_agent_with_downloads(server));
  const std::string config = bk::test::read_file(data("config.json"));
  bk::test::write_file(data("BK1.bkf"), "calibration");
  const std::pair<std::string, std::string> cases[] = {
      {"config.json", "\"config.json\" is the agent's own file"},
      {"bkagent.log", "\"bkagent.log\" is the agent's own file"},
      {"bkagent.log.1", "\"bkagent.log.1\" is the agent's own file"},
      {"bkagent.lock", "\"bkagent.lock\" is the agent's own file"},
      {"BK1.bkf", "names starting with \"BK\" are the agent's backups"},
      {"BK2.bke", "names starting with \"BK\" are the agent's backups"},
      {"obj", "\"obj/\" holds the agent's own files"},
      {"cache", "\"cache/\" holds the agent's own files"},
      {"sub/file.zip", "a driver's file name is one plain name, without folders"},
  };
  const std::string program = "data:application/octet-stream;base64," + to_base64("#!/bin/sh\n");
  for (const auto& [name, reason] : cases) {
    for (const json& command : {json{{"cmd", "simdriver"}, {"file", name}},
                                json{{"cmd", "simdriver"}, {"execute", program}, {"filename", name}}}) {
      SCOPED_TRACE(command.dump());
      const auto answer = answer_of(command);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ((*answer)["msg"], "invalid parameter");
      EXPECT_EQ((*answer).value("reason", ""), reason);
    }
  }
  EXPECT_TRUE(server.received().empty());
  EXPECT_EQ(bk::test::read_file(data("config.json")), config);
  EXPECT_EQ(bk::test::read_file(data("BK1.bkf")), "calibration");
  EXPECT_FALSE(fs::exists(data("BK2.bke")));
  EXPECT_FALSE(fs::is_regular_file(data("obj")));
  EXPECT_NE(log().find("[INFO]"), std::string::npos) << "the log was replaced";
}

// The program's bytes are stored exactly, without execute permission, and the marker file its
// script would create never appears.
TEST_F(DriverCommands, ExecuteStoresTheProgramWithoutRunningIt) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  TempDir markers;
  struct Case {
    json extra;
    std::string name;
    bool earlier_executable;  // a file of that name with execute bits is there already
  };
  const Case cases[] = {
      {json::object(), "bkprog.exe", false},
      {{{"filename", "setup.sh"}}, "setup.sh", true},
  };
  for (const auto& c : cases) {
    // The marker lies outside the data folder, and the script names it by its full path, so it
    // would appear whatever folder the script ran in.
    const fs::path marker = markers / (c.name + ".ran");
    const std::string script = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
    // Writing to an existing file keeps its mode on Linux, so this case shows that the execute
    // bits are taken away from a file that already had them.
    if (c.earlier_executable) write_script(data(c.name), "exit 0\n");
    json command = c.extra;
    command["cmd"] = "simdriver";
    command["execute"] = "data:application/x-sh;base64," + to_base64(script);
    SCOPED_TRACE(command.dump());

    const auto answer = answer_of(command);
    EXPECT_FALSE(answer.has_value()) << *answer;
    EXPECT_EQ(bk::test::read_file(data(c.name)), script);
    const auto permissions = fs::status(data(c.name)).permissions();
    // Owner, group and others are all covered, since one remaining bit would be enough to let
    // someone start the file.
    EXPECT_EQ(permissions & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_NE(log().find("Binary: " + std::to_string(script.size()) + " bytes"), std::string::npos);
    // The "Run" line is logged although nothing is started, so the marker above, not the log, is
    // what shows that the program did not run.
    EXPECT_NE(log().find("Run " + data(c.name).string()), std::string::npos) << log();
  }
}

TEST_F(DriverCommands, ExecuteWithoutUsableDataWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  struct Case {
    std::string execute;
    std::string logged;
  };
  // The first value is good base64 without the "data:" prefix; the second has the prefix, but its
  // blank and "!" are not base64 characters.
  const Case cases[] = {
      {to_base64("#!/bin/sh\n"), "Binary: missing prefix?"},
      {"data:;base64,not base64!", "Binary: error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.execute);
    const auto answer = answer_of({{"cmd", "simdriver"}, {"execute", c.execute}});
    EXPECT_FALSE(answer.has_value()) << *answer;
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  }
  EXPECT_FALSE(fs::exists(data("bkprog.exe")));
  // "Run " is logged for a stored program, so its absence shows that both cases stopped before
  // that step.
  EXPECT_EQ(log().find("Run "), std::string::npos) << log();
}

// A stand-in opener that records its argument count and arguments, one per line, and
// fails for the argument "fail".
class Projection : public DriverCommands {
 protected:
  void start_with_opener() {
    // For "fail" the script exits with 3 before it writes, so no record appears. Otherwise ">"
    // starts a new record with the argument count, and the arguments are appended to it.
    write_script(bin_ / "xdg-open",
                 "[ \"$1\" = fail ] && exit 3\n"
                 "printf '%s\\n' \"$#\" > '" + record().string() + "'\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record().string() + "'; done\n");
    const char* inherited = std::getenv("PATH");
    start_agent({}, {"PATH=" + bin_.path().string() + ":" + (inherited ? inherited : "/usr/bin:/bin")});
  }
  fs::path record() const { return bin_ / "opened.txt"; }

  TempDir bin_;
};

// The text has blanks and a ";" so that a shell or a split into words would show: the count would
// not be 1, or the "injected" file would appear.
TEST_F(Projection, RunsTheOpenerWithLaunchAsItsOnlyArgument) {
  ASSERT_NO_FATAL_FAILURE(start_with_opener());
  const fs::path injected = bin_ / "injected";
  const std::string launch = "my target file.pdf; touch " + injected.string();
  const auto answer = answer_of({{"cmd", "projection"}, {"launch", launch}});
  EXPECT_FALSE(answer.has_value()) << *answer;
  EXPECT_EQ(bk::test::read_file(record()), "1\n" + launch + "\n");
  EXPECT_FALSE(fs::exists(injected));
  const std::string opener = (bin_ / "xdg-open").string();
  EXPECT_NE(log().find("Open command path: " + opener), std::string::npos) << log();
  EXPECT_NE(log().find("Running: " + opener + " " + launch), std::string::npos) << log();

  // With the old record gone, a new one could only come from the failing run.
  fs::remove(record());
  EXPECT_FALSE(answer_of({{"cmd", "projection"}, {"launch", "fail"}}).has_value());
  EXPECT_NE(log().find("Failed to run " + opener + " fail: "), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(record()));
}

// A missing, numeric or list "launch" is refused before the opener is started, so there is no
// record.
TEST_F(Projection, LaunchMustBeAText) {
  ASSERT_NO_FATAL_FAILURE(start_with_opener());
  for (const json& command : {json{{"cmd", "projection"}},
                              json{{"cmd", "projection"}, {"launch", 5}},
                              json{{"cmd", "projection"}, {"launch", {"a", "b"}}}}) {
    SCOPED_TRACE(command.dump());
    const auto answer = answer_of(command);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["msg"], "missing parameters");
  }
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(Projection, NoOpenerOnThePathRunsNothing) {
  // Only things that are not an executable xdg-open: a plain file that would leave a
  // marker if it were run through a shell, and a folder of that name.
  TempDir plain, folder;
  const fs::path marker = plain / "ran";
  bk::test::write_file(plain / "xdg-open", "touch '" + marker.string() + "'\n");
  fs::create_directory(folder / "xdg-open");
  // PATH holds just these two folders, so an opener installed on the machine cannot be found
  // instead.
  ASSERT_NO_FATAL_FAILURE(start_agent({}, {"PATH=" + plain.path().string() + ":" + folder.path().string()}));
  const auto answer = answer_of({{"cmd", "projection"}, {"launch", "document.pdf"}});
  EXPECT_FALSE(answer.has_value()) << *answer;
  EXPECT_NE(log().find("Command which failed: xdg-open not found on PATH"), std::string::npos) << log();
  // This line is logged once an opener has been found, so neither the plain file nor the folder
  // was accepted as one.
  EXPECT_EQ(log().find("Open command path"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
