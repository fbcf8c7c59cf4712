/*
 * Gathers the readers' results into one migration object. The settings file decides whether there
 * is a result at all, so it is read before the others. check_migration is the logged way in: it
 * derives the file paths from a folder and passes them to from_files.
 */
#include "document/migration.h"

#include "document/migration_cartridges.h"
#include "document/migration_layouts.h"
#include "document/migration_people.h"
#include "document/migration_settings.h"
#include "document/migration_text.h"
#include "platform/log.h"

namespace bk::migration {
namespace {
constexpr std::string_view kModule = "document::migration";
}

SourceFiles source_files(const std::filesystem::path& folder) {
  return {folder / "brask.ini", folder / "brask.usf", folder / "brask.sqd", folder / "brask.ccc",
          folder / "CDLayouts"};
}

std::optional<nlohmann::json> from_files(const SourceFiles& files) {
  const auto settings_text = read_text(files.settings);
  if (!settings_text) {
    log::info(kModule, "settings file {} not read: {}", files.settings.string(),
              settings_text.error());
    return std::nullopt;
  }
  // Cartridges must be read before the shooters file, because firearms there refer to shot loads
  // and chokes by index and are resolved against these lists.
  const nlohmann::json cartridges = read_cartridges(read_lines(files.cartridges));
  People people = read_shooters(read_lines(files.shooters), cartridges);
  nlohmann::json squads = read_squads(read_lines(files.squads));
  nlohmann::json layouts = read_layouts(files.layouts);

  // The settings form the base object, so the keys set below replace settings of the same name.
  nlohmann::json migration = read_settings(split_lines(*settings_text));
  migration["ccc"] = cartridges;
  migration["shooters"] = std::move(people.shooters);
  migration["firearms"] = std::move(people.firearms);
  migration["squads"] = std::move(squads);
  migration["layouts"] = std::move(layouts);
  return migration;
}

std::optional<nlohmann::json> check_migration(const std::filesystem::path& folder) {
  log::info(kModule, "check_migration path={}", folder.string());
  auto result = from_files(source_files(folder));
  // An absent result is logged as null.
  log::info(kModule, "migration_ini={}", result ? *result : nlohmann::json(nullptr));
  return result;
}

}  // namespace bk::migration
