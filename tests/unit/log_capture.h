// The agent's log written to a file of its own for one test, and read back.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "platform/log.h"
#include "temp_dir.h"

namespace bk::test {

class LogCapture {
 public:
  LogCapture() { EXPECT_EQ(log::install_file_logger(dir_ / "bkagent.log"), ""); }
  ~LogCapture() { log::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return read_file(dir_ / "bkagent.log"); }
  // How many times `wanted` stands in the log.
  std::size_t count(const std::string& wanted) const {
    const std::string log = text();
    std::size_t n = 0;
    for (auto at = log.find(wanted); at != std::string::npos; at = log.find(wanted, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
};

}  // namespace bk::test
