// Reading the earlier version's folder: a fixture written the way that version wrote its
// files (Windows line ends, Windows-1252 names), and the one object the user interface gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "document/migration.h"
#include "document/migration_text.h"
#include "document/migration_settings.h"
#include "temp_dir.h"

namespace bk::migration {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lines given with "\n" are written with "\r\n", as Windows wrote them.
void write_windows(const fs::path& path, const std::string& text) {
  std::string crlf;
  for (const char c : text) {
    // Callers must pass bare "\n": text that already has "\r\n" would end up with two carriage
    // returns.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // A new temporary folder has no CDLayouts yet, and the layouts are written through this function
  // too.
  fs::create_directories(path.parent_path());
  test::write_file(path, crlf);
}

// "\xEB" is ë, "\xFC" ü, "\xD6" Ö in Windows-1252.
void write_fixture(const fs::path& folder) {
  // Some lines are meant to be ignored. " ShooterHeight=9" starts with a blank, so its key does
  // not match and the default 1.5 stays. "WindUnits=metres" is no number and leaves 2. SimInverted
  // appears twice and the first value, 1, wins. Both Layout lines are kept, in order, each cut to
  // its file name.
  write_windows(folder / "brask.ini",
                "[Room]\n"
                "ShooterToWall==3\n"
                " ShooterHeight=9\n"
                "SimulatorToWall = 1.75\n"
                "TrapDelay=0.5\n"
                "WindUnits=metres\n"
                "MinConsecutiveShotInterval=150\n"
                "TargetDistanceSound=-25\n"
                "ProjectClayColour=#FF8000\n"
                "ShotSoundFile=Sch\xFCsse.wav\n"
                "SimInverted=1\n"
                "SimInverted=0\n"
                "[Recent]\n"
                "Layout=C:\\Users\\\xD6la\\Documents\\Brask\\Sporting 1.wdf\n"
                "Layout=Skeet.wdf\n");
  // Each list follows a line with its count, and a bad number has a different effect in each. The
  // "x" of "No 8" becomes a deformation of 0.0, the "x" of "28g" is left out so that [400, 590]
  // remains, and the choke "Broken" is dropped whole. Choke numbers used elsewhere count in the
  // shortened list: 0 Cylinder, 1 Modified, 2 Full.
  write_windows(folder / "brask.ccc",
                "[PELLETS]\n3\n"
                "No 7, 2.4, lead, 0.1\n"
                "No 8, 2.25, steel, x\n"
                "No 9, 2.0, lead, 0.05\n"
                "2\n"
                "24g, 350, 410, 500\n"
                "28g, 400, x, 590\n"
                "[CHOKES]\n4\n"
                "Cylinder, 20, 0.5, 30, 0.8\n"
                "Broken, 20, x, 30, 0.8\n"
                "Modified, 25, 0.45, 35, 0.7\n"
                "Full, 30, 0.4, 40, 0.6\n");
  // The numbers given for a barrel are zero-based positions in the lists of brask.ccc. Barrel 1
  // has shot weight 1 and shot size 0, so its pellet count is the first number of "28g", 400.
  // Barrel 2 asks for choke 5 and shot size 3, both past the end, and gets null for each. "Single"
  // sets nothing but its name and still has two barrels, each with entry 0 throughout: Cylinder
  // and 350 pellets.
  write_windows(folder / "brask.usf",
                "' Shooters and guns\n"
                "Version: 4\n"
                "User name: Zo\xEB Brask\n"
                "UserID: 12\n"
                "User eye height: 1.62\n"
                "Handicap: 2.5\n"
                "GunIndex: 1\n"
                "RifleIndex: x\n"
                "User name: Ann\n"
                "Gun name: Over & Under\n"
                "GunType: 1\n"
                "NumShots: 2\n"
                "Barrel length: 0.76\n"
                "Gauge: 12\n"
                "Barrel 1 choke: 1\n"
                "Barrel 1 cartridge: 2\n"
                "Barrel 1 shot weight: 1\n"
                "Barrel 1 shot size: 0\n"
                "Barrel 1 velocity: 390\n"
                "Barrel 1 POI distance: 35\n"
                "Barrel 1 POI option: 1\n"
                "Barrel 1 POI percentage: 60\n"
                "Barrel 1 POI high: 0.25\n"
                "Barrel 1 POI angle: 1.5\n"
                "Barrel 1 POI horz angle: -0.5\n"
                "Barrel 2 choke: 5\n"
                "Barrel 2 shot size: 3\n"
                "Muzzle adjustment X: 0.01\n"
                "Muzzle adjustment Y: -0.02\n"
                "BarrelConfiguration: 2\n"
                "DistanceBetweenBarrels: 0.015\n"
                "BarrelWithLaser: 1\n"
                "FirstFireBarrel: 2\n"
                "Gun name: Single\n");
  // "Lost" and its target come before the first squad, so they belong to none and are dropped. Ann
  // has just a name, and her target, handicap and gun index must come out as 0.
  write_windows(folder / "brask.sqd",
                "Member: Lost\n"
                "Target: 1\n"
                "Squad name: Monday\n"
                "Layout: Sporting 1\n"
                "Member: Zo\xEB Brask\n"
                "Target: 3\n"
                "Handicap: 1.5\n"
                "GunIndex: 1\n"
                "Member: Ann\n");
  // Stand Two leaves out the fourth number, so its angle is 0. A target line holds, in order, the
  // stand, first trap, second trap, second-shot trap, type and view angle. Targets have no name of
  // their own and are numbered from 1.
  write_windows(folder / "CDLayouts" / "Sporting 1.wdf",
                "Stand 1: 0, 0, 1.6, 90\n"
                "Stand Two: 5, 1.5, 1.6\n"
                "Trap A: 10, 20, 0.5, 1, 2, 3, 15, 20, 10, 30, 45\n"
                "#Target 0, 0, 1, -1, 2, 12.5\n"
                "#Target 1, 0, 0, 0, 1, 7\n");
  // The extension in capitals must be accepted too. This file is written second but expected
  // first, so the layouts may not simply keep the order in which they were created.
  write_windows(folder / "CDLayouts" / "Skeet.WDF", "Stand 1: 1, 2, 3, 4\n");
  // The content would be a valid stand, so the extension alone keeps this file out of the result.
  write_windows(folder / "CDLayouts" / "notes.txt", "Stand 9: 9, 9, 9, 9\n");
}

// The text is parsed before it is compared, so spacing and key order do not matter, while the
// order in arrays does. nlohmann::json compares numbers by value, so 3 and 3.0 count as equal and
// a change between integer and floating point is not caught. Settings that the fixture leaves out
// stand here at their defaults, and a later test relies on that.
const char* kExpected = R"({
  "shooter_to_wall": 3.0, "shooter_height": 1.5, "simulator_to_wall": 1.75,
  "simulator_height": 0.7, "simulator_to_right": 0.0, "simulator_centre_pos": 0.0,
  "simulator_centre_height": 0.7, "simulator_inverted": 1, "room_ceiling_height": 2.4,
  "room_side_wall_left": 2.5, "room_side_wall_right": 2.5, "room_slope_height": 0.0,
  "room_slope_length": 0.0, "wind_direction_min": 270.0, "wind_direction_max": 270.0,
  "wind_speed_min": 0.0, "wind_speed_max": 0.0, "wind_units": 2, "clay_speed": 1.0,
  "trap_delay": 0.5, "inter_shot_delay": 0.5, "blink_time": 0.0, "voice_release_delay": 0.0,
  "on_report_delay": 0.0, "fixed_launch_delay": 0.0, "random_launch_delay": 0.0,
  "auto_release_interval": -3.0, "auto_release_override": 0, "auto_release_sound": 0,
  "min_shot_interval": 150, "target_distance_sound": -25, "laser_starting_position": 1,
  "imperial": 0, "show_second": 0, "poi_format": 0, "result_font_size": 0,
  "clay_size_multiplier": 1.0, "trap_size_multiplier": 1.0, "prefer_layout_image": 1,
  "projector_trap_option": -1, "arcade_options": 1, "project_clay_colour": "#FF8000",
  "project_display_options": 7, "project_results_timeout": 3, "speech_level": 1,
  "shot_sound_file": "Schüsse.wav", "rifle_sound_file": "", "target_distance": 10.0,
  "target_diameter": 0.1, "target_height": 1.4, "shots_per_target": 10,
  "recent_layouts": ["Sporting 1.wdf", "Skeet.wdf"],
  "ccc": {
    "shot_sizes": [
      {"name": "No 7", "size": 2.4, "material": "lead", "deformation": 0.1},
      {"name": "No 8", "size": 2.25, "material": "steel", "deformation": 0.0},
      {"name": "No 9", "size": 2.0, "material": "lead", "deformation": 0.05}],
    "shot_loads": [
      {"name": "24g", "weight": 0.0, "num_pellets": [350, 410, 500]},
      {"name": "28g", "weight": 0.0, "num_pellets": [400, 590]}],
    "chokes": [
      {"name": "Cylinder", "range1": 20.0, "radius1": 0.5, "range2": 30.0, "radius2": 0.8},
      {"name": "Modified", "range1": 25.0, "radius1": 0.45, "range2": 35.0, "radius2": 0.7},
      {"name": "Full", "range1": 30.0, "radius1": 0.4, "range2": 40.0, "radius2": 0.6}]
  },
  "shooters": [
    {"name": "Zoë Brask", "user_id": 12, "eye_height": 1.62, "handicap": 2.5,
     "shotgun_index": 1, "rifle_index": 0},
    {"name": "Ann", "user_id": 0, "eye_height": 1.5, "handicap": 0.0,
     "shotgun_index": 0, "rifle_index": 0}],
  "firearms": [
    {"name": "Over & Under", "gun_type": 1, "num_shots": 2, "sharing": 0,
     "barrel_length": 0.76, "gauge": 12.0,
     "barrels": [
       {"choke": {"name": "Modified", "range1": 25.0, "radius1": 0.45, "range2": 35.0, "radius2": 0.7},
        "cartridge": 2, "shot_weight": 1, "shot_size": 0, "shot_pellets": 400,
        "muzzle_velocity": 390.0,
        "poi": {"distance": 35.0, "option": 1, "percentage": 60.0, "high": 0.25,
                "angle": 1.5, "horz_angle": -0.5}},
       {"choke": null, "cartridge": 0, "shot_weight": 0, "shot_size": 3, "shot_pellets": null,
        "muzzle_velocity": 0.0,
        "poi": {"distance": 30.0, "option": 0, "percentage": 50.0, "high": 0.5,
                "angle": 0.0, "horz_angle": 0.0}}],
     "muzzle_adjustment_x": 0.01, "muzzle_adjustment_y": -0.02, "barrel_configuration": 2,
     "distance_between_barrels": 0.015, "bead_barrel_distance": 0.02,
     "barrel_with_laser": 1, "first_fire_barrel": 2},
    {"name": "Single", "gun_type": 0, "num_shots": 0, "sharing": 0,
     "barrel_length": 0.0, "gauge": 0.0,
     "barrels": [
       {"choke": {"name": "Cylinder", "range1": 20.0, "radius1": 0.5, "range2": 30.0, "radius2": 0.8},
        "cartridge": 0, "shot_weight": 0, "shot_size": 0, "shot_pellets": 350,
        "muzzle_velocity": 0.0,
        "poi": {"distance": 30.0, "option": 0, "percentage": 50.0, "high": 0.5,
                "angle": 0.0, "horz_angle": 0.0}},
       {"choke": {"name": "Cylinder", "range1": 20.0, "radius1": 0.5, "range2": 30.0, "radius2": 0.8},
        "cartridge": 0, "shot_weight": 0, "shot_size": 0, "shot_pellets": 350,
        "muzzle_velocity": 0.0,
        "poi": {"distance": 30.0, "option": 0, "percentage": 50.0, "high": 0.5,
                "angle": 0.0, "horz_angle": 0.0}}],
     "muzzle_adjustment_x": 0.0, "muzzle_adjustment_y": 0.0, "barrel_configuration": 0,
     "distance_between_barrels": 0.0, "bead_barrel_distance": 0.02,
     "barrel_with_laser": 0, "first_fire_barrel": 0}],
  "squads": [
    {"name": "Monday", "layout": "Sporting 1", "members": [
      {"name": "Zoë Brask", "target": 3, "handicap": 1.5, "gun_index": 1},
      {"name": "Ann", "target": 0, "handicap": 0.0, "gun_index": 0}]}],
  "layouts": [
    {"name": "Skeet",
     "stands": [{"name": "1", "x": 1.0, "y": 2.0, "z": 3.0, "angle": 4.0}],
     "traps": [], "targets": []},
    {"name": "Sporting 1",
     "stands": [{"name": "1", "x": 0.0, "y": 0.0, "z": 1.6, "angle": 90.0},
                {"name": "Two", "x": 5.0, "y": 1.5, "z": 1.6, "angle": 0.0}],
     "traps": [{"name": "A", "x": 10.0, "y": 20.0, "z": 0.5, "dist_x": 1.0, "dist_y": 2.0,
                "dist_z": 3.0, "h": 15.0, "hz": 20.0, "min_hz": 10.0, "max_hz": 30.0,
                "max_angle": 45.0}],
     "targets": [
       {"name": "1", "stand_index": 0, "first_trap": 0, "second_trap": 1, "second_shot_trap": -1,
        "target_type": 2, "view_angle": 12.5},
       {"name": "2", "stand_index": 1, "first_trap": 0, "second_trap": 0, "second_shot_trap": 0,
        "target_type": 1, "view_angle": 7.0}]}]
})";

