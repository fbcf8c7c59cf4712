// The earlier version's cartridge file: shot sizes, shot loads and chokes, as lists
// under "[PELLETS]" and "[CHOKES]" headers, each list led by its length.
#pragma once

#include <nlohmann/json.hpp>

#include "document/migration_text.h"

namespace bk::migration {

// {"shot_sizes": [...], "shot_loads": [...], "chokes": [...]}; empty lists for no lines.
nlohmann::json read_cartridges(const Lines& lines);

}  // namespace bk::migration
