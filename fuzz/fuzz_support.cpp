#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/log.h"

namespace bk::fuzz {
namespace {

std::filesystem::path& folder() {
  static std::filesystem::path path;
  return path;
}

void remove_scratch() {
  std::error_code ignored;
  if (!folder().empty()) std::filesystem::remove_all(folder(), ignored);
}

}  // namespace

void setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // In memory where the system offers it: several targets write files for every input.
    std::error_code error;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "bkfuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a scratch folder", __FILE__, __LINE__);
    folder() = pattern;
    std::atexit(remove_scratch);
    if (const auto error = data_folder().create(); !error.empty()) {
      fail(error.c_str(), __FILE__, __LINE__);
    }
    if (const auto error = log::install_file_logger("/dev/null"); !error.empty()) {
      fail(error.c_str(), __FILE__, __LINE__);
    }
  });
}

const std::filesystem::path& scratch() { return folder(); }

DataFolder data_folder() { return DataFolder(folder() / "data"); }

void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

std::uint8_t Input::byte() {
  if (rest_.empty()) return 0;
  const std::uint8_t value = rest_.front();
  rest_ = rest_.subspan(1);
  return value;
}

std::span<const std::uint8_t> Input::take(std::size_t n) {
  const auto piece = rest_.first(std::min(n, rest_.size()));
  rest_ = rest_.subspan(piece.size());
  return piece;
}

// With "ab,c" and a comma this returns "ab" and leaves "c". A separator in front gives an empty
// piece but is still consumed.
std::string_view Input::piece(char separator) {
  const std::string_view text = rest_text();
  const auto at = text.find(separator);
  if (at == std::string_view::npos) {
    rest_ = {};
    return text;
  }
  rest_ = rest_.subspan(at + 1);
  return text.substr(0, at);
}

}  // namespace bk::fuzz
