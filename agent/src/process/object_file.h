// ObjectFile: the object store in the data folder's "obj" folder.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace bk {

class ObjectFile {
 public:
  // Writes bytes as the binary object called name (created or truncated). Names that
  // would leave the object folder are refused.
  [[nodiscard]] static std::expected<void, std::string> save_binary(
      std::string_view name, std::span<const std::uint8_t> bytes);
};

}  // namespace bk
