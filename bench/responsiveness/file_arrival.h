// Waits for a file to be put in place in a folder (created and closed, or renamed into
// it), with inotify set up before the work that writes it starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "../percentiles.h"

namespace bench {

class FileArrival {
 public:
  explicit FileArrival(const std::filesystem::path& file);
  ~FileArrival();
  FileArrival(const FileArrival&) = delete;
  FileArrival& operator=(const FileArrival&) = delete;

  [[nodiscard]] bool watching() const { return fd_ >= 0; }
  // When the file arrived, or none within the limit.
  [[nodiscard]] std::optional<Clock::time_point> wait(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace bench
