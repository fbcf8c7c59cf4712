// JPEG in and out of 8-bit grey images (TurboJPEG). Colour pictures are read as their
// luminance.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "image/grey_image.h"

namespace bk::image {

// The grey image, or an error text (undecodable bytes, or a header announcing more
// than `most_pixels`: refused before any pixel memory is taken).
// Recoverable damage (for example missing data at the end) still yields the picture.
[[nodiscard]] std::expected<GreyImage, std::string> decode_jpeg_grey(
    std::span<const std::uint8_t> jpeg, std::uint64_t most_pixels = kMaxDecodedPixels);

// A baseline single-channel JPEG at quality 1..100.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_grey(
    const GreyImage& image, int quality);

}  // namespace bk::image
