/*
 * Takes a file URL apart in order, scheme, slashes, host and path, and gives none at the first
 * part that does not fit; only the path is percent-decoded.
 */
#include "file_url.h"

namespace bk::shell {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the percent sign: "%41" passes with i + 2 = 2 below size 3, while
    // "%4" fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    // A NUL would end the path early wherever it is used as a C string.
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

}  // namespace

bool has_scheme(std::string_view text, std::string_view scheme) {
  if (text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (lower(text[i]) != lower(scheme[i])) return false;
  }
  return true;
}

std::optional<std::string> local_path_of_file_url(std::string_view url) {
  if (!has_scheme(url, "file")) return std::nullopt;
  url.remove_prefix(5);
  if (!url.starts_with("//")) return std::nullopt;
  url.remove_prefix(2);
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = url.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view path = url.substr(slash);
  // Cut before decoding, so an escaped question mark stays in the name: "/a%3Fb?x" gives "/a?b".
  path = path.substr(0, path.find_first_of("?#"));
  return percent_decode(path);
}

}  // namespace bk::shell
