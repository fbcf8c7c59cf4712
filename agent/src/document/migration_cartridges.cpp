/*
 * Turns the cartridge file's comma-separated lines into JSON records. read_cartridges looks for
 * section headers and hands the lines after them to a Reader, which owns the position in the file.
 * Both share that one cursor, so a section leaves it where the header search goes on. The record
 * builders see just the fields of one line.
 */
#include "document/migration_cartridges.h"

#include "common/message.h"

namespace bk::migration {
namespace {

using nlohmann::json;

// A field past the end reads as empty text, so the builders accept short lines without checking
// lengths.
std::string field(const std::vector<std::string>& fields, std::size_t index) {
  return index < fields.size() ? fields[index] : std::string();
}

float number(const std::vector<std::string>& fields, std::size_t index) {
  return parse_f32(field(fields, index)).value_or(0.0f);
}

json shot_size(const std::vector<std::string>& fields) {
  return {{"name", field(fields, 0)},
          {"size", json_f32(number(fields, 1))},
          {"material", field(fields, 2)},
          {"deformation", json_f32(number(fields, 3))}};
}

// Counts follow the name in shot size order, since a barrel's shot size is later used as the index
// into num_pellets: "A,300,400" gives [300, 400], and size 1 finds 400.
json shot_load(const std::vector<std::string>& fields) {
  json pellets = json::array();
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (const auto count = parse_u32(fields[i])) pellets.push_back(*count);
  }
  return {{"name", field(fields, 0)}, {"weight", 0.0}, {"num_pellets", std::move(pellets)}};
}

// A choke line counts only when all four numbers are there.
std::optional<json> choke(const std::vector<std::string>& fields) {
  // Field 0 is the name, so the four numbers come from fields 1 to 4.
  std::array<float, 4> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto value = parse_f32(field(fields, i + 1));
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  return json{{"name", field(fields, 0)},     {"range1", json_f32(values[0])},
              {"radius1", json_f32(values[1])}, {"range2", json_f32(values[2])},
              {"radius2", json_f32(values[3])}};
}

// Walks the trimmed lines with one cursor, as the sections follow each other.
class Reader {
 public:
  // Keeps a reference, so the lines must outlive the reader.
  explicit Reader(const Lines& lines) : lines_(lines) {}
  bool done() const { return next_ >= lines_.size(); }
  // Call only while done() is false, as the index is not checked here. The view points into the
  // stored lines.
  std::string_view take() { return trim(lines_[next_++]); }

  // A count line and then up to that many lines handed to each; false when the count
  // does not parse, which ends the section.
  template <class Each>
  bool counted(Each&& each) {
    if (done()) return false;
    const auto count = parse_u32(take());
    if (!count) return false;
    // The done() test covers a count larger than what is left: a count of 5 with 2 lines remaining
    // gives 2 calls.
    for (std::uint32_t i = 0; i < *count && !done(); ++i) each(split_fields(take(), ','));
    return true;
  }

 private:
  const Lines& lines_;
  std::size_t next_ = 0;
};

}  // namespace

json read_cartridges(const Lines& lines) {
  json sizes = json::array();
  json loads = json::array();
  json chokes = json::array();
  Reader reader(lines);
  while (!reader.done()) {
    const std::string_view line = reader.take();
    if (line.find("[PELLETS]") != std::string_view::npos) {
      // The loads list directly follows the sizes list. Without a readable sizes count its start
      // is unknown, so the loads are not tried and the search for a header resumes.
      if (reader.counted([&](const auto& fields) { sizes.push_back(shot_size(fields)); })) {
        (void)reader.counted([&](const auto& fields) { loads.push_back(shot_load(fields)); });
      }
    } else if (line.find("[CHOKES]") != std::string_view::npos) {
      (void)reader.counted([&](const auto& fields) {
        if (auto taken = choke(fields)) chokes.push_back(std::move(*taken));
      });
    }
  }
  return {{"shot_sizes", std::move(sizes)}, {"shot_loads", std::move(loads)},
          {"chokes", std::move(chokes)}};
}

}  // namespace bk::migration
