// Pictures from the Vorn camera as the analyses take them: a JPEG through the edge and
// line search and through the comparison of two pictures; a PNG through the decoder.
// The decoders refuse pictures over their pixel bound before taking any memory.
#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "image/analysis_types.h"
#include "image/diff.h"
#include "image/find_angles.h"
#include "image/jpeg_codec.h"
#include "image/png_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  const std::span<const std::uint8_t> bytes(data, size);
  // No inspection copies: they would only cost time here.
  const bk::image::InspectionFolders folders{};

  static constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G'};
  if (size >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, kPngSignature)) {
    if (const auto image = bk::image::decode_png_grey(bytes)) {
      // A decoded picture encodes again and reads back the same.
      const auto encoded = bk::image::encode_png_grey(*image);
      FUZZ_CHECK(encoded.has_value());
      const auto again = bk::image::decode_png_grey(*encoded);
      FUZZ_CHECK(again.has_value() && *again == *image);
    }
    return 0;
  }
  const auto picture = bk::image::decode_jpeg_grey(bytes);
  const bool decodable = picture.has_value();
  // The analyses take time in proportion to the picture, and a few hundred bytes can
  // announce a picture of millions of pixels (48 x 36160 took 5 s under the sanitizers);
  // larger pictures are only decoded here, so that a run is not spent on a handful of them.
  constexpr std::size_t kAnalysedPixels = 640 * 480;
  if (picture && picture->values.size() > kAnalysedPixels) return 0;
  const auto lines = bk::image::find_angles(bytes, folders);
  FUZZ_CHECK(lines.has_value() == decodable);
  // A picture compared with itself has no changed pixel.
  const auto changed = bk::image::diff(bytes, bytes, folders);
  FUZZ_CHECK(changed.has_value() == decodable);
  if (changed) FUZZ_CHECK(changed->empty());
  return 0;
}
