#include "lib/run_agent.h"

#include <atomic>
#include <cstdio>

#include "client/webclient.h"
#include "lib/allowed_origins.h"
#include "lib/running_agent.h"
#include "platform/folder_lock.h"
#include "platform/log.h"
#include "platform/memory_return.h"
#include "process/event_loop.h"
#include "server/server.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "lib::host";
constexpr std::uint32_t kScanBeforeServing = 0x1000;

std::atomic<bool> started{false};

// The web client's request threads live no longer than the run that started them.
struct RequestsEndWithTheRun {
  RequestsEndWithTheRun() = default;
  RequestsEndWithTheRun(const RequestsEndWithTheRun&) = delete;
  RequestsEndWithTheRun& operator=(const RequestsEndWithTheRun&) = delete;
  ~RequestsEndWithTheRun() { WebClient::stop_requests(); }
};

// Host calls made after the loop ends are dropped instead of queueing for nobody.
struct DetachOnReturn {
  DetachOnReturn() = default;
  DetachOnReturn(const DetachOnReturn&) = delete;
  DetachOnReturn& operator=(const DetachOnReturn&) = delete;
  ~DetachOnReturn() { running_agent::detach(); }
};

void refuse_folder(const DataFolder& data, const std::string& reason) {
  std::fprintf(stderr, "bkagent: cannot use the data folder %s: %s\n", data.path().c_str(),
               reason.c_str());
}

// The folder's lock, when this agent may use the folder; an exit status when it may not.
// Without a lock file (an unwritable folder) a host's agent runs on unlocked.
std::expected<std::optional<FolderLock>, std::int32_t> claim_folder(const DataFolder& data,
                                                                    const AgentReady& ready,
                                                                    bool refuse_unusable) {
  if (const auto error = data.create(); !error.empty()) {
    if (refuse_unusable) {
      refuse_folder(data, "cannot create it: " + error);
      return std::unexpected(kAgentDataFolderUnusable);
    }
    std::printf("Warning: cannot create working directory\n");
  }
  auto lock = FolderLock::take(data.lock_file());
  if (!lock && lock.error().holder) {
    refuse_folder(data, lock.error().reason);
    json answer = {{"response", "init"}, {"status", "in use"}, {"reason", lock.error().reason}};
    if (*lock.error().holder != 0) answer["pid"] = *lock.error().holder;
    const std::string text = answer.dump();
    if (ready) ready({text.c_str(), false, {}});
    return std::unexpected(kAgentDataFolderInUse);
  }
  if (refuse_unusable) {
    std::string reason = lock ? std::string() : lock.error().reason;
    if (const auto unwritable = data.unwritable_reason(); reason.empty() && !unwritable.empty()) {
      reason = "cannot write into it: " + unwritable;
    }
    if (!reason.empty()) {
      refuse_folder(data, reason);
      return std::unexpected(kAgentDataFolderUnusable);
    }
  }
  if (!lock) return std::optional<FolderLock>();
  return std::optional<FolderLock>(std::move(*lock));
}

}  // namespace

std::int32_t run_agent(AgentOptions options, const AgentReady& ready, bool refuse_unusable_data) {
  // One event loop per process: a second one would never receive a host's event.
  if (started.exchange(true)) return kAgentAlreadyStarted;

  // Before the log is truncated: a second agent on the folder must leave the first one's alone.
  auto folder_lock = claim_folder(options.data, ready, refuse_unusable_data);
  if (!folder_lock) {
    std::fflush(stdout);
    // Nothing was started: a host may try again once the folder is free.
    started = false;
    return folder_lock.error();
  }
  // A storm of huge frames must not keep the agent at its peak size.
  map_large_blocks_separately();
  if (const auto error = log::install_file_logger(options.data.log_file()); !error.empty()) {
    std::printf("Error %s creating log file\n", error.c_str());
  }
  std::fflush(stdout);
  log::debug(kModule, "HTTP base directory: {}", options.page_folder.string());
  log::debug(kModule, "Flags: {:x}", options.flags);
  log::debug(kModule, "macOS Version: {}", options.os_version);
  options.config = read_config(options.data);
  const json config = options.config.value_or(nullptr);
  options.record_heads = head_trace_folder(options);
  if (options.record_heads) log::info(kModule, "Recording head traffic in {}", options.record_heads->string());

  const EventSender events = Channel<Event>::make();
  Server server(options.ports, events, ObjectStore(options.data), peers::relay_host_from(config));
  EventLoop loop(options, ServerLink(server.clone_tx(), server.registry()), events);
  // Destroyed first on the way out: once the loop stops, requests are cancelled and joined.
  const RequestsEndWithTheRun requests;
  loop.register_commands();
  running_agent::attach({events, server.registry(), loop.trigger_store(), ObjectStore(options.data)});
  const DetachOnReturn detach;
  if (options.flags & kScanBeforeServing) loop.search_devices();

  // Browsers may use the agent from its own pages and the origins config.json lets in.
  if (const int failed = server.start(options.page_folder.string(), options.flags,
                                      allowed_origins_from(config));
      failed != 0) {
    log::error(kModule, "{}", server.start_error());
    std::fprintf(stderr, "bkagent: %s\n", server.start_error().c_str());
    return failed;
  }
  if (ready) ready({R"({"response":"init","status":"ready"})", true, server.started_listeners()});
  loop.run();
  return 0;
}

}  // namespace bk