// Every file's name, size and modification time: a write anywhere changes it.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& folder) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // A folder is recorded with size 0, because file_size() is not portable for anything but
    // regular files. Its modification time still shows when an entry in it was added or removed.
    files[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0,
                                    entry.last_write_time()};
  }
  return files;
}

TEST(Migration, TheEarlierVersionsFolderBecomesOneObject) {
  test::TempDir folder;
  write_fixture(folder.path());
  // Taken after the fixture is written and before the migration runs, so a difference at the end
  // can come only from the migration.
  const auto before = snapshot(folder.path());
  const auto migration = check_migration(folder.path());
  // The result is dereferenced next, so an empty one has to stop the test here.
  ASSERT_TRUE(migration.has_value());
  EXPECT_EQ(*migration, json::parse(kExpected)) << migration->dump(1);
  // The earlier folder must stay as it was: reading may not create, change or remove an entry in
  // it.
  EXPECT_EQ(snapshot(folder.path()), before);
}

TEST(Migration, OnlyTheSettingsFileIsNeeded) {
  test::TempDir folder;
  // An empty settings file is enough: its presence makes the folder count as a migration, not its
  // content.
  test::write_file(folder / "brask.ini", "");
  const auto migration = check_migration(folder.path());
  ASSERT_TRUE(migration.has_value());
  // Only what the fixture changed is overridden below. A setting that the fixture gives with an
  // unusable line, such as shooter_height, already has its default in kExpected. A new setting in
  // the fixture therefore needs a line here as well.
  json expected = json::parse(kExpected);
  // Every setting at its default; every list empty.
  expected["shooter_to_wall"] = 2.0;
  expected["simulator_to_wall"] = 1.2;
  expected["simulator_inverted"] = 0;
  // One key, TrapDelay, fills both this member and inter_shot_delay, but their defaults differ:
  // 0.2 here and 0.0 there.
  expected["trap_delay"] = 0.2;
  expected["inter_shot_delay"] = 0.0;
  expected["min_shot_interval"] = 200;
  expected["target_distance_sound"] = -40;
  expected["project_clay_colour"] = "";
  expected["shot_sound_file"] = "";
  expected["recent_layouts"] = json::array();
  // Without brask.ccc the member remains an object with three empty lists. It does not become null
  // or disappear.
  expected["ccc"] = {{"shot_sizes", json::array()}, {"shot_loads", json::array()}, {"chokes", json::array()}};
  for (const char* list : {"shooters", "firearms", "squads", "layouts"}) expected[list] = json::array();
  EXPECT_EQ(*migration, expected) << migration->dump(1);
}

