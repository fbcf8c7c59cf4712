// A temporary folder of the test's own that TMPDIR names while it lives: the folders the
// test makes meanwhile (an agent's data folder and home) sit in it, so a name that climbs
// out of one of them lands where the test can look, and nothing else lands there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace bk::test {

class PrivateTempRoot {
 public:
  PrivateTempRoot();
  ~PrivateTempRoot();
  PrivateTempRoot(const PrivateTempRoot&) = delete;
  PrivateTempRoot& operator=(const PrivateTempRoot&) = delete;

  const std::filesystem::path& path() const { return root_.path(); }
  // The names of what it holds that is not a folder: an escape's landing, if any.
  std::vector<std::string> files() const;

 private:
  TempDir root_;  // made under the TMPDIR that was
  std::optional<std::string> previous_;
};

}  // namespace bk::test
