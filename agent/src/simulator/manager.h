// SimulatorManager: every head the agent knows, keyed by serial. Runs searches, connects
// and disconnects heads for clients, and answers with head descriptions. Used from the
// event loop's thread only; the table is not locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/event.h"
#include "platform/data_folder.h"
#include "simulator/configuration.h"
#include "simulator/connection.h"
#include "simulator/simulator_error.h"

namespace bk {

using json = nlohmann::json;

// What a manager is built with besides its event channel and data folder.
struct HeadSettings {
  // The flags word; kPreferWifi makes searches try heads on the network first.
  std::uint32_t options = 0;
  // Ports every search tries after the listed serial ports ("/dev/…" or "tcp:ADDRESS").
  std::vector<std::string> extra_ports{};
  // Searches probe the extra ports and nothing else.
  bool only_extra_ports = false;
  // The host's description of attached devices, as it last handed it in.
  std::string devices{};
};

class SimulatorManager {
 public:
  // Option bit that makes searches try heads on the network first.
  static constexpr std::uint32_t kPreferWifi = 0x4000;

  // Heads save their calibration files in data.
  SimulatorManager(EventSender events, DataFolder data, HeadSettings settings);
  ~SimulatorManager();
  SimulatorManager(const SimulatorManager&) = delete;
  SimulatorManager& operator=(const SimulatorManager&) = delete;

  // A search; the search kind is carried for callers and not used.
  void find_simulators(std::optional<std::size_t> limit, std::uint8_t search_kind, int attempts,
                       int bootloader_attempts);
  void add(const std::string& serial, SimulatorConnection link, std::uint8_t head_type);
  SimulatorResult<> connect(const std::string& serial, std::uint32_t opener, std::uint8_t mode,
                            const json& options);
  SimulatorResult<> disconnect(const std::string& serial);
  std::expected<void, std::string> unplug(const std::string& serial);
  // The number of heads left in the table.
  std::size_t close_all(std::uint32_t opener);
  void client_closed(std::uint32_t opener) { close_all(opener); }

  json all_simulators_json() const;
  json simulator_json(const std::string& serial) const;
  bool query_ready(const std::string& serial) const;
  bool simulator_exists(const std::string& serial) const { return heads_.contains(serial); }
  SimulatorResult<SimulatorConnectionType> connection_type(const std::string& serial) const;

  SimulatorResult<SimulatorData> request_status(const std::string& serial);
  SimulatorResult<SimulatorData> get_connection_details(const std::string& serial);
  SimulatorResult<SimulatorData> wifi_scan(const std::string& serial);
  SimulatorResult<SimulatorData> wifi_info(const std::string& serial, std::uint8_t index);
  SimulatorResult<SimulatorData> connect_wifi(const std::string& serial, const std::string& ssid,
                                              const std::optional<std::string>& password);

  // A frame a connected head sent, in arrival order.
  void process_message(const std::string& serial, const SimulatorData& frame);

  // Sends the next target data (a play event from the head's streaming timer).
  void play(const std::string& serial, std::uint8_t selection);
  std::expected<void, std::string> read_data(const std::string& serial, std::uint32_t address,
                                             std::uint32_t count, std::uint32_t tag);

  // The host's device list; nothing in the manager reads it yet.
  void set_devices(std::string text) { settings_.devices = std::move(text); }
  const std::string& device_list() const { return settings_.devices; }

  // The head, or null.
  SimulatorConfiguration* find(const std::string& serial);
  const SimulatorConfiguration* find(const std::string& serial) const;

 private:
  SimulatorResult<SimulatorData> ask(const std::string& serial, Bytes frame, std::uint8_t code);
  void power_down(SimulatorConfiguration& head);

  std::unordered_map<std::string, std::unique_ptr<SimulatorConfiguration>> heads_;
  EventSender events_;
  DataFolder data_;
  HeadSettings settings_;
};

}  // namespace bk