TEST(Migration, NoSettingsFileNoMigration) {
  test::TempDir folder;
  write_fixture(folder.path());
  // The users, squads, layouts and chokes are all still there, so this shows that they do not make
  // a migration by themselves.
  fs::remove(folder / "brask.ini");
  EXPECT_FALSE(check_migration(folder.path()).has_value());
  // A folder that does not exist gives an empty result, the same as one without settings, and no
  // exception.
  EXPECT_FALSE(check_migration(folder / "absent").has_value());
  // A file far larger than the earlier version ever wrote is not read at all.
  write_fixture(folder.path());
  // The fixture had to be written again first, since resize_file() throws when the file is
  // missing. One byte above the limit is the smallest size that must be refused.
  fs::resize_file(folder / "brask.ini", kMaxFileBytes + 1);
  EXPECT_FALSE(check_migration(folder.path()).has_value());
}

// A value that does not parse or fit leaves the default. WindUnits takes +3 but not 256 or -1, and
// ProjectorTrapOption takes -5 but not 200. For TargetDistanceSound, -2147483649 is one below the
// 32-bit minimum and gives -40. An interval of 1.5 is refused and not cut to 1. Extra "=" signs
// directly after the first are skipped, so "==3" reads as 3. When a key is repeated the first
// value wins, except for Layout, where every line adds an entry.
TEST(MigrationSettings, KeysMatchExactlyAndValuesMustParse) {
  struct Case {
    const char* text;
    const char* member;
    json expected;
  } cases[] = {
      {"TrapDelay=0.5", "inter_shot_delay", 0.5},
      {"ShooterToWall==3", "shooter_to_wall", 3.0},
      {"ShooterToWall = = 3", "shooter_to_wall", 2.0},      // "= 3" is no number
      {"  ShooterToWall=3", "shooter_to_wall", 2.0},        // leading blanks belong to the key
      {"ShooterToWall \t=3", "shooter_to_wall", 3.0},       // trailing ones do not
      {"shootertowall=3", "shooter_to_wall", 2.0},
      {"ShooterToWall=3\nShooterToWall=4", "shooter_to_wall", 3.0},
      {"ShooterToWall=", "shooter_to_wall", 2.0},
      {"WindUnits=metres", "wind_units", 2},
      {"WindUnits=256", "wind_units", 2},
      {"WindUnits=-1", "wind_units", 2},
      {"WindUnits=+3", "wind_units", 3},
      {"ProjectorTrapOption=-5", "projector_trap_option", -5},
      {"ProjectorTrapOption=200", "projector_trap_option", -1},
      {"Other=1", "projector_trap_option", -1},
      {"TargetDistanceSound=-2147483649", "target_distance_sound", -40},
      {"MinConsecutiveShotInterval=1.5", "min_shot_interval", 200},
      {"ClaySpeed=1e1", "clay_speed", 10.0},
      {"ClaySpeed=1,5", "clay_speed", 1.0},
      {"ShotSoundFile=  bang.wav  ", "shot_sound_file", "bang.wav"},
      {"Layout=D:\\a\\b\\c.wdf\nLayout=plain.wdf\nLayout =x\\y.wdf", "recent_layouts",
       json::array({"c.wdf", "plain.wdf", "y.wdf"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_settings(split_lines(c.text))[c.member], c.expected);
  }
}

// A start key opens a new group and later lines go into the open one, so "Before" has no group and
// is dropped. A repeated key replaces the value, which leaves Layout at "two"; in the settings
// file the first value wins instead. Lines starting with an apostrophe and lines without a colon
// are skipped. The text is split at its first colon and both sides are trimmed.
TEST(MigrationGroups, GroupsStartAtTheirKeysAndLaterKeysReplace) {
  const Lines lines = split_lines(
      "Before: dropped\n"
      "'Squad name: commented out\n"
      "Squad name: A\n"
      "Layout: one\n"
      "Layout: two\n"
      "no colon here\n"
      "Member  :  Bo : the second colon stays \n"
      "Squad name: B\n");
  // Both names are start keys, so a member gets its own group after its squad and is not nested in
  // it. The result is a flat list in file order, and that order is all that ties a member to its
  // squad.
  const auto groups = read_groups(lines, {"Squad name", "Member"});
  // The groups are indexed below, so a shorter list has to stop the test here.
  ASSERT_EQ(groups.size(), 3u);
  // The start key is stored in its own group as well, which is how a reader of the list can tell a
  // squad from a member.
  EXPECT_EQ(groups[0], (Group{{"Squad name", "A"}, {"Layout", "two"}}));
  EXPECT_EQ(groups[1], (Group{{"Member", "Bo : the second colon stays"}}));
  // A start key with nothing after it still makes a group, even on the last line.
  EXPECT_EQ(groups[2], (Group{{"Squad name", "B"}}));
}

}  // namespace
}  // namespace bk::migration
