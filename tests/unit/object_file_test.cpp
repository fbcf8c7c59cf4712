#include "platform/object_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_write.h"
#include "platform/object_store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bk::ObjectFile;
using bk::test::read_file;
using bk::test::TempDir;
using bk::test::write_file;
using nlohmann::json;
using namespace std::string_view_literals;
using namespace std::string_literals;

// Every test gets a data folder of its own.
class ObjectFileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(obj()); }

  fs::path obj() const { return data_ / "obj"; }
  ObjectFile file(const std::string& name) const { return ObjectFile(obj() / name); }
  bk::ObjectStore store() const { return bk::ObjectStore(bk::DataFolder(data_.path())); }

  // A log of the given values written by append; the offset of each record.
  std::vector<std::uint64_t> make_log(const std::string& name, const std::vector<json>& values) {
    std::vector<std::uint64_t> offsets;
    for (const auto& value : values) {
      // ASSERT_TRUE cannot be used in a function that returns a value. A failed append is recorded
      // and 0 takes its slot, so offsets[i] still belongs to values[i].
      const auto offset = file(name).append(value);
      EXPECT_TRUE(offset.has_value()) << offset.error();
      offsets.push_back(offset.value_or(0));
    }
    return offsets;
  }

  // The fallback is a string and not null, because null is a valid result for a document that does
  // not parse and would hide a failed read.
  static json read(const ObjectFile& object) {
    const auto value = object.read_json();
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or(json("read failed"));
  }

  // Builds the expected bytes: 4 of signature, 4 of length, 8 zeros, then the body. The body
  // {"a":1} has 7 bytes, so its length field is 07 00 00 00 and the record takes 23. The sv suffix
  // keeps the zero bytes of the signature, which a plain C string would cut at.
  static std::string record(std::string_view body, std::string_view signature = "\xB4\x00\xB4\x00"sv) {
    std::string bytes(signature);
    const auto length = static_cast<std::uint32_t>(body.size());
    // The cast keeps the low eight bits of each shift, lowest byte first: a length of 300 is
    // written as 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(length >> shift));
    bytes.append(8, '\0');
    return bytes + std::string(body);
  }

  TempDir data_;
};

const std::vector<json> kThree = {
    {{"cmd", "saveobj"}, {"obj", "log"}, {"n", 1}},
    {{"n", 2}, {"text", "zwei ü"}},
    {{"list", {1, 2, 3}}},
};

TEST_F(ObjectFileTest, RecordLogReadsBackInOrderWithOffsetsAtPriorLengths) {
  const auto offsets = make_log("log", kThree);
  const std::string bytes = read_file(obj() / "log");
  // Each record starts where the file ended: right after the previous record.
  std::uint64_t expected = 0;
  for (std::size_t i = 0; i < kThree.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(offsets[i], expected);
    // The size counts bytes, so the ü in the second value adds two. The first value dumps to 35
    // bytes, which puts the second record at offset 51.
    expected += 16 + kThree[i].dump().size();
  }
  EXPECT_EQ(bytes.size(), expected);
  EXPECT_EQ(bytes.substr(0, 16 + kThree[0].dump().size()), record(kThree[0].dump()))
      << "signature, little-endian length, eight zero bytes, compact body";
  EXPECT_EQ(read(file("log")), json(kThree));
}

TEST_F(ObjectFileTest, LogCutInsideItsLastRecordGivesTheRecordsBeforeIt) {
  const auto offsets = make_log("full", kThree);
  const std::string full = read_file(obj() / "full");
  const std::size_t last = offsets.back();
  const json first_two = {kThree[0], kThree[1]};
  // The cuts fall on the record's start, inside and after the signature, after the length, inside
  // the zeros, after a full header with no body, one byte into the body and one byte before its
  // end.
  for (const std::size_t cut : {last, last + 1, last + 4, last + 8, last + 15, last + 16,
                                last + 17, full.size() - 1}) {
    SCOPED_TRACE(cut);
    write_file(obj() / "cut", full.substr(0, cut));
    EXPECT_EQ(read(file("cut")), first_two);
  }
}

TEST_F(ObjectFileTest, BrokenRecordStopsTheLog) {
  const std::string good = record(R"({"a":1})");
  const struct {
    const char* what;
    std::string broken;
  } cases[] = {
      {"body not JSON", record("{bad")},
      {"wrong signature", record(R"({"b":2})", "\xB4\x00\xB4\x01"sv)},
      {"length past the end", record(R"({"b":2})").substr(0, 4) + std::string("\xFF\xFF\x00\x00", 4) +
                                  std::string(8, '\0') + R"({"b":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The good record after the broken one shows that reading stops: a reader that skipped ahead
    // to the next signature would return two values.
    write_file(obj() / "broken", good + c.broken + good);
    EXPECT_EQ(read(file("broken")), json::parse(R"([{"a":1}])"));
  }
}

TEST_F(ObjectFileTest, DocumentsThatAreNotJsonReadAsNull) {
  // Unparsable content is a successful read of null, unlike a missing file, which is an error. The
  // last text is one byte short of a full signature.
  for (const std::string& text : {"not json"s, ""s, "{\"a\":"s, "\xB4\x00\xB4"s}) {
    SCOPED_TRACE(testing::PrintToString(text));
    write_file(obj() / "doc", text);
    EXPECT_EQ(read(file("doc")), json(nullptr));
  }
}

TEST_F(ObjectFileTest, DocumentRoundTripIsCompactSortedJsonAndReplacesALog) {
  // The log is there first so that write has to replace it whole; appending, or leaving old bytes
  // behind, would fail the exact comparison below.
  make_log("doc", kThree);
  const json value = json::parse(R"({ "z": 1, "a": { "y": [1, 2], "b": "x" }, "m": null })");
  ASSERT_TRUE(file("doc").write(value).has_value());
  EXPECT_EQ(read_file(obj() / "doc"), R"({"a":{"b":"x","y":[1,2]},"m":null,"z":1})");
  EXPECT_EQ(read(file("doc")), value);
}

TEST_F(ObjectFileTest, ReadAndRemoveOfAMissingObjectFail) {
  const auto value = file("missing").read_json();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), "No such file or directory");
  EXPECT_FALSE(file("missing").remove().has_value());

  write_file(obj() / "present", "{}");
  EXPECT_TRUE(file("present").remove().has_value());
  EXPECT_FALSE(fs::exists(obj() / "present"));
}

// Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
// ignored the write reports an error instead, and append can clean up.
TEST_F(ObjectFileTest, FailedAppendLeavesTheLogReadableAndAppendable) {
  make_log("log", {kThree[0]});
  const auto size = fs::file_size(obj() / "log");
  // A file size limit stands in for a full disk: the write stops part-way.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  // Room for 20 more bytes lets the 16-byte header and 4 body bytes through, while the whole
  // record needs 126. Only the soft limit is lowered, so it can be raised again without
  // privileges.
  limit.rlim_cur = size + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto failed = file("log").append({{"big", std::string(100, 'x')}});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(fs::file_size(obj() / "log"), size) << "the partial record is taken back";
  const auto next = file("log").append(kThree[1]);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, size);
  EXPECT_EQ(read(file("log")), json({kThree[0], kThree[1]}));
}

TEST_F(ObjectFileTest, DirMatchesPrefixStarSuffix) {
  for (const char* name : {"a1.json", "a2.txt", "ab.json", "b1.json", "a_b", "a_b_c",
                           "a\xFF.json", ".ab.json.tmp-Xy12Zq"}) {
    write_file(obj() / name, "{}");
  }
  const struct {
    std::string pattern;
    std::vector<std::string> expected;  // sorted
  } cases[] = {
      {"a*.json", {"a1.json", "ab.json"}},
      {"*.json", {"a1.json", "ab.json", "b1.json"}},
      {"a", {"a1.json", "a2.txt", "a_b", "a_b_c", "ab.json"}},
      {"a*b", {"a_b"}},
      {"a*b*c", {"a_b"}},
      {"", {"a1.json", "a2.txt", "a_b", "a_b_c", "ab.json", "b1.json"}},
      {"*", {"a1.json", "a2.txt", "a_b", "a_b_c", "ab.json", "b1.json"}},
      {"zz*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto names = store().dir(c.pattern);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.expected);
  }
}

TEST_F(ObjectFileTest, DirOfAMissingFolderIsEmpty) {
  fs::remove_all(obj());
  EXPECT_TRUE(store().dir("").empty());
}

TEST_F(ObjectFileTest, BinaryObjectsRoundTripWithPrefixAndStayInside) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xFF, 'a', '\n'};
  ASSERT_TRUE(store().save_binary("sub/blob", bytes).has_value());
  const auto read = store().read_binary("sub/blob", "bin:sub/blob:");
  ASSERT_TRUE(read.has_value()) << read.error();
  const std::string expected = std::string("bin:sub/blob:") + std::string("\0\xFF" "a\n", 4);
  EXPECT_EQ(std::string(read->begin(), read->end()), expected);

  write_file(data_ / "secret", "secret");
  for (const char* name : {"../secret", "a/../../secret", "/etc/passwd", "", "."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(store().named(name).has_value());
    EXPECT_FALSE(store().read_binary(name, "").has_value());
    EXPECT_FALSE(store().save_binary(name, bytes).has_value());
  }
  EXPECT_EQ(read_file(data_ / "secret"), "secret");
}

class ObjectFileAtomicWrite : public ::testing::Test {
 protected:
  // Names in the folder other than the ones a test made itself.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    // Directory iteration also returns names that start with a dot, so a temporary file left
    // behind would be seen.
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  TempDir folder_;
};

TEST_F(ObjectFileAtomicWrite, ReplacesContentKeepsModeLeavesNoTemporary) {
  const fs::path target = folder_ / "doc";
  ASSERT_TRUE(bk::files::write_file_atomically(target, "first").has_value());
  EXPECT_EQ(read_file(target), "first");
  // Replacing a file by rename puts a new file in its place, so the old mode survives only if it
  // is carried over.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(bk::files::write_file_atomically(target, std::string("sec\0nd", 6)).has_value());
  EXPECT_EQ(read_file(target), std::string("sec\0nd", 6));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names(), std::vector<std::string>{"doc"});
}

TEST_F(ObjectFileAtomicWrite, FailedRenameLeavesTheOldTargetAndNoTemporary) {
  // A non-empty folder cannot be renamed over.
  const fs::path target = folder_ / "doc";
  write_file(target / "inside", "old");
  const auto written = bk::files::write_file_atomically(target, "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(written.error().empty());
  EXPECT_EQ(read_file(target / "inside"), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"doc"});

  // With the parent folder absent the call fails, and the name check below shows that it does not
  // create that folder.
  EXPECT_FALSE(bk::files::write_file_atomically(folder_ / "missing" / "doc", "x").has_value());
  EXPECT_EQ(names(), std::vector<std::string>{"doc"});
}

}  // namespace
