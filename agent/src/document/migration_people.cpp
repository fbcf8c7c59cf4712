/*
 * Turns groups of key and value lines into shooter, firearm and squad records. Which key a group
 * holds decides its kind, and the record builders then pick out the other keys, with defaults for
 * some of them. Firearms also need the JSON from read_cartridges, because their barrels store
 * indexes into its lists. Squads depend on the order of groups, as members carry no squad name of
 * their own.
 */
#include "document/migration_people.h"

#include <string>

#include "common/message.h"

namespace bk::migration {
namespace {

using nlohmann::json;

// Goes through json_f32 so that a fallback such as 0.02f is written 0.02.
json f32(const Group& group, const std::string& key, float fallback = 0.0f) {
  return json_f32(group_f32(group, key, fallback));
}

// Gives a shared null for a missing key, and for a value that is not an object, since find then
// returns end(). Lookups can thus be chained without checks. Otherwise the reference points into
// the object passed in, which must outlive it.
const json& member(const json& object, const char* key) {
  static const json none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// The entry at index of one of the cartridge file's lists, or null.
json entry(const json& list, std::uint32_t index) {
  // The range is tested first because a const JSON array does not check its index.
  return list.is_array() && index < list.size() ? list[index] : json(nullptr);
}

json shooter(const Group& group) {
  return {{"name", group_text(group, "User name")},
          {"user_id", group_u32(group, "UserID")},
          {"eye_height", f32(group, "User eye height", 1.5f)},
          {"handicap", f32(group, "Handicap")},
          {"shotgun_index", group_u32(group, "GunIndex")},
          {"rifle_index", group_u32(group, "RifleIndex")}};
}

// The prefix completes the keys, so "Barrel 1" reads "Barrel 1 shot weight" and the like.
json barrel(const Group& group, const std::string& prefix, const json& cartridges) {
  const std::uint32_t weight = group_u32(group, prefix + " shot weight");
  const std::uint32_t size = group_u32(group, prefix + " shot size");
  // A load lists a pellet count for each shot size.
  const json load = entry(member(cartridges, "shot_loads"), weight);
  // Weight 2 and size 4 pick shot_loads[2], then its num_pellets[4]. If either index is out of
  // range, the pellets are null.
  const json pellets = load.is_object() ? entry(member(load, "num_pellets"), size) : json(nullptr);
  // The choke is copied in as a whole record or null, while weight and size stay indexes beside
  // the pellet count found through them.
  return {{"choke", entry(member(cartridges, "chokes"), group_u32(group, prefix + " choke"))},
          {"cartridge", group_u32(group, prefix + " cartridge")},
          {"shot_weight", weight},
          {"shot_size", size},
          {"shot_pellets", pellets},
          {"muzzle_velocity", f32(group, prefix + " velocity")},
          {"poi", firearm_poi(group, prefix)}};
}

json firearm(const Group& group, const json& cartridges) {
  // The braces around the two barrels make a JSON array, because their elements are objects and
  // not pairs led by a string.
  return {{"name", group_text(group, "Gun name")},
          {"gun_type", group_u32(group, "GunType")},
          {"num_shots", group_u32(group, "NumShots")},
          {"sharing", group_u32(group, "Sharing")},
          {"barrel_length", f32(group, "Barrel length")},
          {"gauge", f32(group, "Gauge")},
          {"barrels", {barrel(group, "Barrel 1", cartridges), barrel(group, "Barrel 2", cartridges)}},
          {"muzzle_adjustment_x", f32(group, "Muzzle adjustment X")},
          {"muzzle_adjustment_y", f32(group, "Muzzle adjustment Y")},
          {"barrel_configuration", group_u32(group, "BarrelConfiguration")},
          {"distance_between_barrels", f32(group, "DistanceBetweenBarrels")},
          {"bead_barrel_distance", f32(group, "BeadBarrelDistance", 0.02f)},
          {"barrel_with_laser", group_u32(group, "BarrelWithLaser")},
          {"first_fire_barrel", group_u32(group, "FirstFireBarrel")}};
}

}  // namespace

json firearm_poi(const Group& group, std::string_view prefix) {
  // Copied to a string so that it can be joined with the key texts.
  const std::string p(prefix);
  return {{"distance", f32(group, p + " POI distance", 30.0f)},
          {"option", group_u32(group, p + " POI option")},
          {"percentage", f32(group, p + " POI percentage", 50.0f)},
          {"high", f32(group, p + " POI high", 0.5f)},
          {"angle", f32(group, p + " POI angle")},
          {"horz_angle", f32(group, p + " POI horz angle")}};
}

People read_shooters(const Lines& lines, const json& cartridges) {
  People people;
  for (const Group& group : read_groups(lines, {"User name", "Gun name"})) {
    // Tested first, so a group holding both keys counts as a shooter.
    if (group.contains("User name")) {
      people.shooters.push_back(shooter(group));
    } else {
      people.firearms.push_back(firearm(group, cartridges));
    }
  }
  return people;
}

json read_squads(const Lines& lines) {
  json squads = json::array();
  for (const Group& group : read_groups(lines, {"Squad name", "Member"})) {
    if (group.contains("Squad name")) {
      // The members array is created empty here, so a squad without members still has one.
      squads.push_back({{"name", group_text(group, "Squad name")},
                        {"layout", group_text(group, "Layout")},
                        {"members", json::array()}});
    } else if (!squads.empty()) {
      // Members join the squad read last: squad A, members x and y, squad B, member z gives A [x,
      // y] and B [z]. A member ahead of the first squad is dropped, since back() needs a non-empty
      // array.
      squads.back()["members"].push_back({{"name", group_text(group, "Member")},
                                          {"target", group_u32(group, "Target")},
                                          {"handicap", f32(group, "Handicap")},
                                          {"gun_index", group_u32(group, "GunIndex")}});
    }
  }
  return squads;
}

}  // namespace bk::migration
