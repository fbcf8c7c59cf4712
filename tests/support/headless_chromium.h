// Headless Chromium for the tests that check what a page does in a real browser.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bk::test {

// The chromium (or chromium-browser) program on PATH; none when it is not installed.
std::optional<std::string> find_chromium();

// The page's DOM as Chromium leaves it after running url with up to a minute of virtual
// time, in a profile of its own. A browser that fails or hangs fails the current test
// (not fatally) and gives what it printed so far.
std::string dump_dom(const std::string& chromium, const std::string& url);

// The console's files from ui copied to `to`, plus `page`: its main.html with the script
// file `script_name` (written there with `script`) loaded before anything else, so a test
// can drive or hold the page. A main.html without a head fails the current test.
void copy_console_with_script(const std::filesystem::path& ui, const std::filesystem::path& to,
                              const std::string& page, const std::string& script_name,
                              const std::string& script);

}  // namespace bk::test
