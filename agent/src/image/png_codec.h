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

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png_grey(
    const GreyImage& image);

// Any PNG, converted to 8-bit grey.
[[nodiscard]] std::expected<GreyImage, std::string> decode_png_grey(
    std::span<const std::uint8_t> png);

}  // namespace bk::image
