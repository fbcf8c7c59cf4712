// A program started for a test with an argument vector, its output captured in files.
// The destructor kills it if it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bk::test {

class ChildProcess {
 public:
  // Its standard input reads the file input; extra_env ("NAME=value") is added to this
  // process's environment, replacing variables of the same name.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& output_dir,
               const std::vector<std::string>& extra_env = {},
               const std::filesystem::path& input = "/dev/null");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // The exit status (or 128 + signal) once the program ended within the timeout.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;
  // Waits until standard output contains text; false on time-out or exit.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // The same for standard error, where GLib programs log.
  bool wait_for_error_output(const std::string& text, std::chrono::milliseconds timeout);

 private:
  bool wait_for_text(std::string (ChildProcess::*read)() const, const std::string& text,
                     std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

}  // namespace bk::test
