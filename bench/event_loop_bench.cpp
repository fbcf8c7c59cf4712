// Commands through the whole event-loop path: post_event -> run_command -> reply on the
// server channel. Round trip = one command at a time; batch = 1000 in flight.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/log.h"
#include "process/event_loop.h"

namespace {

using bk::Channel;
using bk::Event;
using bk::EventLoop;
using bk::json;
using bk::Message;

// One loop, shared by every benchmark; commands arrive on its channel as from a client.
struct Agent {
  std::shared_ptr<Channel<Message>> server = Channel<Message>::make();
  std::unique_ptr<EventLoop> loop;
  std::thread thread;

  Agent() {
    const auto dir = std::filesystem::temp_directory_path() / "bkagent-bench";
    std::filesystem::create_directories(dir);
    // Logging stays on: every command writes its "run_command" line, as in production.
    (void)bk::log::install_file_logger(dir / "bkagent.log");
    loop = std::make_unique<EventLoop>(bk::AgentOptions{.data = bk::DataFolder(dir), .package = "bench"},
                                       bk::ServerLink(server));
    loop->register_commands();
    thread = std::thread([this] { loop->run(); });
  }
  ~Agent() {
    (void)loop->clone_tx()->send(Event::internal_message(nullptr, bk::InternalKind::CloseAgent));
    thread.join();
  }
};

Agent& agent() {
  static Agent instance;
  return instance;
}

json command(std::size_t padding) {
  json value = {{"cmd", "info"}};
  if (padding > 0) value["pad"] = std::string(padding, 'x');
  return value;
}

void BM_RoundTrip(benchmark::State& state) {
  auto& a = agent();
  const json cmd = command(static_cast<std::size_t>(state.range(0)));
  const auto events = a.loop->clone_tx();
  for (auto _ : state) {
    (void)events->send(Event::client_message(cmd, 100));
    auto reply = a.server->recv();
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(10 * 1024)->UseRealTime();

void BM_Batch(benchmark::State& state) {
  auto& a = agent();
  const json cmd = command(static_cast<std::size_t>(state.range(0)));
  constexpr int kInFlight = 1000;
  const auto events = a.loop->clone_tx();
  for (auto _ : state) {
    for (int i = 0; i < kInFlight; ++i) (void)events->send(Event::client_message(cmd, 100));
    for (int i = 0; i < kInFlight; ++i) benchmark::DoNotOptimize(a.server->recv());
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}
BENCHMARK(BM_Batch)->Arg(0)->Arg(10 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
