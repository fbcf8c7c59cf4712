// Display servers for the desktop shell's tests: a virtual X server (Xvfb), and a
// headless Wayland compositor (sway) when a test needs more than one monitor, which
// Xvfb cannot give a GTK program.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace bk::test {

class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  // False when the server did not start; log() then says why.
  virtual bool started() const = 0;
  virtual std::string log() const = 0;
  // What a GTK program needs in its environment to show its windows here.
  virtual std::vector<std::string> client_env() const = 0;
};

// Xvfb with the given screen arguments ("-screen", "0", "1280x800x24"), on a display
// number it picks itself.
class XvfbDisplay : public VirtualDisplay {
 public:
  XvfbDisplay(const std::string& program, const std::vector<std::string>& screens,
              const std::filesystem::path& dir);
  bool started() const override { return !name_.empty(); }
  std::string log() const override { return server_->err(); }
  std::vector<std::string> client_env() const override;
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
};

// sway on its headless backend with one output per size, side by side from the left
// (HEADLESS-1 at x 0, HEADLESS-2 right of it, ...), its sockets in runtime_dir.
class HeadlessSway : public VirtualDisplay {
 public:
  struct Output {
    int width;
    int height;
  };
  HeadlessSway(const std::string& program, const std::vector<Output>& outputs,
               const std::filesystem::path& runtime_dir, const std::filesystem::path& dir);
  bool started() const override { return !wayland_socket_.empty() && !ipc_socket_.empty(); }
  std::string log() const override { return server_->err(); }
  std::vector<std::string> client_env() const override;
  // The compositor's window tree (swaymsg -t get_tree); null when swaymsg fails.
  nlohmann::json tree() const;

 private:
  std::unique_ptr<ChildProcess> server_;
  std::filesystem::path runtime_dir_;
  std::filesystem::path dir_;
  std::string wayland_socket_;
  std::string ipc_socket_;
};

}  // namespace bk::test
