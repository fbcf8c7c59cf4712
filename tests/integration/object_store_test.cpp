// The object store commands through a WebSocket client against the bkagent program:
// documents and record logs, listings, binary objects, "cache" and "saveas", and names
// that try to leave their folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent_session.h"
#include "isolated_network.h"
#include "ws_client.h"

namespace {

namespace fs = std::filesystem;
using bk::test::AgentSession;
using bk::test::read_file;
using bk::test::TempDir;
using bk::test::write_file;
using nlohmann::json;

// Bytes that are not UTF-8 on purpose (C3 28), with their Base64.
const std::string kCachedBytes("\x00\xFF\x10\x41\xC3\x28", 6);
// Six bytes fill exactly eight Base64 characters, so there is no = padding. Cutting one character,
// as a case in the cache test does, leaves seven, which is not a multiple of four.
const std::string kCachedBase64 = "AP8QQcMo";

// Each test gets its own agent and one client, and reads that client's messages strictly in order.
// A test must therefore consume every answer its commands cause, or the next ask() picks up a
// stale one.
class ObjectStore : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE_ISOLATED_NETWORK();
    session_ = std::make_unique<AgentSession>("0x600");
    ASSERT_TRUE(session_->started());
    // Every client hears of its own arrival; after that only answers arrive.
    ASSERT_TRUE(session_->client().wait_for([](const json& v) { return v.contains("new_connection"); }));
  }

  // What saveobj, savebin, getobj, getbin and delobj work on lies in obj/ under the agent's data
  // folder. saveas writes under its home folder instead, so the two are checked separately.
  fs::path obj() const { return session_->agent().data() / "obj"; }
  fs::path downloads() const { return session_->agent().home() / "Downloads"; }

  // The next message after sending command, parsed ("(no answer)" when none came).
  json ask(const json& command) {
    // EXPECT rather than ASSERT, because the fatal macros only compile in functions returning
    // void.
    EXPECT_TRUE(session_->client().send(command.dump()));
    return next();
  }
  // Parsing is told not to throw: a text that is not JSON comes back as a JSON string. A
  // comparison with an object then fails and prints the text that really arrived.
  json next() {
    const auto text = session_->client().read();
    if (!text) return "(no answer)";
    const auto value = json::parse(*text, nullptr, false);
    return value.is_discarded() ? json(*text) : value;
  }
  // Commands that answer nothing when they succeed: the next message is the answer to
  // an "info" sent after them, which the loop handles only once they are done.
  void expect_silent(const json& command) {
    ASSERT_TRUE(session_->client().send(command.dump()));
    // Had the command answered anything, an error for instance, that message would be read in
    // place of "info!!" and the comparison would fail. The info answer is consumed here, so the
    // queue is empty again afterwards.
    ASSERT_TRUE(session_->client().send(R"(["info"])"));
    EXPECT_EQ(next(), json({{"response", "info!!"}})) << command;
  }
  // The key order written here does not matter, since JSON objects compare by content.
  static json agent_error(const std::string& cmd, const std::string& msg) {
    return {{"command", cmd}, {"msg", msg}, {"response", "agenterror"}};
  }

  std::unique_ptr<AgentSession> session_;
};

TEST_F(ObjectStore, LoggedSavesReadBackAsArrayAndPlainSaveReplaces) {
  std::vector<json> saved;
  for (int n = 1; n <= 3; ++n) {
    // Each record is the whole command, "cmd" and "log" included, because that is what getobj is
    // expected to return. "hit" is false for n = 2 only, so the records differ in more than their
    // number.
    saved.push_back({{"cmd", "saveobj"}, {"obj", "shots"}, {"log", true}, {"n", n}, {"hit", n != 2}});
    expect_silent(saved.back());
  }
  // Three logged saves come back as an array of three, oldest first.
  EXPECT_EQ(ask({{"cmd", "getobj"}, {"obj", "shots"}}),
            json({{"response", "objects"}, {"data", saved}}));

  // A save without "log" drops the three records. The keys are given as b, a to show that the file
  // has them sorted, as nlohmann::json keeps object keys in order.
  const json document = {{"cmd", "saveobj"}, {"obj", "shots"}, {"z", {{"b", 1}, {"a", 2}}}};
  expect_silent(document);
  EXPECT_EQ(read_file(obj() / "shots"), R"({"cmd":"saveobj","obj":"shots","z":{"a":2,"b":1}})");
  // After a plain save "data" is the document itself, not an array of one, and "reply" replaces
  // the default response name "objects".
  EXPECT_EQ(ask({{"cmd", "getobj"}, {"obj", "shots"}, {"reply", "mine"}}),
            json({{"response", "mine"}, {"data", document}}));

  EXPECT_EQ(ask({{"cmd", "saveobj"}, {"log", true}})["msg"], "missing parameters");
}

