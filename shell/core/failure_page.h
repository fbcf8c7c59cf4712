// The shell's own page for a failure (not served by any agent): the texts of a
// ShellFailure and one button per action, which posts the action's name to the
// "shellPage" message handler; on load the page posts "shown:" and the text it shows.
#pragma once

#include <string>

#include "shell_failure.h"

namespace bk::shell {

[[nodiscard]] std::string failure_page_html(const ShellFailure& failure);

}  // namespace bk::shell
