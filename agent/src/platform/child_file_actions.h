// The descriptors a program the agent starts begins with: stdin from /dev/null, the
// agent's stdout and stderr, and nothing else. Sockets are opened without close-on-exec
// (Asio does not set it), so without this a browser started by the opener would keep the
// agent's listening ports bound after the agent has ended.
#pragma once

#include <spawn.h>

namespace bk::platform {

// Initialises actions for posix_spawn; 0 or the error number. The caller destroys them.
int init_child_file_actions(posix_spawn_file_actions_t& actions);

}  // namespace bk::platform
