#include "simulator/manager.h"

#include <algorithm>
#include <thread>

#include "platform/log.h"
#include "simulator/commands.h"
#include "simulator/discovery.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::manager";

using namespace std::chrono_literals;

// Where the servos rest while the head is switched off.
constexpr std::uint16_t kParkX = 9000;
constexpr std::uint16_t kParkY = 7200;
constexpr std::uint8_t kPowerDownControl = 0x4C;

}  // namespace

SimulatorManager::SimulatorManager(EventSender events, DataFolder data, HeadSettings settings)
    : events_(std::move(events)), data_(std::move(data)), settings_(std::move(settings)) {}

SimulatorManager::~SimulatorManager() = default;

SimulatorConfiguration* SimulatorManager::find(const std::string& serial) {
  const auto entry = heads_.find(serial);
  return entry == heads_.end() ? nullptr : entry->second.get();
}

const SimulatorConfiguration* SimulatorManager::find(const std::string& serial) const {
  const auto entry = heads_.find(serial);
  return entry == heads_.end() ? nullptr : entry->second.get();
}

void SimulatorManager::find_simulators(std::optional<std::size_t> limit, std::uint8_t, int attempts,
                                       int bootloader_attempts) {
  std::erase_if(heads_, [](const auto& entry) { return entry.second->state == sim_state::kFailed; });
  if (limit && heads_.size() >= *limit) {
    log::debug(kModule, "Limit={}; already have {} simulators", *limit, heads_.size());
    return;
  }

  // A head whose link is alive keeps its port; the search leaves that port alone.
  std::vector<std::string> held_keys;
  SearchOptions search;
  for (const auto& [key, head] : heads_) {
    if (head->has_link() && !head->link()->get_rx_queue()->closed()) {
      held_keys.push_back(key);
      search.held_ports.push_back(head->link()->name());
    }
  }
  std::vector<std::string> remembered;
  for (const auto& entry : heads_) remembered.push_back(entry.first);

  search.limit = limit;
  search.preference = (settings_.options & kPreferWifi) ? SimulatorConnectionType::WiFi
                                               : SimulatorConnectionType::Default;
  search.attempts = attempts;
  search.bootloader_attempts = bootloader_attempts;
  search.extra_ports = settings_.extra_ports;
  search.only_extra_ports = settings_.only_extra_ports;
  std::vector<SimulatorConnection> found = devices(search);
  log::debug(kModule, "{} simulators found", found.size());

  // Links that reach one head: the same device id, or neither carries one.
  std::vector<SimulatorConnection> kept;
  for (auto& link : found) {
    const auto& id = link.identification().device_id;
    const auto same = std::ranges::find_if(kept, [&](const SimulatorConnection& other) {
      return other.identification().device_id == id;
    });
    if (same == kept.end()) {
      kept.push_back(std::move(link));
      continue;
    }
    link.close();
    same->identification().alt_connection_types.push_back(link.identification().connection_type);
    same->purge();
  }

  // A head a client disconnected keeps its name when its port is found again.
  for (auto& link : kept) {
    const auto linkless = std::ranges::find_if(heads_, [&](const auto& entry) {
      return !entry.second->has_link() && entry.second->port == link.name();
    });
    if (linkless != heads_.end()) link.set_serial(linkless->first);
  }

  for (const auto& key : remembered) {
    const bool found_again = std::ranges::any_of(
        kept, [&](const SimulatorConnection& link) { return link.get_serial() == key; });
    const bool held = std::ranges::find(held_keys, key) != held_keys.end();
    if (!found_again && !held) {
      log::debug(kModule, "find_simulators: Remove simulator {}", key);
      heads_.erase(key);
    }
  }

  for (auto& link : kept) {
    const std::string serial = link.get_serial();
    if (const auto* known = find(serial); known && known->has_link()) {
      link.close();
      continue;
    }
    log::debug(kModule, "find_simulators: Add simulator {} on {}", serial, link.name());
    add(serial, std::move(link), 0);
  }
}

