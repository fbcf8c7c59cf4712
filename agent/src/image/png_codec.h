// PNG in and out of 8-bit grey images (libpng). Writing favours speed over size: the
// files are inspection copies, rewritten for every analysed picture.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "image/grey_image.h"

namespace bk::image {

// How hard the encoder packs: Runs (zlib level 1, run-length matching only, no row
// filter) shrinks edge maps and accumulators, mostly long runs of one value, at memory
// speed; Stored (no compression) suits photographs, which Runs would barely shrink;
// Small is zlib's default with adaptive filters, for files that are kept.
enum class PngPacking { Runs, Stored, Small };

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png_grey(
    const GreyImage& image, PngPacking packing = PngPacking::Small);

// Any PNG, converted to 8-bit grey.
[[nodiscard]] std::expected<GreyImage, std::string> decode_png_grey(
    std::span<const std::uint8_t> png);

}  // namespace bk::image