TEST_F(ObjectStore, GetobjListsNamesAndAnswersErrorsItself) {
  for (const char* name : {"a1.json", "a2.txt", "b1.json"}) {
    expect_silent({{"cmd", "saveobj"}, {"obj", name}});
  }
  // The pattern must match at both ends: a2.txt fails on the suffix and b1.json on the first
  // letter, which leaves a1.json. Without "reply" a listing answers as "getobj", while an object
  // answers as "objects".
  const json listed = ask({{"cmd", "getobj"}, {"list", "a*.json"}});
  EXPECT_EQ(listed, json({{"response", "getobj"}, {"names", {"a1.json"}}}));

  // Both at once: the object first, then the listing, under the same reply name.
  EXPECT_EQ(ask({{"cmd", "getobj"}, {"obj", "missing"}, {"list", "b"}, {"reply", "r"}}),
            json({{"response", "r"}, {"error", "No such file or directory"}}));
  // The listing still comes although the object was missing. "b" has no star and yet finds
  // b1.json, so it is not compared with the whole name.
  EXPECT_EQ(next(), json({{"response", "r"}, {"names", {"b1.json"}}}));

  // savebin stores its text unchecked in the folder getobj reads, which is how a file that is not
  // JSON gets there.
  ASSERT_TRUE(session_->client().send("savebin:text.txt:not json"));
  ASSERT_TRUE(session_->client().wait_for_response("savebin").has_value());
  // A file that exists but does not parse gives null data and no "error" key; only a file that
  // cannot be read gives an error.
  EXPECT_EQ(ask({{"cmd", "getobj"}, {"obj", "text.txt"}}),
            json({{"response", "objects"}, {"data", nullptr}}));

  // With neither "obj" nor "list", getobj stays silent instead of reporting missing parameters as
  // delobj and getbin do.
  expect_silent({{"cmd", "getobj"}});
}

TEST_F(ObjectStore, DelobjRemovesAndFailsWhenNothingIsThere) {
  expect_silent({{"cmd", "saveobj"}, {"obj", "gone"}});
  ASSERT_TRUE(fs::exists(obj() / "gone"));
  expect_silent({{"cmd", "delobj"}, {"obj", "gone"}});
  EXPECT_FALSE(fs::exists(obj() / "gone"));
  EXPECT_TRUE(ask({{"cmd", "getobj"}, {"obj", "gone"}}).contains("error"));
  // The second delete finds nothing and fails with the general message, without the system's
  // reason that getobj gives.
  EXPECT_EQ(ask({{"cmd", "delobj"}, {"obj", "gone"}}), agent_error("delobj", "unknown error"));
  EXPECT_EQ(ask({{"cmd", "delobj"}})["msg"], "missing parameters");
}

TEST_F(ObjectStore, GetbinSendsHeaderAndContentAsOneFrame) {
  // The content has a colon and a line break of its own: only the colons after the command and
  // after the name separate fields, and the rest is taken as it is.
  ASSERT_TRUE(session_->client().send("savebin:notes.txt:line one\nline: two"));
  ASSERT_TRUE(session_->client().wait_for_response("savebin").has_value());
  ASSERT_TRUE(session_->client().send(json({{"cmd", "getbin"}, {"name", "notes.txt"}}).dump()));
  // The frame is compared as raw text because it is not JSON.
  EXPECT_EQ(session_->client().read(), "bin:notes.txt:line one\nline: two");

  // A failed getbin sends two messages, first its own reply with the name wrapped as "bin:nope:",
  // then the general agenterror. Both have to be read before the next ask().
  EXPECT_EQ(ask({{"cmd", "getbin"}, {"name", "nope"}}),
            json({{"response", "getbin"}, {"name", "bin:nope:"}, {"error", "No such file or directory"}}));
  EXPECT_EQ(next(), agent_error("getbin", "unknown error"));
  EXPECT_EQ(ask({{"cmd", "getbin"}})["msg"], "missing parameters");
}

