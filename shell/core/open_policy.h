// Which addresses a page may have the desktop open: web pages, mail, and files inside
// the folders the shell hands out (the data folder, the downloads folder).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bk::shell {

// The URL to hand to the desktop's opener, or why it is refused.
std::expected<std::string, std::string> check_open_url(
    std::string_view url, const std::vector<std::filesystem::path>& file_folders);

}  // namespace bk::shell
