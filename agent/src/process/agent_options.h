// AgentOptions: everything one agent is configured with. Whoever starts an agent fills
// one value (bkagent_start_servers from its arguments and the host's earlier calls, the
// bkagent program from its command line, tests as they need) and the agent is built from
// it; no part of the agent changes its settings afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/data_folder.h"
#include "server/server_ports.h"
#include "simulator/trigger.h"

namespace bk {

struct AgentOptions {
  // Config, log, objects, cache and calibration backups.
  DataFolder data;
  // The user-interface folder the HTTP server serves; its "firmware" folder holds firmware
  // images and its "translations" folder language packs.
  std::filesystem::path page_folder = "./";
  std::uint32_t flags = 0;
  // The host's name and version, as the hello reports it.
  std::string package{};
  // Only logged.
  std::string os_version{};
  ServerPorts ports{};
  // Head searches try these after config.json's "extra_ports".
  std::vector<std::string> extra_ports{};
  // Head and jig searches look only at the extra ports (or as config.json says).
  bool search_only_extra_ports = false;
  // Serial devices that count as test jig adapters, after config.json's "jig_ports".
  std::vector<std::string> jig_ports{};
  // The host's description of attached devices.
  std::string devices{};
  // Local triggers the host registered before the agent started.
  std::vector<LocalTrigger> local_triggers{};
  // config.json of the data folder (read_config); none when absent or not JSON.
  std::optional<nlohmann::json> config{};
  // The user's language ("pt-BR" or "pt_br"); none: the system's.
  std::optional<std::string> language{};
  // The earlier version's data folder; none: config.json's "v4data", if any.
  std::optional<std::string> earlier_version_folder{};
  // Every head link records its frames in a trace file in this folder; none: config.json's
  // "record_heads" (see head_trace_folder), else no recording.
  std::optional<std::filesystem::path> record_heads{};
};

// The data folder's config.json; none when it is absent, unreadable or not JSON.
[[nodiscard]] std::optional<nlohmann::json> read_config(const DataFolder& data);

// The folder head traces go to: the options' record_heads, else config.json's
// "record_heads" (a relative one inside the data folder); none when neither names one.
[[nodiscard]] std::optional<std::filesystem::path> head_trace_folder(const AgentOptions& options);

// The earlier version's data folder the options name, else config.json's "v4data".
[[nodiscard]] std::optional<std::string> earlier_version_folder(const AgentOptions& options);

}  // namespace bk
