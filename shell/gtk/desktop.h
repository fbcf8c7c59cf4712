// What the shell asks of the desktop: opening addresses with the user's applications.
#pragma once

#include <string>

namespace bk::shell {

// Hands an address that passed the open rules to the desktop's default application.
void open_with_desktop(const std::string& url);

}  // namespace bk::shell
