// The protobuf library's own messages reach the agent's log, once per message decoded,
// and never standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "log_capture.h"
#include "proto/codec.h"
#include "proto/messages.h"

namespace bk::prov {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Standard error sent to a file while it lives; what was written there.
class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StandardErrorCapture() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

TEST(ProtobufLog, AStringFieldThatIsNotUtf8IsLoggedOncePerMessageAndNotOnStandardError) {
  test::LogCapture log;
  // WifiConnectedState { ip4_addr (1): C3 28 }, a string that is not UTF-8.
  const Bytes bad = {0x0A, 0x02, 0xC3, 0x28};
  StandardErrorCapture standard_error;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(decode_message<WifiConnectedState>(bad).has_value());
  {
    // However much the library says about one message, one line.
    const LibraryLogScope one_message;
    GOOGLE_LOG(ERROR) << "first complaint";
    GOOGLE_LOG(ERROR) << "second complaint";
  }
  EXPECT_EQ(standard_error.text(), "");
  EXPECT_EQ(log.count("UTF-8"), 3u) << log.text();
  EXPECT_EQ(log.count("first complaint"), 1u) << log.text();
  EXPECT_EQ(log.count("second complaint"), 0u) << log.text();
  EXPECT_EQ(log.count("[DEBUG] proto::library: protobuf error"), 4u) << log.text();
}

}  // namespace
}  // namespace bk::prov
