#include "simulator/saved_files.h"

#include <fstream>

#include "platform/log.h"

namespace bk {

namespace {
constexpr std::string_view kModule = "simulator::flash";
}  // namespace

void save_once(const std::filesystem::path& path, const Bytes& content, std::string_view what) {
  std::error_code error;
  if (std::filesystem::exists(path, error)) return;
  log::debug(kModule, "Save {} to {}", what, path.string());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

}  // namespace bk
