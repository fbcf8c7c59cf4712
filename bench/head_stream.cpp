// Streaming cadence and shot latency, end to end: the bkagent program, a bkheadsim v4
// head (streamed to) with time-stamped frame logging, and a WebSocket client. Run by hand
// inside a private network namespace:
//   scripts/run-isolated build/bench/head_stream [seconds of trajectory, default 20]
// Prints the intervals between data frames at the head (mean, worst deviation from
// 564 ms) and the time from the head sending a shot to the client receiving "shot".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "heads_fixture.h"

namespace {

using bk::test::HeadEmulator;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A test fixture driven by hand: the bench reuses the head tests' set-up.
class Bench : public bk::test::Heads {
 public:
  void TestBody() override {}
  void start() { SetUp(); }

  void run(int seconds) {
    auto& head = add_head("v4", {"--timestamps"});
    start_agent();
    const std::string serial = only_head();
    client().send(json({{"cmd", "simconnect"}, {"sim", serial}}).dump());
    client().wait_for([&](const json& v) {
      return v.value("response", "") == "simulators" && !v["simulators"].empty() &&
             v["simulators"][0]["state"] == 4;
    }, 30s);

    json points = json::array();
    for (int i = 0; i < seconds * 55; ++i) points.push_back({{"x", 8000 + i % 1000}, {"y", 7000}});
    client().send(json({{"cmd", "simprime"}, {"sim", serial}, {"points", points}}).dump());
    client().send(json({{"cmd", "simlaunch"}, {"sim", serial}}).dump());
    // Every data frame carries 31 points; wait until the last one is at the head.
    const std::size_t expected = (points.size() + 30) / 31;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds + 10);
    while (Clock::now() < deadline) {
      const auto frames = head.received();
      if (std::ranges::count_if(frames, [](const std::string& f) { return f.substr(3, 2) == "82"; }) >=
          static_cast<std::ptrdiff_t>(expected)) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }

    std::vector<double> stamps;
    std::istringstream err(head.process().err());
    for (std::string line; std::getline(err, line);) {
      std::istringstream fields(line);
      double micros = 0;
      std::string direction, length, code;
      if (fields >> micros >> direction >> length >> code && direction == "rx" && code == "82") {
        stamps.push_back(micros);
      }
    }
    // The second frame follows the first after 10 ms by design; the cadence starts after it.
    std::vector<double> intervals;
    for (std::size_t i = 2; i < stamps.size(); ++i) intervals.push_back((stamps[i] - stamps[i - 1]) / 1000);
    double sum = 0, worst = 0;
    for (const double ms : intervals) {
      sum += ms;
      worst = std::max(worst, std::abs(ms - 564.0));
    }
    std::printf("data frames: %zu, interval mean %.2f ms, worst deviation from 564 ms %.2f ms\n",
                stamps.size(), intervals.empty() ? 0.0 : sum / intervals.size(), worst);

    std::vector<double> latencies;
    for (int i = 0; i < 200; ++i) {
      const auto start = Clock::now();
      if (!head.control("shot 1")) break;
      if (!client().wait_for_response("shot", 5s)) break;
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      std::printf("shot to client (includes the control socket round trip): p50 %.1f us, p99 %.1f us (%zu shots)\n",
                  latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100],
                  latencies.size());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  bench.start();
  bench.run(argc > 1 ? std::atoi(argv[1]) : 20);
  return 0;
}
