// Waiting for a child process to end within a limit, on a pidfd (readable once the child
// has ended) instead of looking again and again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace bk::platform {

// The child's wait status once it ended within limit (it is reaped); none when it still
// runs then; the error text when it cannot be waited for.
[[nodiscard]] std::expected<std::optional<int>, std::string> wait_child_for(
    pid_t pid, std::chrono::milliseconds limit);

}  // namespace bk::platform
