// How long other clients wait while one device or job keeps the agent busy: for each
// case the real bkagent program and the device emulator are started, one client sends
// {"cmd":"info"} every 10 ms and times each answer, first with nothing else going on
// (the idle floor) and then while a second client runs the long operation. Run by hand
// inside a private network namespace:
//   scripts/run-isolated build/bench/responsiveness [--list] [--idle SECONDS] [CASE...]
// Prints per case the operation's duration and the pinger's round trip p50, p99 and
// maximum during it, each also as a multiple of the same figure idle.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "isolated_network.h"
#include "pinger.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::Percentiles;

constexpr auto kPingInterval = 10ms;
constexpr auto kOperationLimit = 120s;
// Pings still due when an operation ends are waited for this long at most.
constexpr auto kDrainLimit = 30s;

struct Figures {
  double operation_seconds = 0;
  bool ended_by_next_answer = false;
  Percentiles idle{};
  std::optional<Percentiles> busy;  // none when no ping was out during the operation
  std::size_t pings = 0;
  std::size_t unanswered = 0;
};

double ms(double micros) { return micros / 1000; }

std::expected<Figures, std::string> measure(bench::Stage& stage, std::chrono::milliseconds idle_time) {
  auto pinger = bench::Pinger::start(kPingInterval);
  if (!pinger) return std::unexpected(pinger.error());
  // The first pings pay for the new connection; the floor starts after them.
  std::this_thread::sleep_for(200ms);
  const auto idle_from = Clock::now();
  std::this_thread::sleep_for(idle_time);
  const auto idle_to = Clock::now();
  const auto run = bench::run_operation(stage, kOperationLimit);
  (*pinger)->finish(kDrainLimit);
  if (!run) return std::unexpected(run.error());
  const auto idle = (*pinger)->round_trips(idle_from, idle_to);
  const auto busy = (*pinger)->round_trips(run->start, run->end);
  if (idle.empty()) return std::unexpected(std::string("no idle answers"));
  Figures figures;
  figures.operation_seconds = std::chrono::duration<double>(run->end - run->start).count();
  figures.ended_by_next_answer = run->ended_by_next_answer;
  figures.idle = bench::percentiles(idle);
  if (!busy.empty()) figures.busy = bench::percentiles(busy);
  figures.pings = busy.size();
  figures.unanswered = (*pinger)->unanswered();
  return figures;
}

void print_header() {
  std::printf("%-20s %-37s %10s  %-23s  %-19s %-19s %-19s %6s\n", "case", "operation", "duration",
              "idle p50/p99/max ms", "busy p50 ms (x)", "p99 ms (x)", "max ms (x)", "pings");
}

void print_row(const bench::Case& c, const Figures& f) {
  const auto cell = [&](double Percentiles::*figure) {
    char text[40] = "-";
    if (f.busy) {
      const double ratio = (*f.busy).*figure / f.idle.*figure;
      std::snprintf(text, sizeof text, "%.2f (%.*fx)", ms((*f.busy).*figure), ratio < 100 ? 1 : 0, ratio);
    }
    return std::string(text);
  };
  char idle[32];
  std::snprintf(idle, sizeof idle, "%.2f/%.2f/%.2f", ms(f.idle.p50), ms(f.idle.p99), ms(f.idle.max));
  std::printf("%-20s %-37s %8.3f s%s %-23s  %-19s %-19s %-19s %6zu", c.name.c_str(), c.what.c_str(), f.operation_seconds,
              f.ended_by_next_answer ? "*" : " ", idle, cell(&Percentiles::p50).c_str(),
              cell(&Percentiles::p99).c_str(), cell(&Percentiles::max).c_str(), f.pings);
  if (f.unanswered > 0) std::printf("  (%zu pings unanswered)", f.unanswered);
  std::printf("\n");
  std::fflush(stdout);
}

struct Options {
  bool list = false;
  std::chrono::milliseconds idle{3s};
  std::vector<std::string> names;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list") {
      options.list = true;
    } else if (arg == "--idle" && i + 1 < argc) {
      options.idle = std::chrono::milliseconds(static_cast<long>(std::atof(argv[++i]) * 1000));
    } else if (arg.starts_with("-")) {
      return std::nullopt;
    } else {
      options.names.push_back(arg);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto cases = bench::all_cases();
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: responsiveness [--list] [--idle SECONDS] [CASE...]\n");
    return 64;
  }
  if (options->list) {
    for (const auto& c : cases) std::printf("%-20s %s\n", c.name.c_str(), c.what.c_str());
    return 0;
  }
  if (const auto problem = bk::test::network_isolation_problem()) {
    std::fprintf(stderr, "run inside scripts/run-isolated: %s\n", problem->c_str());
    return 2;
  }
  std::vector<const bench::Case*> chosen;
  for (const auto& name : options->names) {
    const auto found = std::ranges::find(cases, name, &bench::Case::name);
    if (found == cases.end()) {
      std::fprintf(stderr, "no case %s (see --list)\n", name.c_str());
      return 64;
    }
    chosen.push_back(&*found);
  }
  if (chosen.empty()) {
    for (const auto& c : cases) chosen.push_back(&c);
  }

  print_header();
  int failed = 0;
  for (const auto* c : chosen) {
    auto stage = c->stage();
    if (!stage) {
      std::printf("%-20s skipped: %s\n", c->name.c_str(), stage.error().c_str());
      continue;
    }
    const auto figures = measure(**stage, options->idle);
    if (!figures) {
      std::printf("%-20s failed: %s\n", c->name.c_str(), figures.error().c_str());
      ++failed;
      continue;
    }
    print_row(*c, *figures);
  }
  std::printf("x: the same figure's multiple of its idle floor, measured in the same agent just before.\n"
              "*: the handler answers nothing; its end is the answer to an \"info\" sent after it.\n");
  return failed == 0 ? 0 : 1;
}
