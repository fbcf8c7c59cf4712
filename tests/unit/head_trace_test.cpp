// The head trace file a link writes, and where the options send it.
#include "simulator/head_trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process/agent_options.h"
#include "temp_dir.h"

namespace bk {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

TEST(HeadTraceFile, FramesBothWaysInTheirOrderOneALine) {
  test::TempDir folder;
  const auto traces = folder / "traces";  // made when missing
  {
    auto trace = HeadTrace::create(traces, "/dev/ttyUSB0");
    ASSERT_TRUE(trace.has_value()) << trace.error();
    (*trace)->sent({0x02, 0x84});
    (*trace)->received({0x02, 0x55});
    (*trace)->flush();
    (*trace)->sent({0x03, 0x85, 0x0F});
  }
  const auto files = files_in(traces);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with("-dev_ttyUSB0.trace")) << files[0];
  const std::string text = test::read_file(files[0]);
  std::vector<std::string> frames;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.starts_with("#")) {
      continue;
    }
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    ASSERT_GT(space, 0u) << line;
    EXPECT_EQ(line.find_first_not_of("0123456789"), space) << "microseconds first: " << line;
    frames.push_back(line.substr(space + 1));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"tx 02 84", "rx 02 55", "tx 03 85 0F"}));
  EXPECT_NE(text.find("# link /dev/ttyUSB0\n"), std::string::npos) << text;
}

TEST(HeadTraceFile, ALinkWithoutAFrameLeavesNoFileAndTwoLinksTwoFiles) {
  test::TempDir folder;
  { ASSERT_TRUE(HeadTrace::create(folder.path(), "/dev/pts/3").has_value()); }
  EXPECT_TRUE(files_in(folder.path()).empty());
  {
    auto first = HeadTrace::create(folder.path(), "/dev/pts/3");
    auto second = HeadTrace::create(folder.path(), "/dev/pts/3");
    ASSERT_TRUE(first && second);
    (*first)->sent({0x02, 0x84});
    (*second)->sent({0x02, 0x84});
  }
  EXPECT_EQ(files_in(folder.path()).size(), 2u);
}

TEST(HeadTraceFolder, TheOptionElseTheConfigKeyElseNone) {
  test::TempDir data;
  struct Case {
    const char* label;
    std::optional<fs::path> option;
    std::optional<nlohmann::json> config;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"nothing asked", std::nullopt, std::nullopt, std::nullopt},
      {"the option", "/var/traces", nlohmann::json{{"record_heads", "/elsewhere"}}, "/var/traces"},
      {"an absolute key", std::nullopt, nlohmann::json{{"record_heads", "/var/t"}}, "/var/t"},
      {"a relative key: in the data folder", std::nullopt, nlohmann::json{{"record_heads", "traces"}},
       data.path() / "traces"},
      {"an empty key", std::nullopt, nlohmann::json{{"record_heads", ""}}, std::nullopt},
      {"a key that is no text", std::nullopt, nlohmann::json{{"record_heads", true}}, std::nullopt},
      {"a config without the key", std::nullopt, nlohmann::json{{"extra_ports", nlohmann::json::array()}},
       std::nullopt},
      {"a config that is no object", std::nullopt, nlohmann::json::array({"record_heads"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AgentOptions options{.data = DataFolder(data.path())};
    options.record_heads = c.option;
    options.config = c.config;
    EXPECT_EQ(head_trace_folder(options), c.expected);
  }
}

}  // namespace
}  // namespace bk