TEST_F(ObjectStore, CacheWritesTheDecodedBytesOfADataUrl) {
  // The media type is made up on purpose: the command must not depend on it.
  expect_silent({{"cmd", "cache"},
                 {"filename", "img.bin"},
                 {"content", "data:whatever/type;base64," + kCachedBase64}});
  EXPECT_EQ(read_file(session_->agent().data() / "cache" / "img.bin"), kCachedBytes);

  // The cases in order: no "data:" prefix, no comma, seven Base64 characters, a blank inside the
  // Base64, no content, no filename. The first four are bad values, and a missing "content" is
  // reported differently from a missing "filename".
  const struct {
    json params;
    json expected;  // the whole reply, or just its "msg"
  } cases[] = {
      {{{"filename", "x"}, {"content", "AP8QQcMo"}}, agent_error("cache", "invalid parameter")},
      {{{"filename", "x"}, {"content", "data:AP8QQcMo"}}, agent_error("cache", "invalid parameter")},
      {{{"filename", "x"}, {"content", "data:a,AP8QQcM"}}, agent_error("cache", "invalid parameter")},
      {{{"filename", "x"}, {"content", "data:a,AP8Q QcMo"}}, agent_error("cache", "invalid parameter")},
      {{{"filename", "x"}}, agent_error("cache", "unknown error")},
      {{{"content", "data:a,AP8QQcMo"}}, "missing parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    json command = c.params;
    command["cmd"] = "cache";
    const json answer = ask(command);
    // A string in expected is compared with "msg" alone, an object with the whole answer.
    EXPECT_EQ(c.expected.is_string() ? answer["msg"] : answer, c.expected);
  }
  // All the failing cases that have a filename use "x", so one check shows that none of them left
  // a file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(session_->agent().data() / "cache" / "x"));
}

TEST_F(ObjectStore, SaveasWritesIntoTheDownloadsFolder) {
  fs::create_directories(downloads());
  // Without a filename the default untitled.bk5 is used. String content is written as it stands,
  // without JSON quotes.
  expect_silent({{"cmd", "saveas"}, {"content", "plain text"}});
  EXPECT_EQ(read_file(downloads() / "untitled.bk5"), "plain text");

  // Content that is not a string is written as compact JSON with sorted keys.
  expect_silent({{"cmd", "saveas"}, {"filename", "set.json"}, {"content", {{"b", 1}, {"a", {1}}}}});
  EXPECT_EQ(read_file(downloads() / "set.json"), R"({"a":[1],"b":1})");

  // Missing content is an error, and the file must not have been created before that was noticed.
  EXPECT_EQ(ask({{"cmd", "saveas"}, {"filename", "empty.bk5"}}), agent_error("saveas", "unknown error"));
  EXPECT_FALSE(fs::exists(downloads() / "empty.bk5"));
}

// Every file below the folders, with its content.
std::map<fs::path, std::string> snapshot(const std::vector<fs::path>& folders) {
  std::map<fs::path, std::string> files;
  for (const auto& folder : folders) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      // The log may grow while the commands run, so only its path is recorded, not its content.
      // Directories also get an empty string, so a new empty folder still shows up as a
      // difference.
      const bool log = entry.path().filename() == "bkagent.log";
      files[entry.path()] = entry.is_regular_file() && !log ? read_file(entry.path()) : "";
    }
  }
  return files;
}

TEST_F(ObjectStore, NamesThatLeaveTheirFolderAreRefusedAndTouchNothing) {
  TempDir outside;
  write_file(outside / "canary", "canary");
  // The folders exist already, so any new file below them would be the commands' doing.
  fs::create_directories(downloads());
  // These two harmless commands make obj/ and cache/ before the snapshot is taken. The second also
  // shows that a data URL with an empty media type is accepted.
  expect_silent({{"cmd", "saveobj"}, {"obj", "inside"}});
  expect_silent({{"cmd", "cache"}, {"filename", "inside"}, {"content", "data:,AA=="}});
  const std::vector<fs::path> watched = {session_->agent().data().path(), session_->agent().home().path(),
                                         outside.path()};
  const auto before = snapshot(watched);

  // From obj/, the first ".." leads to the data folder and the second to the folder holding it,
  // where the outside folder is expected as a sibling. This name thus reaches a real file, while
  // "../x" points at one that should not exist.
  const std::string canary_relative = "../../" + outside.path().filename().string() + "/canary";
  const std::string canary_absolute = (outside / "canary").string();
  // Relative to obj/, cache/ and Downloads/ alike, "../../" is the temporary folder.
  std::vector<std::string> names = {"../x", "a/../../x", canary_relative, canary_absolute};
  // "a/../../x" begins with an ordinary folder and leaves only at the second "..", so looking at
  // the start of a name is not enough to refuse it.
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto refused = [&](const std::string& cmd) { return agent_error(cmd, "invalid parameter"); };
    EXPECT_EQ(ask({{"cmd", "saveobj"}, {"obj", name}}), refused("saveobj"));
    // The logged save is tried as well, since it appends where the plain save replaces.
    EXPECT_EQ(ask({{"cmd", "saveobj"}, {"obj", name}, {"log", true}}), refused("saveobj"));
    EXPECT_EQ(ask({{"cmd", "delobj"}, {"obj", name}}), refused("delobj"));
    // The content is a valid data URL, so only the name can be the reason for the refusal.
    EXPECT_EQ(ask({{"cmd", "cache"}, {"filename", name}, {"content", "data:,AA=="}}), refused("cache"));
    EXPECT_EQ(ask({{"cmd", "saveas"}, {"filename", name}, {"content", "x"}}),
              agent_error("saveas", "unknown error"));
  }
  // Reading commands also get a name that exists on every system.
  names.push_back("/etc/passwd");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // getobj reports a bad name in its own reply format, not as an agenterror.
    EXPECT_EQ(ask({{"cmd", "getobj"}, {"obj", name}}),
              json({{"response", "objects"}, {"error", "invalid object name"}}));
    EXPECT_EQ(ask({{"cmd", "getbin"}, {"name", name}}), agent_error("getbin", "invalid parameter"))
        << "the refusal is the only answer: no bin: frame";
  }
  // Comparing the maps finds files that were added, removed or changed, in the agent's folders and
  // outside them.
  EXPECT_EQ(snapshot(watched), before);
  EXPECT_EQ(read_file(outside / "canary"), "canary");
}

}  // namespace
