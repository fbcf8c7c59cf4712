#include "headless_chromium.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "child_process.h"
#include "program_path.h"
#include "temp_dir.h"

namespace bk::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> find_chromium() {
  if (auto found = find_program("chromium")) return found;
  return find_program("chromium-browser");
}

std::string dump_dom(const std::string& chromium, const std::string& url) {
  TempDir profile;
  TempDir output;
  ChildProcess browser(chromium,
                       {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--user-data-dir=" + profile.path().string(),
                        "--virtual-time-budget=60000", "--dump-dom", url},
                       output.path(), {"HOME=" + profile.path().string()});
  const auto status = browser.wait_for(90s);
  EXPECT_EQ(status, 0) << browser.err();
  return browser.out();
}

}  // namespace bk::test
