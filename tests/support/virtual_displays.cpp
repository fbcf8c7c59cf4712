/*
 * Starts a display server as a child process, then polls every 20 ms until the server shows that
 * it is ready, exits, or 20 seconds have passed. Xvfb shows it by a line on its standard output,
 * sway by two sockets in its runtime folder. A failed start leaves the names taken from these
 * empty, which is what started() tests. client_env() and tree() build on the same names, so they
 * are of use only once started() is true.
 */
#include "virtual_displays.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include "program_path.h"

namespace bk::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartTimeout = 20s;

}  // namespace

XvfbDisplay::XvfbDisplay(const std::string& program, const std::vector<std::string>& screens,
                         const fs::path& dir) {
  // With -displayfd 1 Xvfb picks a free display number and writes it to its standard output;
  // -noreset keeps the server from resetting when its last client leaves.
  std::vector<std::string> args{"-displayfd", "1", "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), screens.begin(), screens.end());
  server_ = std::make_unique<ChildProcess>(program, args, dir);
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = server_->out();
    // The number counts only once its newline has arrived, since a partial read of "12\n" could
    // pass for display 1. "12\n" becomes ":12".
    if (out.find('\n') != std::string::npos) {
      name_ = ":" + out.substr(0, out.find('\n'));
      return;
    }
    if (server_->wait_for(0ms)) return;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> XvfbDisplay::client_env() const {
  return {"DISPLAY=" + name_, "GDK_BACKEND=x11"};
}

HeadlessSway::HeadlessSway(const std::string& program, const std::vector<Output>& outputs,
                           const fs::path& runtime_dir, const fs::path& dir)
    : runtime_dir_(runtime_dir), dir_(dir) {
  const fs::path config = dir / "sway.config";
  {
    // The inner scope closes the file, so the whole configuration is written out before sway
    // starts and reads it.
    std::ofstream file(config);
    file << "xwayland disable\n";
    int x = 0;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      file << "output HEADLESS-" << i + 1 << " resolution " << outputs[i].width << "x" << outputs[i].height
           << " position " << x << " 0\n";
      // Widths 1280 and 1920 put HEADLESS-1 at x 0 and HEADLESS-2 at x 1280.
      x += outputs[i].width;
    }
  }
  std::vector<std::string> env{"WLR_BACKENDS=headless", "WLR_HEADLESS_OUTPUTS=" + std::to_string(outputs.size()),
                               "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                               "XDG_RUNTIME_DIR=" + runtime_dir.string(), "WAYLAND_DISPLAY=", "DISPLAY="};
  // sway refuses to run as root; in a user namespace of its own it runs unprivileged.
  const auto unshare = find_program("unshare");
  if (::getuid() == 0 && unshare) {
    server_ = std::make_unique<ChildProcess>(*unshare, std::vector<std::string>{"--user", program, "-c", config.string()},
                                             dir, env);
  } else {
    server_ = std::make_unique<ChildProcess>(program, std::vector<std::string>{"-c", config.string()}, dir, env);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline && !started()) {
    if (server_->wait_for(0ms)) return;
    std::this_thread::sleep_for(20ms);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(runtime_dir, error)) {
      const std::string name = entry.path().filename().string();
      // The Wayland library keeps a lock file beside its socket with the same "wayland-" prefix;
      // only the socket's own name may be taken.
      if (!entry.is_socket()) continue;
      if (name.starts_with("wayland-")) wayland_socket_ = name;
      if (name.starts_with("sway-ipc.")) ipc_socket_ = entry.path().string();
    }
  }
}

std::vector<std::string> HeadlessSway::client_env() const {
  return {"WAYLAND_DISPLAY=" + wayland_socket_, "GDK_BACKEND=wayland", "DISPLAY="};
}

nlohmann::json HeadlessSway::tree() const {
  const auto swaymsg = find_program("swaymsg");
  if (!swaymsg) return nullptr;
  // Its own folder: the compositor's output files are in dir_.
  const fs::path output = dir_ / "swaymsg";
  fs::create_directories(output);
  ChildProcess query(*swaymsg, {"-s", ipc_socket_, "-t", "get_tree", "-r"}, output);
  if (query.wait_for(kStartTimeout) != 0) return nullptr;
  // Parsing without exceptions yields a discarded value on bad output, turned into null below so
  // that callers have one failure value to test.
  auto tree = nlohmann::json::parse(query.out(), nullptr, false);
  return tree.is_discarded() ? nlohmann::json() : tree;
}

}  // namespace bk::test
