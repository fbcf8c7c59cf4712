// The jig's serial line: 115200 baud 8N1 without flow control, 100 ms for every read
// and write. The port is held as the jig's in the port claims while it is open.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "vorn/jig.h"

namespace bk::vorn {

[[nodiscard]] std::expected<std::unique_ptr<JigLine>, std::string> open_jig_line(const std::string& path);

}  // namespace bk::vorn
