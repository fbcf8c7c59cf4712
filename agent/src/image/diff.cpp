#include "image/diff.h"

#include <fmt/ranges.h>

#include "image/changed_pixels.h"
#include "image/inspection_files.h"
#include "image/jpeg_codec.h"
#include "platform/log.h"

namespace bk::image {
namespace {

constexpr std::string_view kModule = "image::analysis";

}  // namespace

std::optional<std::vector<Record>> diff(std::span<const std::uint8_t> new_jpeg,
                                        std::span<const std::uint8_t> old_jpeg,
                                        const InspectionFolders& folders) {
  log::info(kModule, "image::diff");
  save_inspection_bytes(folders.vorndata, "base.jpg", old_jpeg, "Cannot write base.jpg");
  save_inspection_bytes(folders.vorndata, "top.jpg", new_jpeg, "Cannot write top.jpg");

  const auto older = decode_jpeg_grey(old_jpeg, kMaxAnalysedPixels);
  if (!older) {
    log::warn(kModule, "diff: cannot load base image");
    log::info(kModule, "diff: {}", older.error());
    return std::nullopt;
  }
  const auto newer = decode_jpeg_grey(new_jpeg, kMaxAnalysedPixels);
  if (!newer) {
    log::warn(kModule, "diff: cannot load top image");
    log::info(kModule, "diff: {}", newer.error());
    return std::nullopt;
  }
  log::info(kModule, "base image width={} height={}", older->width, older->height);
  log::info(kModule, "top image width={} height={}", newer->width, newer->height);
  if (older->width != newer->width || older->height != newer->height) {
    log::warn(kModule, "diff: image dimension mismatch");
    return std::nullopt;
  }

  std::vector<Record> changes = changed_pixels(*newer, *older);
  log::info(kModule, "differences={}", changes);
  return changes;
}

}  // namespace bk::image
