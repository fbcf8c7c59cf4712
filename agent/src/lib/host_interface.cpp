// The bkagent_* functions: the host's way into the agent. bkagent_start_servers fills the
// agent's options from its arguments and from what the host handed in before, and runs it;
// every other function only posts an event, touches the connection registry or keeps a
// setting for the agent to come, so it returns at once and is safe from any thread, before
// start-up too.
#include "bkagent.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/utf8.h"
#include "lib/host_requests.h"
#include "lib/run_agent.h"
#include "lib/running_agent.h"
#include "platform/log.h"
#include "server/connections.h"

namespace {

constexpr std::string_view kModule = "lib";
constexpr const char* kDefaultBaseDir = "../../5Zovadu";
constexpr const char* kLocalTriggerUri = "local.trigger?role=quil";

static_assert(bk::kAgentHttpFailed == BKAGENT_ERROR_HTTP);
static_assert(bk::kAgentWebSocketFailed == BKAGENT_ERROR_WEBSOCKET);
static_assert(bk::kAgentAlreadyStarted == BKAGENT_ERROR_ALREADY_STARTED);
static_assert(bk::kAgentDataFolderInUse == BKAGENT_ERROR_DATA_IN_USE);

}  // namespace

extern "C" {

int32_t bkagent_start_servers(const char* base_dir, uint32_t flags, const char* package,
                              const char* data_path, const char* os_version, void* context,
                              bkagent_ready_callback ready) {
  using namespace bk;
  const auto data = utf8_from_c(data_path);
  AgentOptions options{.data = data ? DataFolder(*data) : DataFolder::standard()};
  options.page_folder = utf8_from_c(base_dir).value_or(kDefaultBaseDir);
  options.flags = flags;
  options.package = utf8_from_c(package).value_or("");
  options.os_version = utf8_from_c(os_version).value_or("");
  // What the host handed in before this call.
  auto host = running_agent::take_host_settings();
  if (host.devices) options.devices = std::move(*host.devices);
  options.local_triggers = std::move(host.local_triggers);
  return run_agent(std::move(options), [&](const AgentStart& start) {
    if (ready != nullptr) ready(start.json, context);
  });
}

void bkagent_stop_servers(void) {
  bk::log::debug(kModule, ">>> bkagent_stop_servers...");
  bk::running_agent::post(bk::Event::internal_message(nullptr, bk::InternalKind::StopServers));
}

void bkagent_close(void) {
  bk::log::debug(kModule, ">>> bkagent_close...");
  bk::running_agent::post(bk::Event::internal_message(nullptr, bk::InternalKind::CloseAgent));
  // The host interface's fixed 10 ms pause after posting the close: the event loop acts
  // on it before the host goes on tearing down.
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
    bk::running_agent::set_devices(std::move(*text));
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
  bk::running_agent::add_local_trigger({id, std::move(parsed)});
  return static_cast<int32_t>(id);
}

void bkagent_remove_trigger(uint32_t connection_id) {
  bk::log::debug(kModule, "bkagent_remove_trigger {}", connection_id);
  bk::running_agent::remove_local_trigger(connection_id);
  bkagent_remove_connection(connection_id);
}

}  // extern "C"
