/*
 * Runs an installed Chromium once per page and hands back the DOM it prints. It can also build a
 * copy of the console in which one more page loads a test's script.
 */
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
  // Both folders are declared before the browser, so they outlive it and its profile and output
  // stay in place until it is gone.
  TempDir profile;
  TempDir output;
  ChildProcess browser(chromium,
                       {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--user-data-dir=" + profile.path().string(),
                        "--virtual-time-budget=60000", "--dump-dom", url},
                       output.path(), {"HOME=" + profile.path().string()});
  // These 90 seconds are real time; the budget of 60000 ms is virtual time, which Chromium can run
  // through faster.
  const auto status = browser.wait_for(90s);
  EXPECT_EQ(status, 0) << browser.err();
  return browser.out();
}

void copy_console_with_script(const std::filesystem::path& ui, const std::filesystem::path& to,
                              const std::string& page, const std::string& script_name,
                              const std::string& script) {
  std::filesystem::copy(ui, to, std::filesystem::copy_options::recursive);
  std::string main = read_file(ui / "main.html");
  const auto head_end = main.find("</head>");
  // A failed ASSERT_NE returns from this function only: the caller goes on, with the files copied
  // but neither page nor script written.
  ASSERT_NE(head_end, std::string::npos) << main;
  main.insert(head_end, "<script src=\"" + script_name + "\"></script>\n");
  write_file(to / page, main);
  write_file(to / script_name, script);
}

}  // namespace bk::test
