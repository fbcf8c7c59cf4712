// What the shell does with an address or file it is asked to open (on its command line
// or from the desktop): its own URL schemes and its document files.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace bk::shell {

struct OpenProjection {};
struct OpenDocument {
  std::string path;  // handed to the agent as an "open" command with the file
};
struct ImportResource {
  std::string path;  // only logged
};
struct NothingToOpen {};

using LaunchRequest = std::variant<NothingToOpen, OpenProjection, OpenDocument, ImportResource>;

// uri is a URI ("brask5://…", "tolva://…", "file:///…") or a plain local path.
LaunchRequest classify_launch_request(std::string_view uri);

}  // namespace bk::shell
