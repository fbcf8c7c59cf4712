// The bkagent_* functions: the host's way into the agent. Every function but
// bkagent_start_servers only posts an event or touches the connection registry, so it
// returns at once and is safe from any thread, before start-up too.
#include "bkagent.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "client/webclient.h"
#include "common/utf8.h"
#include "lib/allowed_origins.h"
#include "lib/host_requests.h"
#include "platform/files.h"
#include "platform/log.h"
#include "lib/running_agent.h"
#include "process/event_loop.h"
#include "server/server.h"
#include "simulator/trigger.h"
#include "simulator/device_list.h"

namespace {

constexpr std::string_view kModule = "lib";
constexpr const char* kDefaultBaseDir = "../../5Zovadu";
constexpr const char* kLocalTriggerUri = "local.trigger?role=quil";

std::atomic<bool> started{false};

// The web client's request threads live no longer than the run that started them.
struct RequestsEndWithTheRun {
  RequestsEndWithTheRun() = default;
  RequestsEndWithTheRun(const RequestsEndWithTheRun&) = delete;
  RequestsEndWithTheRun& operator=(const RequestsEndWithTheRun&) = delete;
  ~RequestsEndWithTheRun() { bk::WebClient::stop_requests(); }
};

}  // namespace

extern "C" {

int32_t bkagent_start_servers(const char* base_dir, uint32_t flags, const char* package,
                              const char* data_path, const char* os_version, void* context,
                              bkagent_ready_callback ready) {
  using namespace bk;
  // One event loop per process: a second one would never receive an event.
  if (started.exchange(true)) return BKAGENT_ERROR_ALREADY_STARTED;

  const std::string package_text = utf8_from_c(package).value_or("");
  const std::string os_text = utf8_from_c(os_version).value_or("");
  if (auto path = utf8_from_c(data_path)) files::set_data_path(*path);

  if (!files::create_working_directory().empty()) {
    std::printf("Warning: cannot create working directory\n");
  }
  if (const auto error = log::install_file_logger(files::log_file()); !error.empty()) {
    std::printf("Error %s creating log file\n", error.c_str());
  }
  std::fflush(stdout);

  auto server = std::make_unique<Server>(11711, 11772, 11773, 11717);
  const std::string base = utf8_from_c(base_dir).value_or(kDefaultBaseDir);
  log::debug(kModule, "HTTP base directory: {}", base);
  log::debug(kModule, "Flags: {:x}", flags);
  log::debug(kModule, "macOS Version: {}", os_text);

  EventLoop loop(flags, package_text);
  // Destroyed first on the way out: once the loop stops, requests are cancelled and joined.
  const RequestsEndWithTheRun requests;
  loop.register_commands();
  server->connect(loop.clone_tx());
  loop.connect_to_server(server->clone_tx(), server->registry(), base);
  running_agent::attach(loop.clone_tx(), server->registry());
  // Host calls made after the loop ends are dropped instead of queueing for nobody.
  struct Detach {
    ~Detach() { running_agent::detach(); }
  } detach_on_return;
  if (flags & BKAGENT_FLAG_SCAN) loop.scan_for_heads();

  // The origins config.json lets in besides the agent's own pages.
  auto origins = allowed_origins_from(loop.config().value_or(nullptr));
  server->set_relay_host(peers::relay_host_from(loop.config().value_or(nullptr)));
  if (const int failed = server->start(base, flags, std::move(origins)); failed != 0) {
    log::error(kModule, "{}", server->start_error());
    std::fprintf(stderr, "bkagent: %s\n", server->start_error().c_str());
    return failed;
  }
  if (ready != nullptr) ready(R"({"response":"init","status":"ready"})", context);
  loop.run();
  return 0;
}

void bkagent_stop_servers(void) {
  bk::log::debug(kModule, ">>> bkagent_stop_servers...");
  bk::running_agent::post(bk::Event::internal_message(nullptr, bk::InternalKind::StopServers));
}

void bkagent_close(void) {
  bk::log::debug(kModule, ">>> bkagent_close...");
  bk::running_agent::post(bk::Event::internal_message(nullptr, bk::InternalKind::CloseAgent));
  // Give the event loop a moment to act before the host tears down.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

uint32_t bkagent_get_num_connections(void) {
  const auto registry = bk::running_agent::registry();
  const std::uint32_t count = registry ? registry->connection_count() : 0;
  bk::log::info(kModule, "connection_count={}", count);
  return count;
}

void bkagent_check_devices(void) {
  bk::running_agent::post(bk::Event::internal_message(nullptr, bk::InternalKind::CheckDevices));
}

void bkagent_set_devices(const char* device_list) {
  if (auto text = bk::utf8_from_c(device_list)) {
    std::printf("bkagent_set_devices: %s\n", text->c_str());
    bk::set_devices(std::move(*text));
  } else {
    std::printf("bkagent_set_devices: Error %s\n",
                device_list == nullptr ? "null text" : "invalid UTF-8");
  }
  std::fflush(stdout);
}

int32_t bkagent_add_connection(const char* address, void* context,
                               bkagent_connection_callback callback) {
  auto uri = bk::utf8_from_c(address);
  if (!uri) {
    bk::log::debug(kModule, "Error in add_connection data: invalid UTF-8");
    return 0;
  }
  const auto registry = bk::running_agent::registry();
  if (!registry) return 0;
  return static_cast<int32_t>(registry->add_external(std::move(*uri), context, callback));
}

void bkagent_remove_connection(uint32_t connection_id) {
  if (const auto registry = bk::running_agent::registry()) registry->remove_external(connection_id);
}

void bkagent_send_request(uint32_t connection_id, const char* request) {
  auto text = bk::utf8_from_c(request);
  if (!text) {
    bk::log::debug(kModule, "Error in send_request data: invalid UTF-8");
    return;
  }
  bk::post_client_request(connection_id, *text);
}

void bkagent_external_command(const char* name, const char* format, const char* param) {
  bk::post_external_command(name, format, param);
}

void bkagent_send_binary(uint32_t connection_id, const uint8_t* data, size_t count) {
  if (data == nullptr && count != 0) return;
  bk::save_uploaded_binary(connection_id, std::span<const std::uint8_t>(data, count));
}

int32_t bkagent_import(void) { return 0; }

int32_t bkagent_add_trigger(const char* settings, void* context,
                            bkagent_connection_callback callback) {
  const auto registry = bk::running_agent::registry();
  const std::uint32_t id =
      registry ? registry->add_external(kLocalTriggerUri, context, callback) : 0;
  // Settings that are not JSON are kept as null rather than refusing the trigger.
  bk::json parsed = nullptr;
  if (const auto text = bk::utf8_from_c(settings)) {
    parsed = bk::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
  }
  bk::TriggerManager::add_local_trigger(id, std::move(parsed));
  return static_cast<int32_t>(id);
}

void bkagent_remove_trigger(uint32_t connection_id) {
  bk::log::debug(kModule, "bkagent_remove_trigger {}", connection_id);
  bk::TriggerManager::remove_local_trigger(connection_id);
  bkagent_remove_connection(connection_id);
}

}  // extern "C"
