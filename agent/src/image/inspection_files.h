// The copies the analyses leave for people to look at. They never stop an analysis: a
// copy that cannot be written is logged the first time for its path, then skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "image/grey_image.h"
#include "image/png_codec.h"

namespace bk::image {

// Writes bytes as the file at folder / name (no-op for an empty folder). On failure logs
// "{failure}: {error}" unless this path failed before in this process.
void save_inspection_bytes(const std::filesystem::path& folder, std::string_view name,
                           std::span<const std::uint8_t> bytes, std::string_view failure);

// The same with the picture as a grey PNG, packed as asked: the copies are rewritten for
// every picture, so they favour speed over size.
void save_inspection_png(const std::filesystem::path& folder, std::string_view name,
                         const GreyImage& image, std::string_view failure, PngPacking packing);

}  // namespace bk::image
