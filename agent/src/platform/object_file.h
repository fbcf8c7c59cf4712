// ObjectFile: one file of the object store, the data folder's "obj" folder. An object is
// a document (the compact JSON text of one value) or a record log (JSON records, each
// behind a 16-byte header: signature B4 00 B4 00, body length as u32 little-endian,
// eight zero bytes). A file that starts with the signature is a record log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bk {

class ObjectFile {
 public:
  static constexpr std::uint32_t kRecordSignature = 0x00B400B4;
  static constexpr std::size_t kRecordHeaderSize = 16;

  explicit ObjectFile(std::filesystem::path path) : path_(std::move(path)) {}
  // The file of the object called name; absent when the name would leave the folder.
  static std::optional<ObjectFile> named(std::string_view name);

  const std::filesystem::path& path() const { return path_; }

  // Replaces the file with value as a document; the old file survives any failure.
  [[nodiscard]] std::expected<void, std::string> write(const nlohmann::json& value) const;
  // Appends value as one record; the offset at which it starts (the previous length).
  // A failed append leaves the records before it readable.
  [[nodiscard]] std::expected<std::uint64_t, std::string> append(
      const nlohmann::json& value) const;
  // A document's value (null when it is not JSON), or a record log's records as an array
  // up to the first one that is cut short or broken.
  [[nodiscard]] std::expected<nlohmann::json, std::string> read_json() const;
  [[nodiscard]] std::expected<void, std::string> remove() const;
  // prefix followed by the whole content of the file.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_bytes(
      std::string_view prefix) const;

  // Names in the object folder matching pattern: "prefix*suffix" (a pattern without "*"
  // is a prefix; pieces after a second "*" are ignored). Names that are not UTF-8 and
  // leftover temporary files are skipped; an unreadable folder gives none.
  static std::vector<std::string> dir(std::string_view pattern);

  // Writes bytes as the binary object called name (replacing it whole). Names that
  // would leave the object folder are refused.
  [[nodiscard]] static std::expected<void, std::string> save_binary(
      std::string_view name, std::span<const std::uint8_t> bytes);
  // prefix followed by the binary object called name.
  [[nodiscard]] static std::expected<std::vector<std::uint8_t>, std::string> read_binary(
      std::string_view name, std::string_view prefix);

 private:
  std::filesystem::path path_;
};

}  // namespace bk
