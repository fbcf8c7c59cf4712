#include "image/jpeg_codec.h"

#include <turbojpeg.h>

#include <memory>

#include <fmt/format.h>

namespace bk::image {
namespace {

// Lets each early return release the TurboJPEG handle; unique_ptr does not call it for a null
// handle.
struct HandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Copies the message into a string, since the handle that owns it is destroyed when the caller
// returns.
std::string error_text(void* handle) { return tjGetErrorStr2(handle); }

}  // namespace

std::expected<GreyImage, std::string> decode_jpeg_grey(std::span<const std::uint8_t> jpeg,
                                                       std::uint64_t most_pixels) {
  if (jpeg.empty()) return std::unexpected("no image data");
  const Handle handle{tjInitDecompress()};
  if (!handle) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));

  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                          &colourspace) != 0) {
    return std::unexpected(error_text(handle.get()));
  }
  const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (width <= 0 || height <= 0 || pixels > most_pixels) {
    return std::unexpected(fmt::format("image of {}x{} pixels is beyond the {} pixel limit",
                                       width, height, most_pixels));
  }

  GreyImage image(width, height);
  if (tjDecompress2(handle.get(), jpeg.data(), jpeg.size(), image.values.data(), width, 0, height,
                    TJPF_GRAY, 0) != 0 &&
      tjGetErrorCode(handle.get()) == TJERR_FATAL) {
    return std::unexpected(error_text(handle.get()));
  }
  return image;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_grey(const GreyImage& image,
                                                                       int quality) {
  if (image.width <= 0 || image.height <= 0) return std::unexpected("empty image");
  const Handle handle{tjInitCompress()};
  if (!handle) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));

  // A null buffer makes TurboJPEG allocate the output itself, so it has to be released with tjFree
  // on both the error and the success path.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle.get(), image.values.data(), image.width, 0, image.height, TJPF_GRAY,
                  &buffer, &size, TJSAMP_GRAY, quality, 0) != 0) {
    const std::string error = error_text(handle.get());
    tjFree(buffer);
    return std::unexpected(error);
  }
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  tjFree(buffer);
  return bytes;
}

}  // namespace bk::image
