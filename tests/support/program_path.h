// Finding a program the tests start on PATH, as a shell would.
#pragma once

#include <optional>
#include <string>

namespace bk::test {

// The first executable called name in PATH's folders; none when it is not installed.
std::optional<std::string> find_program(const std::string& name);

}  // namespace bk::test
