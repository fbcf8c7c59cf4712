#include "image/inspection_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "common/os_error.h"
#include "image/png_codec.h"
#include "platform/atomic_write.h"
#include "platform/log.h"

namespace bk::image {
namespace {

constexpr std::string_view kModule = "image::analysis";

// True the first time a path is reported: a missing folder would otherwise add a line
// for every picture the camera sends.
bool first_failure(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> reported;
  const std::lock_guard lock(mutex);
  return reported.insert(path).second;
}

void report(const std::filesystem::path& path, std::string_view failure, std::string_view error) {
  if (first_failure(path)) log::warn(kModule, "{}: {}", failure, error);
}

}  // namespace

void save_inspection_bytes(const std::filesystem::path& folder, std::string_view name,
                           std::span<const std::uint8_t> bytes, std::string_view failure) {
  if (folder.empty()) return;
  const std::filesystem::path path = folder / name;
  // A plain rewrite, not an atomic replace: these are scratch copies made for every
  // picture, and two disk flushes each would cost more than the analysis. Written over
  // and then cut to length rather than emptied first: ext4 flushes a file emptied by
  // truncation when it is closed, which held each copy up by milliseconds.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    report(path, failure, os_error_text());
    return;
  }
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!files::write_all(fd, content) || ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    report(path, failure, os_error_text());
  }
  ::close(fd);
}

void save_inspection_png(const std::filesystem::path& folder, std::string_view name,
                         const GreyImage& image, std::string_view failure, PngPacking packing) {
  if (folder.empty()) return;
  const auto png = encode_png_grey(image, packing);
  if (!png) {
    report(folder / name, failure, png.error());
    return;
  }
  save_inspection_bytes(folder, name, *png, failure);
}

}  // namespace bk::image
