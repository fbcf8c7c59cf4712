// bkagent: the agent as a program, for people who use a browser instead of the desktop
// shell, and for the integration tests.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bkagent.h"
#include "demo_head.h"
#include "platform/files.h"
#include "simulator/extra_ports.h"
#include "stop_signals.h"

namespace {

// Accepts decimal or 0x-prefixed hexadecimal.
std::string parse_flags(const std::string& text, std::uint32_t& flags) {
  try {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 0);
    if (used != text.size() || value > 0xFFFFFFFFul || text.front() == '-') {
      return "not a 32-bit number: " + text;
    }
    flags = static_cast<std::uint32_t>(value);
    return {};
  } catch (const std::exception&) {
    return "not a number: " + text;
  }
}

void on_ready(const char*, void* context) {
  const auto* data_dir = static_cast<const std::string*>(context);
  std::printf("bkagent %s ready: http://localhost:11711/  WebSocket ws://localhost:11772  "
              "TCP 11773  discovery UDP 11717\ndata folder: %s\n",
              BKAGENT_VERSION, data_dir->c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"bkagent: host agent of the laser clay-shooting simulator"};
  std::string ui_dir = BKAGENT_UI_DIR;
  std::string data_dir;
  std::string flags_text = "0";
  bool scan = false;
  std::vector<std::string> ports;
  app.add_option("--ui", ui_dir, "folder of the user-interface files served over HTTP")
      ->capture_default_str();
  app.add_option("--data", data_dir, "data folder (default: $XDG_DATA_HOME/brask/bkv5)");
  app.add_option("--flags", flags_text, "flags word, decimal or 0x-hex")->capture_default_str();
  app.add_flag("--scan", scan, "search for simulator heads at start (flag 0x1000)");
  app.add_option("--port", ports, "extra serial device or tcp:ADDRESS to search for heads");
  bool only_extra_ports = false;
  app.add_flag("--only-extra-ports", only_extra_ports,
               "search for heads only on the --port and config.json extra ports");
  bool demo = false;
  app.add_flag("--demo", demo, "start with an emulated head (bkheadsim) attached");
  app.set_version_flag("--version", std::string("bkagent ") + BKAGENT_VERSION);
  CLI11_PARSE(app, argc, argv);

  std::uint32_t flags = 0;
  if (const auto error = parse_flags(flags_text, flags); !error.empty()) {
    std::fprintf(stderr, "bkagent: --flags: %s\n", error.c_str());
    return 2;
  }
  if (scan) flags |= BKAGENT_FLAG_SCAN;

  // Before any other thread starts, so that none of them takes the signals.
  const StopSignals stop_signals(bkagent_close);

  const std::optional<DemoHead> demo_head =
      demo ? DemoHead::start(argv[0]) : std::optional<DemoHead>();
  if (demo) {
    if (!demo_head) return 1;
    ports.push_back(demo_head->device());
    flags |= BKAGENT_FLAG_SCAN;
  }
  bk::set_extra_ports(ports);
  bk::set_search_only_extra_ports(only_extra_ports);
  if (!data_dir.empty()) bk::files::set_data_path(data_dir);
  std::string shown_data_dir = bk::files::get_data_path();
  const int result = bkagent_start_servers(ui_dir.c_str(), flags, "bkagent " BKAGENT_VERSION,
                                           data_dir.empty() ? nullptr : data_dir.c_str(),
                                           "Linux", &shown_data_dir, on_ready);
  return result;
}
