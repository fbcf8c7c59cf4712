/*
 * Points TMPDIR at a fresh folder for the object's lifetime, then restores the earlier value, or
 * unsets the variable if there was none.
 */
#include "private_temp_root.h"

#include <cstdlib>

namespace bk::test {

PrivateTempRoot::PrivateTempRoot() {
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  if (const char* tmpdir = std::getenv("TMPDIR")) previous_ = tmpdir;
  ::setenv("TMPDIR", root_.path().c_str(), 1);
}

PrivateTempRoot::~PrivateTempRoot() {
  if (previous_) {
    ::setenv("TMPDIR", previous_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

std::vector<std::string> PrivateTempRoot::files() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
    if (!entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace bk::test
