// Finding a program on PATH and running it with an argument vector (no shell), waiting
// a bounded time: the caller's thread is the event loop, which must not hang on it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bk::platform {

// The first entry of search_path (colon-separated) that holds an executable regular
// file called name. Empty and relative entries are skipped: they would depend on the
// agent's current folder.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view search_path);
// The same with this process's PATH (none set: nothing is found).
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Runs program with args (argv[0] is the program's path), stdin from /dev/null and none
// of the agent's other descriptors, and waits for it. Succeeds when it exits with status 0. A program still running after
// limit is killed and reaped; that, a spawn failure, a non-zero exit or a signal is
// the error, in words.
std::expected<void, std::string> run_and_wait(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit);

}  // namespace bk::platform
