/*
 * Decides by scheme whether an address may be opened, and returns it unchanged or the reason for
 * refusal. check_open_url goes through the cases in order: web, mail, then file. A file URL is
 * decoded to a local path, which must lie in one of the given folders once links are resolved.
 */
#include "open_policy.h"

#include <fmt/format.h>

#include "file_url.h"

namespace bk::shell {

namespace fs = std::filesystem;

namespace {

bool has_control_characters(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A web address needs a host after the "//".
bool is_web_url(std::string_view url) {
  for (const std::string_view scheme : {"http", "https"}) {
    if (!has_scheme(url, scheme)) continue;
    const std::string_view rest = url.substr(scheme.size() + 1);
    return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
  }
  return false;
}

// The folder itself or anything below it. Symbolic links are resolved as far as the
// path exists, so a link cannot lead outside.
bool is_inside(const fs::path& path, const fs::path& folder) {
  std::error_code error;
  const fs::path real = fs::weakly_canonical(path, error);
  if (error) return false;
  const fs::path base = fs::weakly_canonical(folder, error);
  if (error || base.empty()) return false;
  auto p = real.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    // Whole path elements are compared, so "/data2/x" is not taken for something inside "/data".
    if (p == real.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> check_open_url(
    std::string_view url, const std::vector<fs::path>& file_folders) {
  if (url.empty()) return std::unexpected("empty address");
  if (has_control_characters(url)) return std::unexpected("control characters in the address");
  if (is_web_url(url)) return std::string(url);
  if (has_scheme(url, "mailto")) return std::string(url);
  if (has_scheme(url, "file")) {
    const auto path = local_path_of_file_url(url);
    // A relative path would be resolved against the working directory, so it is refused before the
    // folder test.
    if (!path || !fs::path(*path).is_absolute()) {
      return std::unexpected("not a local file address");
    }
    for (const auto& folder : file_folders) {
      if (!folder.empty() && is_inside(*path, folder)) return std::string(url);
    }
    return std::unexpected(fmt::format("{} is outside the data and downloads folders", *path));
  }
  return std::unexpected("only http, https, mailto and file addresses are opened");
}

}  // namespace bk::shell
