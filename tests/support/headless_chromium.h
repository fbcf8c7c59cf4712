// Headless Chromium for the tests that check what a page does in a real browser.
#pragma once

#include <optional>
#include <string>

namespace bk::test {

// The chromium (or chromium-browser) program on PATH; none when it is not installed.
std::optional<std::string> find_chromium();

// The page's DOM as Chromium leaves it after running url with up to a minute of virtual
// time, in a profile of its own. A browser that fails or hangs fails the current test
// (not fatally) and gives what it printed so far.
std::string dump_dom(const std::string& chromium, const std::string& url);

}  // namespace bk::test
