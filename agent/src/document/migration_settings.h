// The earlier version's settings file: room, wind, timing and display settings as
// key=value lines, each with a type and a default, plus the recently used layouts.
#pragma once

#include <nlohmann/json.hpp>

#include "document/migration_text.h"

namespace bk::migration {

// Every settings member of the migration object, read from the lines; a key that is
// missing or whose value does not parse as its type takes its default.
nlohmann::json read_settings(const Lines& lines);

}  // namespace bk::migration
