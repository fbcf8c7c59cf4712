#include "launch_request.h"

#include "file_url.h"

namespace bk::shell {

namespace {

bool ends_with_no_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The local path of a file URL, decoded so that the agent can read the file; other
// texts lose a leading "file://" only.
std::string document_path(std::string_view uri) {
  if (auto path = local_path_of_file_url(uri)) return std::move(*path);
  if (uri.starts_with("file://")) uri.remove_prefix(7);
  return std::string(uri);
}

}  // namespace

LaunchRequest classify_launch_request(std::string_view uri) {
  if (uri.starts_with("tolva://proj") ||
      (uri.starts_with("brask5://") && uri.find("?role=projection") != std::string_view::npos)) {
    return OpenProjection{};
  }
  if (ends_with_no_case(uri, "bk5")) return OpenDocument{document_path(uri)};
  if (ends_with_no_case(uri, "kpx")) return ImportResource{document_path(uri)};
  return NothingToOpen{};
}

}  // namespace bk::shell
