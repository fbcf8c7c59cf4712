// The earlier version's shooters file (shooters and their guns) and squads file, both
// "Key: value" lines grouped by the key that starts each record.
#pragma once

#include <nlohmann/json.hpp>

#include "document/migration_text.h"

namespace bk::migration {

struct People {
  nlohmann::json shooters = nlohmann::json::array();
  nlohmann::json firearms = nlohmann::json::array();
};

// cartridges is read_cartridges' object: barrels copy their choke from it and find their
// pellet count in its shot loads.
People read_shooters(const Lines& lines, const nlohmann::json& cartridges);

// A barrel's point-of-impact record; prefix is "Barrel 1" or "Barrel 2".
nlohmann::json firearm_poi(const Group& group, std::string_view prefix);

nlohmann::json read_squads(const Lines& lines);

}  // namespace bk::migration
