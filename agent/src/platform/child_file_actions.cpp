#include "platform/child_file_actions.h"

#include <fcntl.h>
#include <unistd.h>

namespace bk::platform {

int init_child_file_actions(posix_spawn_file_actions_t& actions) {
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) return error;
  int error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (error != 0) posix_spawn_file_actions_destroy(&actions);
  return error;
}

}  // namespace bk::platform
