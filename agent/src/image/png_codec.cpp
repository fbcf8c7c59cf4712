/*
 * Uses libpng's simplified API, where a png_image structure carries the size, format and error
 * message from call to call.
 */
#include "image/png_codec.h"

#include <png.h>

#include <cstring>

namespace bk::image {
namespace {

// The structure must be zeroed before use, because libpng expects its opaque pointer to be null
// and reads the version to check compatibility.
png_image grey_description(const GreyImage& image) {
  png_image description;
  std::memset(&description, 0, sizeof description);
  description.version = PNG_IMAGE_VERSION;
  description.width = static_cast<png_uint_32>(image.width);
  description.height = static_cast<png_uint_32>(image.height);
  description.format = PNG_FORMAT_GRAY;
  description.flags = PNG_IMAGE_FLAG_FAST;
  return description;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png_grey(const GreyImage& image) {
  if (image.width <= 0 || image.height <= 0) return std::unexpected("empty image");
  png_image description = grey_description(image);
  png_alloc_size_t size = 0;
  // With no output memory this call only works out the size needed; the second call, with the same
  // settings, writes the file.
  if (!png_image_write_to_memory(&description, nullptr, &size, 0, image.values.data(),
                                 image.width, nullptr)) {
    return std::unexpected(std::string(description.message));
  }
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&description, bytes.data(), &size, 0, image.values.data(),
                                 image.width, nullptr)) {
    return std::unexpected(std::string(description.message));
  }
  // The second call sets size to the bytes really written, so the vector is trimmed to match.
  bytes.resize(size);
  return bytes;
}

std::expected<GreyImage, std::string> decode_png_grey(std::span<const std::uint8_t> png) {
  png_image description;
  std::memset(&description, 0, sizeof description);
  description.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&description, png.data(), png.size())) {
    return std::unexpected(std::string(description.message));
  }
  const auto pixels = static_cast<std::uint64_t>(description.width) * description.height;
  // The header is read but no pixel memory is taken yet. Leaving here abandons an open read, so
  // its state has to be freed by hand; when a libpng read call fails, it frees that state itself.
  if (pixels > kMaxDecodedPixels) {
    png_image_free(&description);
    return std::unexpected("image too large");
  }
  // Setting the format between the two read calls is what makes libpng convert colour, palette or
  // 16-bit pictures to one grey byte per pixel.
  description.format = PNG_FORMAT_GRAY;
  GreyImage image(static_cast<int>(description.width), static_cast<int>(description.height));
  if (!png_image_finish_read(&description, nullptr, image.values.data(), image.width, nullptr)) {
    return std::unexpected(std::string(description.message));
  }
  return image;
}

}  // namespace bk::image
