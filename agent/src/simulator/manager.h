// SimulatorManager: every head the agent knows, keyed by serial. Keeps its table and
// answers with head descriptions on the event loop's thread (the table is not locked);
// a search's probing runs on the search worker (HeadSearches) and its results are merged
// back here; what reaches a head itself (connect, disconnect, queries, frames, closing)
// runs on that head's worker, and the table reads only what each head's worker publishes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "simulator/head_searches.h"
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
  // Every head link records its frames in a trace file there; none: no recording.
  std::optional<std::filesystem::path> trace_folder{};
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

  // A search; the search kind is carried for callers and not used. Its inputs are taken
  // from the table now and its probe handed to the search worker; then hears, on the
  // loop's thread, once the results are in the table (at once when nothing is probed).
  void find_simulators(std::optional<std::size_t> limit, std::uint8_t search_kind, int attempts,
                       int bootloader_attempts, AfterSearch then = {});
  void add(const std::string& serial, SimulatorConnection link, std::uint8_t head_type);
  // The head a client asks to connect, given to then: at once, or, for a head without a
  // link, once it has been searched for again.
  using HeadFound = std::function<void(SimulatorResult<SimulatorConfiguration*>)>;
  void head_to_connect(const std::string& serial, HeadFound then);
  // True while a search in flight may rename, replace or remove the head named serial:
  // its commands wait for after_searches, so that they meet the table as the search leaves it.
  bool awaits_search(const std::string& serial) const { return searches_.may_change(serial); }
  // then runs once every search handed over so far is merged (at once when none is).
  void after_searches(AfterSearch then) { searches_.after_all(std::move(then)); }
  // Forgets the head; its worker closes it (bounded) after what it runs now.
  SimulatorResult<> unplug(const std::string& serial);
  // With exactly one head, opened by opener (0: any), closes and forgets it. The number of
  // heads left in the table.
  // why: what a running operation is told (the agent's stop, or a close).
  std::size_t close_all(std::uint32_t opener, SimulatorConfiguration::Interruption why =
                                                  SimulatorConfiguration::Interruption::HeadClosing);
  void client_closed(std::uint32_t opener) { close_all(opener); }
  // The agent's stop: a running search ends at its next port and is joined, whoever waits
  // for one hears Stopped; then every head closes on its own worker, side by side, each
  // within its bound; returns when all have.
  void stop_all();

  json all_simulators_json() const;
  json simulator_json(const std::string& serial) const;
  bool query_ready(const std::string& serial) const;
  bool simulator_exists(const std::string& serial) const { return heads_.contains(serial); }

  // On the head's worker.
  static SimulatorResult<> connect_head(SimulatorConfiguration& head, std::uint32_t opener,
                                        std::uint8_t mode, const json& options);
  static SimulatorResult<> disconnect_head(SimulatorConfiguration& head);
  static SimulatorResult<SimulatorConnectionType> connection_type(const SimulatorConfiguration& head);
  static SimulatorResult<SimulatorData> request_status(SimulatorConfiguration& head);
  static SimulatorResult<SimulatorData> get_connection_details(SimulatorConfiguration& head);
  static SimulatorResult<SimulatorData> wifi_scan(SimulatorConfiguration& head);
  static SimulatorResult<SimulatorData> wifi_info(SimulatorConfiguration& head, std::uint8_t index);
  static SimulatorResult<SimulatorData> connect_wifi(SimulatorConfiguration& head,
                                                     const std::string& ssid,
                                                     const std::optional<std::string>& password);

  // A frame a connected head sent, handed to its worker in arrival order.
  void process_message(const std::string& serial, SimulatorData frame);

  // Sends the next target data (a play event from the head's streaming timer).
  void play(const std::string& serial, std::uint8_t selection);

  // The host's device list; nothing in the manager reads it yet.
  void set_devices(std::string text) { settings_.devices = std::move(text); }
  const std::string& device_list() const { return settings_.devices; }

  // The head, or null.
  SimulatorConfiguration* find(const std::string& serial);
  const SimulatorConfiguration* find(const std::string& serial) const;

 private:
  // Merges a search's results: the same dedupe, renaming, removals and log lines whether
  // the probe ran on the search worker or at once.
  void merge_found(const SearchStart& start, std::vector<SimulatorConnection> found);
  static void close_head(SimulatorConfiguration& head);
  static void power_down(SimulatorConfiguration& head, WaitClock::time_point deadline);
  bool retire_head(const std::string& serial, SimulatorConfiguration::Interruption why =
                                                 SimulatorConfiguration::Interruption::HeadClosing);
  void retire(std::unique_ptr<SimulatorConfiguration> head, SimulatorConfiguration::Interruption why);
  void reap_retired();
  // Tells the loop that the table gained, lost or renamed a head.
  void table_changed();
  // The name the head on this port had before, else the link's own; remembered for the
  // port from now on, so a head keeps one name (and its calibration files one stem).
  void name_by_port(SimulatorConnection& link);

  std::unordered_map<std::string, std::unique_ptr<SimulatorConfiguration>> heads_;
  // Heads forgotten while their worker still closes them; joined once it has.
  std::vector<std::unique_ptr<SimulatorConfiguration>> retired_;
  // Every port a head was found on while the agent runs, and that head's name.
  std::unordered_map<std::string, std::string> names_by_port_;
  EventSender events_;
  DataFolder data_;
  HeadSettings settings_;
  // Last: its worker is joined before the table goes.
  HeadSearches searches_;
};

}  // namespace bk
