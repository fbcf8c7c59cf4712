/*
 * Finds a Chromium program and runs it once to print a page's DOM after its scripts have run.
 */
#include "headless_chromium.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "temp_dir.h"

namespace bk::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> find_chromium() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // The order of folders on PATH decides first; within one folder "chromium" wins over
    // "chromium-browser".
    for (const char* name : {"chromium", "chromium-browser"}) {
      const fs::path candidate = fs::path(folder) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return std::nullopt;
}

std::string dump_dom(const std::string& chromium, const std::string& url) {
  TempDir profile;
  TempDir output;
  ChildProcess browser(chromium,
                       {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--user-data-dir=" + profile.path().string(),
                        "--virtual-time-budget=60000", "--dump-dom", url},
                       output.path(), {"HOME=" + profile.path().string()});
  // The 90 seconds are real time, while the budget of 60000 ms above is the browser's virtual
  // time. On a time-out status is empty, which never equals 0, so the expectation fails; the
  // browser is then killed on return, before the two folders it uses are destroyed.
  const auto status = browser.wait_for(90s);
  EXPECT_EQ(status, 0) << browser.err();
  return browser.out();
}

}  // namespace bk::test