void SimulatorManager::add(const std::string& serial, SimulatorConnection link,
                           std::uint8_t head_type) {
  heads_.insert_or_assign(
      serial, std::make_unique<SimulatorConfiguration>(serial, std::move(link), events_, head_type, data_));
}

SimulatorResult<> SimulatorManager::connect(const std::string& serial, std::uint32_t opener,
                                            std::uint8_t mode, const json& options) {
  SimulatorConfiguration* head = find(serial);
  if (!head) return std::unexpected(SimulatorError::NotFound);
  if (!head->has_link()) {
    // Disconnected earlier: its port is searched for again, and found under its old name.
    log::debug(kModule, "Simulator {} has no link; searching again", serial);
    find_simulators(std::nullopt, 0, 5, 3);
    head = find(serial);
    if (!head) return std::unexpected(SimulatorError::NotFound);
    if (!head->has_link()) return std::unexpected(SimulatorError::NotConnected);
  }
  if (head->state != sim_state::kFound && head->state != sim_state::kFailed) {
    return std::unexpected(SimulatorError::AlreadyConnected);
  }
  head->mode = mode;
  head->targets.slots[0].play_state = head->targets.slots[1].play_state = 0;
  head->opener = opener;
  log::debug(kModule, "Connected to simulator {}", serial);
  if (head->has_link()) {
    head->start_reader();
    head->purge();
    std::this_thread::sleep_for(20ms);
  }
  const auto ready = options.is_object() ? options.find("ready") : options.end();
  if (options.is_object() && ready != options.end() && ready->is_boolean() && ready->get<bool>()) {
    head->state = sim_state::kReady;
    return {};
  }
  log::debug(kModule, "Read calibration...");
  head->state = sim_state::kReadingCalibration;
  if (!head->send_command(SimulatorCommand::request_status())) {
    log::warn(kModule, "Failed to start reading calibration");
  }
  return {};
}

SimulatorResult<> SimulatorManager::disconnect(const std::string& serial) {
  SimulatorConfiguration* head = find(serial);
  if (!head) return std::unexpected(SimulatorError::NotFound);
  if (head->has_link()) (void)head->stop(3);
  log::debug(kModule, "Close simulator connection");
  if (!head->has_link()) return std::unexpected(SimulatorError::NotConnected);
  head->close_link();
  // Found, not connected: a later connect opens its port again.
  head->state = sim_state::kFound;
  return {};
}

std::expected<void, std::string> SimulatorManager::unplug(const std::string& serial) {
  if (heads_.erase(serial) == 0) return std::unexpected(std::string("Not found"));
  return {};
}

std::size_t SimulatorManager::close_all(std::uint32_t opener) {
  log::debug(kModule, "SimulatorManager#close_all (opener={})", opener);
  if (heads_.size() == 1) {
    auto& [key, head] = *heads_.begin();
    log::debug(kModule, "SimulatorManager#close_all: key={} opener_connection={}", key,
               head->opener);
    if (opener == 0 || opener == head->opener) {
      if (head->has_link() && head->link()->is_connected()) {
        log::debug(kModule, "Close sim serial: {}", key);
        power_down(*head);
      }
      log::debug(kModule, "Close simulator connection");
      if (!head->has_link()) log::debug(kModule, "Error closing simulator");
      head->close_link();
      heads_.clear();
    }
  }
  log::debug(kModule, "SimulatorManager#close_all done");
  return heads_.size();
}

