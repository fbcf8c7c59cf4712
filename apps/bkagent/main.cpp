// bkagent: the agent as a program, for people who use a browser instead of the desktop
// shell, and for the integration tests.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bkagent.h"
#include "demo_head.h"
#include "lib/run_agent.h"
#include "stop_signals.h"
#include "ui_folder.h"

namespace {

// A command line the program cannot use (sysexits' EX_USAGE), apart from the exit
// statuses of a run.
constexpr int kUsageError = 64;

// Accepts decimal or 0x-prefixed hexadecimal.
std::string parse_flags(const std::string& text, std::uint32_t& flags) {
  // stoul throws for text without a number, the empty text included, and for values beyond
  // unsigned long; both end in the "not a number" message.
  try {
    std::size_t used = 0;
    // Base 0 lets the prefix choose: 0x10 is 16, 10 is ten, and a leading zero means octal, so 010
    // is 8.
    const unsigned long value = std::stoul(text, &used, 0);
    // For "12ab" stoul stops after two characters, so used is 2 against a size of 4. The minus
    // sign needs its own test because stoul accepts it and wraps: with a 64-bit unsigned long,
    // -18446744073709551615 would come out as 1.
    if (used != text.size() || value > 0xFFFFFFFFul || text.front() == '-') {
      return "not a 32-bit number: " + text;
    }
    flags = static_cast<std::uint32_t>(value);
    return {};
  } catch (const std::exception&) {
    return "not a number: " + text;
  }
}

// How a listening server is shown: the address a user types where there is one.
std::string listener_text(const bk::ListenerReport& listener) {
  const std::string port = std::to_string(listener.port);
  if (listener.name == "HTTP") return "http://localhost:" + port + "/";
  if (listener.name == "WebSocket") return "WebSocket ws://localhost:" + port;
  return listener.name + " " + port;
}

// Names only the servers that listen, then each one that could not start and why.
// The page answers before the start-up search begins: a silent device on a searched
// port makes a search take many seconds.
void on_ready(const bk::AgentStart& start, const std::string& data_dir, bool search_at_start) {
  if (!start.ready) return;  // the reason is on standard error already
  // In the order users know them from earlier versions' start-up line.
  std::vector<bk::ListenerReport> listeners(start.listeners.begin(), start.listeners.end());
  const auto rank = [](const bk::ListenerReport& l) {
    constexpr std::string_view order[] = {"HTTP", "WebSocket", "TCP", "discovery UDP"};
    return std::find(std::begin(order), std::end(order), l.name) - std::begin(order);
  };
  std::stable_sort(listeners.begin(), listeners.end(),
                   [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  std::string listening;
  std::string failed;
  for (const auto& listener : listeners) {
    if (listener.listening()) {
      listening += (listening.empty() ? "" : "  ") + listener_text(listener);
    } else {
      failed += "not started: " + listener.name + " " + std::to_string(listener.port) + ": " +
                listener.error + "\n";
    }
  }
  if (listening.empty()) listening = "no servers";
  std::printf("bkagent %s ready: %s\n%sdata folder: %s\n", BKAGENT_VERSION, listening.c_str(),
              failed.c_str(), data_dir.c_str());
  if (search_at_start) {
    std::printf("searching for simulator heads...\n");
    bkagent_check_devices();
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"bkagent: host agent of the laser clay-shooting simulator"};
  std::string ui_dir;
  std::string data_dir;
  std::string flags_text = "0";
  bool scan = false;
  std::vector<std::string> ports;
  app.add_option("--ui", ui_dir,
                 "folder of the user-interface files served over HTTP (default: share/bkagent/ui "
                 "beside the installed program, else the build tree's ui)");
  app.add_option("--data", data_dir,
                 "data folder (default: $XDG_DATA_HOME/brask/bkv5, else "
                 "~/.local/share/brask/bkv5)");
  app.add_option("--flags", flags_text, "flags word, decimal or 0x-hex")->capture_default_str();
  app.add_flag("--scan", scan, "search for simulator heads once the servers are up");
  app.add_option("--port", ports, "extra serial device or tcp:ADDRESS to search for heads");
  std::vector<std::string> jig_ports;
  app.add_option("--jig-port", jig_ports,
                 "serial device that counts as a Vorn test jig adapter (USB 1A86:7523)");
  bool only_extra_ports = false;
  app.add_flag("--only-extra-ports", only_extra_ports,
               "search for heads and the test jig only on the extra ports (--port, --jig-port, config.json)");
  std::string record_heads;
  app.add_option("--record-heads", record_heads,
                 "record every frame each head link sends and receives in a trace file in DIR "
                 "(bkheadsim --replay plays one)")
      ->type_name("DIR");
  std::vector<std::string> demo_model;
  app.add_option("--demo", demo_model,
                 std::string("start with an emulated head (bkheadsim) of this model attached "
                             "(default ") + DemoHead::kDefaultModel + ")")
      ->expected(0, 1)
      ->check(CLI::IsMember({"", "v4", "v5m5", "v5m6", "v5m6id", "tolva"}));
  app.set_version_flag("--version", std::string("bkagent ") + BKAGENT_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kUsageError;
  }

  std::uint32_t flags = 0;
  if (const auto error = parse_flags(flags_text, flags); !error.empty()) {
    std::fprintf(stderr, "bkagent: --flags: %s\n", error.c_str());
    return kUsageError;
  }
  if (ui_dir.empty()) ui_dir = find_ui_folder().value_or("ui");
  if (!has_main_page(ui_dir)) {
    std::fprintf(stderr, "bkagent: no main.html in %s: the console page will not load (use --ui DIR)\n",
                 ui_dir.c_str());
  }
  const bool demo = app.count("--demo") > 0;

  // Before any other thread starts, so that none of them takes the signals.
  const StopSignals stop_signals(bkagent_close);

  std::unique_ptr<DemoHead> demo_head;
  if (demo) {
    const std::string model = demo_model.empty() || demo_model.front().empty()
                                  ? DemoHead::kDefaultModel
                                  : demo_model.front();
    demo_head = DemoHead::start(argv[0], model);
    if (!demo_head) return 1;
    std::printf("demo head (bkheadsim --model %s) on %s; control lines: %s\n", model.c_str(),
                demo_head->device().c_str(), demo_head->control_socket().c_str());
    ports.push_back(demo_head->device());
  }
  bk::AgentOptions options{
      .data = data_dir.empty() ? bk::DataFolder::standard() : bk::DataFolder(data_dir),
      .page_folder = ui_dir,
      .flags = flags,
      .package = "bkagent " BKAGENT_VERSION,
      .os_version = "Linux",
      .extra_ports = std::move(ports),
      .search_only_extra_ports = only_extra_ports,
      .jig_ports = std::move(jig_ports),
  };
  if (!record_heads.empty()) options.record_heads = record_heads;
  // The library searches before it serves when asked to; the program serves first.
  const bool search_at_start = scan || demo;
  const std::string shown_data_dir = options.data.text();
  // Unlike a host's agent, the program does not run without a usable data folder.
  return bk::run_agent(
      std::move(options),
      [&](const bk::AgentStart& start) { on_ready(start, shown_data_dir, search_at_start); },
      /*refuse_unusable_data=*/true);
}
