#include "simulator/maintenance_files.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

#include "common/base64.h"
#include "platform/files.h"
#include "platform/log.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::files";

// The search resumes where the text was cut, so a match formed by joining the two sides across the
// cut is left in place: removing "BK" from "BBKK" leaves "BK". The part must not be empty, or the
// loop would never end.
void remove_all(std::string& text, std::string_view part) {
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

}  // namespace

std::optional<std::uint32_t> clone_serial_of(std::string_view entry) {
  std::string rest(entry);
  remove_all(rest, "BK");
  remove_all(rest, ".bkf");
  std::uint32_t serial = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), serial);
  // The whole remainder must be digits: "BK12a.bkf" stops at the "a" and is refused, as is a
  // number above 4294967295. Leading zeros are accepted, so "BK007.bkf" gives 7.
  if (rest.empty() || error != std::errc() || end != rest.data() + rest.size() || serial == 0) return std::nullopt;
  return serial;
}

std::optional<std::string> auto_clone_base(const std::vector<std::string>& entries,
                                           std::optional<std::uint32_t> own_serial) {
  std::optional<std::uint32_t> chosen;
  for (const auto& entry : entries) {
    const auto serial = clone_serial_of(entry);
    if (!serial) continue;
    // The entry's serial is known to be present here, so an absent own serial matches nothing and
    // the lowest number decides.
    if (serial == own_serial) return "BK" + std::to_string(*serial);
    if (!chosen || *serial < *chosen) chosen = serial;
  }
  if (!chosen) return std::nullopt;
  return "BK" + std::to_string(*chosen);
}

// The check runs on the finished name, prefix included: "12345" is tested and returned as
// "BK12345".
std::optional<std::string> clone_base_name(std::string_view clone) {
  const std::string name = clone.starts_with("BK") ? std::string(clone) : "BK" + std::string(clone);
  if (!files::is_plain_name(name)) return std::nullopt;
  return name;
}

std::string firmware_model_name(bool tolva, std::uint8_t unit_type) {
  if (tolva) return "tolva";
  return unit_type == 'B' ? "brask4mk2" : "brask";
}

std::optional<std::filesystem::path> firmware_path(const std::filesystem::path& base, std::string_view model,
                                                   std::optional<std::string_view> version) {
  if (!files::is_plain_name(model)) return std::nullopt;
  auto path = base / "firmware" / std::string(model);
  if (!version) return path;
  const std::string file = std::string(model) + "-" + std::string(*version) + ".hex";
  // Model "brask" with version "1.2" gives "brask-1.2.hex" in the "brask" folder. The version is
  // checked alone as well as inside the joined file name.
  if (!files::is_plain_name(*version) || !files::is_plain_name(file)) return std::nullopt;
  return path / file;
}

std::optional<Bytes> find_firmware(const std::filesystem::path& base, std::string_view model,
                                   std::optional<std::string_view> version) {
  const auto path = firmware_path(base, model, version);
  if (!path) {
    log::warn(kModule, "Firmware name refused: model \"{}\", version \"{}\"", model, version.value_or(""));
    return std::nullopt;
  }
  std::error_code error;
  // Without a version the path is the model folder, which fails this test, so the result is empty.
  // The error_code overload keeps a file system error from throwing.
  if (!std::filesystem::is_regular_file(*path, error)) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  log::debug(kModule, "find_firmware {}", path->string());
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  log::debug(kModule, "Read firmware file: {} bytes", bytes.size());
  return bytes;
}

std::expected<Bytes, FirmwareUrlError> decode_firmware_data_url(std::string_view text) {
  constexpr std::string_view kShort = "data:;base64,";
  constexpr std::string_view kPlain = "data:text/plain;base64,";
  std::string_view prefix;
  // Both length limits equal the length of their prefix, 13 and 23 characters, so a bare prefix
  // with no data after it still reaches the decoder.
  if (text.size() > 12 && text.starts_with(kShort)) prefix = kShort;
  else if (text.size() >= 23 && text.starts_with(kPlain)) prefix = kPlain;
  else return std::unexpected(FirmwareUrlError{FirmwareUrlError::Kind::NotBase64Url, {}});
  log::debug(kModule, "base64_prefix={}", prefix);
  std::string rest(text);
  // The prefix holds characters outside the Base64 alphabet, such as ":" and ",", so removing
  // repeats cannot cut into the data itself.
  remove_all(rest, prefix);
  auto decoded = base64_decode(rest);
  if (!decoded) return std::unexpected(FirmwareUrlError{FirmwareUrlError::Kind::BadBase64, decoded.error()});
  return std::move(*decoded);
}

namespace {

// "1.10.2" after "1.9": numbers compare as numbers, other parts as text.
bool version_less(const std::string& a, const std::string& b) {
  // Splits a version into number and text pairs, which compare by number first. "1.9" sorts before
  // "1.10.2" because 9 is less than 10, and "1.9" before "1.9.0" because it is shorter. A part
  // that is not a number, or overflows 64 bits, counts as 0 with its text, so "beta" falls between
  // "0" and "1".
  const auto parts = [](const std::string& text) {
    std::vector<std::pair<std::uint64_t, std::string>> split;
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto dot = text.find('.', start);
      const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      std::uint64_t number = 0;
      const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
      const bool numeric = !part.empty() && error == std::errc() && end == part.data() + part.size();
      split.emplace_back(numeric ? number : 0, numeric ? std::string() : part);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return split;
  };
  return parts(a) < parts(b);
}

}  // namespace

std::optional<std::filesystem::path> find_brask5_manifest(const std::filesystem::path& base,
                                                         std::optional<std::string_view> version) {
  const auto folder = base / "firmware" / "brask5";
  std::error_code error;
  if (version) {
    if (!files::is_plain_name(*version)) return std::nullopt;
    auto manifest = folder / std::string(*version) / "manifest.json";
    if (!std::filesystem::is_regular_file(manifest, error)) return std::nullopt;
    return manifest;
  }
  std::optional<std::string> newest;
  // A missing folder sets the error and the loop does not run. If listing fails midway, the newest
  // version seen so far is used.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // A separate error keeps one unreadable entry from ending the loop.
    std::error_code file_error;
    if (!std::filesystem::is_regular_file(it->path() / "manifest.json", file_error)) continue;
    if (!newest || version_less(*newest, name)) newest = name;
  }
  if (!newest) return std::nullopt;
  return folder / *newest / "manifest.json";
}

std::expected<nlohmann::json, std::string> brask5_partitions(const std::filesystem::path& manifest) {
  std::ifstream in(manifest);
  if (!in) return std::unexpected("cannot read " + manifest.string());
  // Exceptions are turned off, so malformed JSON comes back as a discarded value and is caught by
  // the next test.
  const auto parsed = nlohmann::json::parse(in, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("partitions") ||
      !parsed["partitions"].is_array()) {
    return std::unexpected(manifest.string() + " has no \"partitions\" list");
  }
  nlohmann::json partitions = nlohmann::json::array();
  // Each entry is a copy, so rewriting its "file" leaves the parsed manifest alone. Entries
  // without a text "file" pass through unchanged, while one refused name fails the whole manifest.
  for (auto partition : parsed["partitions"]) {
    if (partition.is_object() && partition.contains("file") && partition["file"].is_string()) {
      const std::string file = partition["file"].get<std::string>();
      if (!files::is_plain_name(file)) return std::unexpected("partition file \"" + file + "\" is not beside the manifest");
      partition["file"] = (manifest.parent_path() / file).string();
    }
    partitions.push_back(std::move(partition));
  }
  return nlohmann::json{{"partitions", std::move(partitions)}};
}

}  // namespace bk
