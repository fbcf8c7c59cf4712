// The earlier version's shooting-ground layouts: one ".wdf" file per layout in the
// layouts folder, with stand, trap and target lines.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "document/migration_text.h"

namespace bk::migration {

// One layout from its lines. Values missing from a line are 0.
nlohmann::json read_layout(const std::string& name, const Lines& lines);

// Every layout of the folder, by file name; an unreadable folder gives none.
nlohmann::json read_layouts(const std::filesystem::path& folder);

}  // namespace bk::migration
