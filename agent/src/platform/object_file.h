// ObjectFile: one file of the object store (object_store.h). An object is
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

 private:
  std::filesystem::path path_;
};

}  // namespace bk
