#include "image/png_codec.h"

#include <png.h>
#include <zlib.h>

#include <cstring>

namespace bk::image {

std::expected<std::vector<std::uint8_t>, std::string> encode_png_grey(const GreyImage& image, PngPacking packing) {
  if (image.width <= 0 || image.height <= 0) return std::unexpected("empty image");
  struct Writer {
    std::vector<std::uint8_t> bytes;
    std::string error;
  } writer;
  png_structp png = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, &writer,
      [](png_structp p, png_const_charp message) {
        static_cast<Writer*>(png_get_error_ptr(p))->error = message;
        png_longjmp(p, 1);
      },
      nullptr);
  if (!png) return std::unexpected("cannot start the PNG encoder");
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp: nothing with a destructor may be live between
  // here and the end of the encoding except what was made before setjmp.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(writer.error.empty() ? std::string("cannot encode PNG") : writer.error);
  }
  png_set_write_fn(
      png, &writer,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* out = static_cast<Writer*>(png_get_io_ptr(p));
        out->bytes.insert(out->bytes.end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  switch (packing) {
    case PngPacking::Runs:
      png_set_compression_level(png, 1);
      png_set_compression_strategy(png, Z_RLE);
      png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
      break;
    case PngPacking::Stored:
      png_set_compression_level(png, 0);
      png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
      break;
    case PngPacking::Small:
      break;
  }
  writer.bytes.reserve(packing == PngPacking::Stored ? image.values.size() + image.values.size() / 64 + 1024 : 65536);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) png_write_row(png, image.row(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::move(writer.bytes);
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