// Parks the servos, switches the lasers and the acoustic release off and the head down.
// Every step is bounded, so a head that stopped answering only makes this slower.
void SimulatorManager::power_down(SimulatorConfiguration& head) {
  (void)head.stop(3);
  const std::vector<SimulatorServoPoint> park{{kParkX, kParkY, 1, false},
                                              {kParkX, kParkY, 2, false}};
  const auto parked =
      head.send_and_ack(SimulatorCommands::sim_point_command(park, 0));
  if (parked && parked->size() == 2 && (*parked)[1] == head_code::kPoweredOff) {
    log::debug(kModule, "Powered off");
    return;
  }
  (void)head.acoustic_release(false);
  (void)head.send_and_ack(SimulatorCommand::set_control(kPowerDownControl));
  std::this_thread::sleep_for(500ms);
  (void)head.stop_servos();
  (void)head.stop(3);
  (void)head.send_and_ack(SimulatorCommand::set_control(kPowerDownControl));
}

json SimulatorManager::all_simulators_json() const {
  json list = json::array();
  for (const auto& entry : heads_) list.push_back(entry.second->to_json());
  return {{"response", "simulators"}, {"simulators", std::move(list)}};
}

json SimulatorManager::simulator_json(const std::string& serial) const {
  const SimulatorConfiguration* head = find(serial);
  return head ? head->to_json() : json(nullptr);
}

bool SimulatorManager::query_ready(const std::string& serial) const {
  const SimulatorConfiguration* head = find(serial);
  return head && head->state == sim_state::kReady;
}

SimulatorResult<SimulatorConnectionType> SimulatorManager::connection_type(
    const std::string& serial) const {
  const SimulatorConfiguration* head = find(serial);
  if (!head) return std::unexpected(SimulatorError::NotFound);
  if (!head->has_link()) return std::unexpected(SimulatorError::NotConnected);
  return head->link()->identification().connection_type;
}

SimulatorResult<SimulatorData> SimulatorManager::ask(const std::string& serial, Bytes frame,
                                                     std::uint8_t code) {
  SimulatorConfiguration* head = find(serial);
  if (!head) return std::unexpected(SimulatorError::NotFound);
  return head->send_and_wait(std::move(frame), {code});
}

SimulatorResult<SimulatorData> SimulatorManager::request_status(const std::string& serial) {
  const SimulatorConfiguration* head = find(serial);
  if (!head) return std::unexpected(SimulatorError::NotFound);
  return ask(serial, SimulatorCommand::request_hardware_status(head->identity.unit_type == 5, 0),
             head_code::kHardwareStatusReply);
}

SimulatorResult<SimulatorData> SimulatorManager::get_connection_details(const std::string& serial) {
  return ask(serial, SimulatorCommand::connection_query_command(), head_code::kWifiReply);
}

SimulatorResult<SimulatorData> SimulatorManager::wifi_scan(const std::string& serial) {
  return ask(serial, SimulatorCommand::wifi_scan_command(), head_code::kWifiReply);
}

SimulatorResult<SimulatorData> SimulatorManager::wifi_info(const std::string& serial,
                                                           std::uint8_t index) {
  return ask(serial, SimulatorCommand::wifi_info_command(index), head_code::kWifiReply);
}

SimulatorResult<SimulatorData> SimulatorManager::connect_wifi(
    const std::string& serial, const std::string& ssid, const std::optional<std::string>& password) {
  std::optional<std::string_view> secret;
  if (password) secret = *password;
  return ask(serial, SimulatorCommand::wifi_connect_command(ssid, secret), head_code::kWifiReply);
}

void SimulatorManager::process_message(const std::string& serial, const SimulatorData& frame) {
  SimulatorConfiguration* head = find(serial);
  if (!head) return;
  if (frame.size() < 2) {
    log::debug(kModule, "Message too short");
    return;
  }
  head->process_message(frame);
}

void SimulatorManager::play(const std::string& serial, std::uint8_t selection) {
  if (SimulatorConfiguration* head = find(serial)) head->play(selection);
}

std::expected<void, std::string> SimulatorManager::read_data(const std::string& serial,
                                                             std::uint32_t address,
                                                             std::uint32_t count, std::uint32_t tag) {
  SimulatorConfiguration* head = find(serial);
  if (!head) return std::unexpected(std::string("Not found"));
  head->read_data(address, count, tag);
  return {};
}

}  // namespace bk
