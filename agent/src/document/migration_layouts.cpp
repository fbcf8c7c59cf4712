/*
 * Reads a folder of layout files into a JSON array with one record per readable file. read_layouts
 * lists, sorts and loads the files, and read_layout sorts a file's lines by prefix into stands,
 * traps and targets. Lines with another prefix are ignored. Values are known by position alone, so
 * the key lists and indexes here must keep the order of the file format.
 */
#include "document/migration_layouts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "common/message.h"
#include "platform/log.h"

namespace bk::migration {
namespace {

using nlohmann::json;

constexpr std::string_view kModule = "document::migration";

// One line cut at its first colon; a later colon stays in the values.
struct NamedValues {
  std::string name;
  std::vector<std::string> values;
};

// "name: v1, v2, ..." after the prefix; without a ":" the whole rest is values.
NamedValues named_values(std::string_view rest) {
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return {{}, split_fields(rest, ',')};
  return {std::string(trim(rest.substr(0, colon))), split_fields(rest.substr(colon + 1), ',')};
}

// An index past the end gives empty text, which the callers' value_or turns into 0. The view is
// valid only while the line lives.
std::string_view value(const NamedValues& line, std::size_t index) {
  return index < line.values.size() ? std::string_view(line.values[index]) : std::string_view();
}

json f32_at(const NamedValues& line, std::size_t index) {
  return json_f32(parse_f32(value(line, index)).value_or(0.0f));
}

// Pairs keys with values by position: "Stand A: 1, 2, 0, 90" gives x 1, y 2, z 0 and angle 90.
// Values beyond the last key are ignored.
template <std::size_t N>
json with_numbers(const NamedValues& line, const std::array<const char*, N>& keys) {
  json record = {{"name", line.name}};
  for (std::size_t i = 0; i < N; ++i) record[keys[i]] = f32_at(line, i);
  return record;
}

bool is_layout_file(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // Lowercased so that ".WDF" is accepted too.
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".wdf";
}

}  // namespace

json read_layout(const std::string& name, const Lines& lines) {
  static constexpr std::array<const char*, 4> kStand = {"x", "y", "z", "angle"};
  static constexpr std::array<const char*, 11> kTrap = {
      "x", "y", "z", "dist_x", "dist_y", "dist_z", "h", "hz", "min_hz", "max_hz", "max_angle"};
  json stands = json::array();
  json traps = json::array();
  json targets = json::array();
  for (const std::string& raw : lines) {
    const std::string_view line = trim(raw);
    // The prefix includes its blank, so a line starting with "Standard" does not match. The substr
    // offsets here and for traps are the prefix lengths and must change with them.
    if (line.starts_with("Stand ")) {
      stands.push_back(with_numbers(named_values(line.substr(6)), kStand));
    } else if (line.starts_with("Trap ")) {
      traps.push_back(with_numbers(named_values(line.substr(5)), kTrap));
    } else if (line.starts_with("#Target")) {
      std::string_view rest = line.substr(7);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      NamedValues target = named_values(rest);
      // Targets without a name of their own are known by their place in the file.
      if (target.name.empty()) target.name = std::to_string(targets.size() + 1);
      // Among the whole numbers just second_shot_trap is parsed as signed, so it can be negative.
      targets.push_back({{"name", target.name},
                         {"stand_index", parse_u32(value(target, 0)).value_or(0)},
                         {"first_trap", parse_u32(value(target, 1)).value_or(0)},
                         {"second_trap", parse_u32(value(target, 2)).value_or(0)},
                         {"second_shot_trap", parse_i32(value(target, 3)).value_or(0)},
                         {"target_type", parse_u32(value(target, 4)).value_or(0)},
                         {"view_angle", f32_at(target, 5)}});
    }
  }
  return {{"name", name}, {"stands", std::move(stands)}, {"traps", std::move(traps)},
          {"targets", std::move(targets)}};
}

json read_layouts(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing. If listing breaks off
  // midway, the files found so far are still read.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && is_layout_file(it->path())) files.push_back(it->path());
  }
  if (ec) log::debug(kModule, "layouts folder {}: {}", folder.string(), ec.message());
  // Listing order is the file system's; sorted, the answer is the same on every machine.
  std::ranges::sort(files);
  json layouts = json::array();
  for (const auto& file : files) {
    const auto text = read_text(file);
    if (!text) {
      log::warn(kModule, "layout {} not read: {}", file.string(), text.error());
      // One unreadable file costs its own layout and not the rest.
      continue;
    }
    // The layout takes its name from the file: "Club.wdf" gives "Club".
    layouts.push_back(read_layout(file.stem().string(), split_lines(*text)));
  }
  return layouts;
}

}  // namespace bk::migration
