// ObjectStore: the objects and binaries clients keep, one file each in a data folder's
// "obj" folder. Names come from clients and never leave the folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_folder.h"
#include "platform/object_file.h"

namespace bk {

class ObjectStore {
 public:
  explicit ObjectStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  explicit ObjectStore(const DataFolder& data) : folder_(data.objects()) {}

  const std::filesystem::path& folder() const { return folder_; }

  // The file of the object called name; absent when the name would leave the folder.
  [[nodiscard]] std::optional<ObjectFile> named(std::string_view name) const;

  // Names in the folder matching pattern: "prefix*suffix" (a pattern without "*" is a
  // prefix; pieces after a second "*" are ignored). Names that are not UTF-8 and leftover
  // temporary files are skipped; an unreadable folder gives none.
  [[nodiscard]] std::vector<std::string> dir(std::string_view pattern) const;

  // Writes bytes as the binary object called name (replacing it whole). Names that
  // would leave the folder are refused.
  [[nodiscard]] std::expected<void, std::string> save_binary(
      std::string_view name, std::span<const std::uint8_t> bytes) const;
  // prefix followed by the binary object called name.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_binary(
      std::string_view name, std::string_view prefix) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace bk
