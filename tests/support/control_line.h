// One exchange on an emulator's control socket: a command line out, its answer line back.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace bk::test {

// The answer line without its line break, or empty when none came in time.
std::string control_exchange(const std::filesystem::path& socket_path, const std::string& line,
                             std::chrono::milliseconds timeout);

}  // namespace bk::test
