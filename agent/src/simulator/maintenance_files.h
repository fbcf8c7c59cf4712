// The files a head's maintenance reads from disk: the calibration file a client clones
// into a head, and the firmware image for a model. Names from clients stay plain names
// inside their folders.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "simulator/frames.h"

namespace bk {

// The serial number in a data-folder entry such as "BK12345.bkf" (every "BK" and
// ".bkf" removed, the rest a decimal number above 0).
[[nodiscard]] std::optional<std::uint32_t> clone_serial_of(std::string_view entry);

// The base name "BK{n}" a "clone": "auto" takes from the data folder's entries: this
// head's own number when its file is there, else the lowest number, so the choice does
// not depend on the listing order. Nothing when no entry carries a number.
[[nodiscard]] std::optional<std::string> auto_clone_base(const std::vector<std::string>& entries,
                                                         std::optional<std::uint32_t> own_serial);

// "BK..." as given, any other text prefixed with "BK"; nothing when the text is not a
// plain file name.
[[nodiscard]] std::optional<std::string> clone_base_name(std::string_view clone);

// The firmware folder's model name for a head when the client named none.
[[nodiscard]] std::string firmware_model_name(bool tolva, std::uint8_t unit_type);

// base / "firmware" / model / "{model}-{version}.hex"; without a version the path stops
// at the model folder. Nothing when model or version is not a plain name.
[[nodiscard]] std::optional<std::filesystem::path> firmware_path(const std::filesystem::path& base,
                                                                 std::string_view model,
                                                                 std::optional<std::string_view> version);

// The file's bytes, or nothing when it cannot be read (logged).
[[nodiscard]] std::optional<Bytes> find_firmware(const std::filesystem::path& base,
                                                 std::string_view model,
                                                 std::optional<std::string_view> version);

// The v5 firmware manifest base / "firmware" / "brask5" / version / "manifest.json";
// without a version, the newest version folder that holds one (versions compare by
// their dot-separated numbers). Nothing when there is none or the version is not a
// plain name.
[[nodiscard]] std::optional<std::filesystem::path> find_brask5_manifest(
    const std::filesystem::path& base, std::optional<std::string_view> version);

// The programming configuration of a manifest: its "partitions" with each "file" made a
// path beside the manifest. An error text for a manifest that cannot be read or names
// a file outside its folder.
[[nodiscard]] std::expected<nlohmann::json, std::string> brask5_partitions(
    const std::filesystem::path& manifest);

// The firmware a client sends as a data URL: "data:;base64," (texts longer than 12) or
// "data:text/plain;base64," (at least 23 long), every occurrence of that prefix
// removed, the rest Base64. The error names which of the two went wrong.
struct FirmwareUrlError {
  enum class Kind { NotBase64Url, BadBase64 } kind;
  std::string detail;
};
[[nodiscard]] std::expected<Bytes, FirmwareUrlError> decode_firmware_data_url(std::string_view text);

}  // namespace bk
