// The upload header "{kind}:{name}:{payload}" shared by WebSocket "savebin:" frames and
// the host bridge: where the colons may lie, what counts as the name, and frames cut
// short anywhere.
#include "common/savebin_frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using bk::parse_upload_frame;

struct Expected {
  std::string kind;
  std::string name;
  std::string payload;
};

std::optional<Expected> parsed(std::string_view frame, std::size_t limit) {
  const auto result = parse_upload_frame(frame, limit);
  if (!result) return std::nullopt;
  return Expected{std::string(result->kind), std::string(result->name),
                  std::string(result->payload)};
}

void expect_frame(const std::optional<Expected>& got, const std::optional<Expected>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_EQ(got->kind, want->kind);
  EXPECT_EQ(got->name, want->name);
  EXPECT_EQ(got->payload, want->payload);
}

TEST(UploadFrame, SplitsAtTheFirstTwoColonsWithinTheLimit) {
  const std::string long_name(247, 'n');  // "savebin:" + name + ":" is exactly 256 bytes
  const struct {
    std::string frame;
    std::size_t limit;
    std::optional<Expected> want;
  } cases[] = {
      {"savebin:notes.txt:line one\nline: two", 256,
       Expected{"savebin", "notes.txt", "line one\nline: two"}},
      {"savebin:a:", 256, Expected{"savebin", "a", ""}},
      {"savebin::data", 256, Expected{"savebin", "", "data"}},
      {"other:x:y", 64, Expected{"other", "x", "y"}},
      {":x:y", 64, Expected{"", "x", "y"}},
      // Bytes that are not text may follow the header.
      {std::string("savebin:bin:\xff\x00\xfe", 15), 64,
       Expected{"savebin", "bin", std::string("\xff\x00\xfe", 3)}},
      {"savebin:" + long_name + ":tail", 256, Expected{"savebin", long_name, "tail"}},
      // The second colon one byte past the limit.
      {"savebin:" + long_name + "n:tail", 256, std::nullopt},
      {"savebin:" + std::string(300, 'n') + ":late", 256, std::nullopt},
      // The same header passes one way in and not the other.
      {"savebin:" + std::string(60, 'n') + ":x", 256, Expected{"savebin", std::string(60, 'n'), "x"}},
      {"savebin:" + std::string(60, 'n') + ":x", 64, std::nullopt},
      {"", 256, std::nullopt},
      {"savebin", 256, std::nullopt},
      {"savebin:name-without-end", 256, std::nullopt},
      // Kind and name must be UTF-8; a character cut in two is not.
      {"savebin:n\xc3:x", 256, std::nullopt},
      {"save\xff:n:x", 256, std::nullopt},
      {"savebin:n\xc3\xa4me:x", 256, Expected{"savebin", "n\xc3\xa4me", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 40) + " limit " + std::to_string(c.limit));
    expect_frame(parsed(c.frame, c.limit), c.want);
  }
}

// A frame cut short at every offset: before its second colon it is no frame at all, after
// it the name is whole and the payload is whatever arrived.
TEST(UploadFrame, FrameCutAtEveryOffset) {
  const std::string frame = "savebin:n\xc3\xa4me.bin:pay:load\n";
  const std::size_t second_colon = frame.find(':', 8);
  for (std::size_t length = 0; length <= frame.size(); ++length) {
    SCOPED_TRACE(length);
    const std::string cut = frame.substr(0, length);
    if (length <= second_colon) {
      expect_frame(parsed(cut, 256), std::nullopt);
    } else {
      expect_frame(parsed(cut, 256),
                   Expected{"savebin", "n\xc3\xa4me.bin", frame.substr(second_colon + 1,
                                                                      length - second_colon - 1)});
    }
  }
}

}  // namespace
