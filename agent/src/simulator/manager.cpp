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
// Closing a head, whatever it answers: a head that stopped answering must not keep its
// opener's leaving, a disconnect or the agent's stop waiting.
constexpr std::chrono::milliseconds kCloseBound{2000};

// The head table's answer for a serial it does not hold, in the words its callers log.
SimulatorError not_found() { return {SimulatorError::NotFound, "Not found"}; }

// A link that keeps its port: a search does not open that port again.
bool has_live_link(const HeadSummary& summary) { return summary.has_link && !summary.link_ended; }

}  // namespace

SimulatorManager::SimulatorManager(EventSender events, DataFolder data, HeadSettings settings)
    : events_(std::move(events)),
      data_(std::move(data)),
      settings_(std::move(settings)),
      searches_(events_, [this](const SearchStart& start, std::vector<SimulatorConnection> found) {
        merge_found(start, std::move(found));
      }) {}

SimulatorManager::~SimulatorManager() { stop_all(); }

// The table owns the head, so the pointer is good only until the entry is erased or replaced. A
// search, add, unplug or close_all can do that; look the head up again afterwards.
SimulatorConfiguration* SimulatorManager::find(const std::string& serial) {
  const auto entry = heads_.find(serial);
  return entry == heads_.end() ? nullptr : entry->second.get();
}

const SimulatorConfiguration* SimulatorManager::find(const std::string& serial) const {
  const auto entry = heads_.find(serial);
  return entry == heads_.end() ? nullptr : entry->second.get();
}

void SimulatorManager::find_simulators(std::optional<std::size_t> limit, std::uint8_t, int attempts,
                                       int bootloader_attempts, AfterSearch then) {
  reap_retired();
  std::vector<std::string> failed;
  for (const auto& [key, head] : heads_) {
    if (head->summary().state == sim_state::kFailed) failed.push_back(key);
  }
  for (const auto& key : failed) retire_head(key);
  if (limit && heads_.size() >= *limit) {
    log::debug(kModule, "Limit={}; already have {} simulators", *limit, heads_.size());
    if (then) then(SearchEnd::Merged);
    return;
  }

  // A head whose link is alive keeps its port; the search leaves that port alone.
  SearchStart start;
  SearchOptions search;
  for (const auto& [key, head] : heads_) {
    const HeadSummary summary = head->summary();
    if (has_live_link(summary)) {
      start.held_keys.push_back(key);
      search.held_ports.push_back(summary.link_name);
    }
  }
  for (const auto& entry : heads_) start.remembered.push_back(entry.first);

  search.limit = limit;
  search.preference = (settings_.options & kPreferWifi) ? SimulatorConnectionType::WiFi
                                               : SimulatorConnectionType::Default;
  search.attempts = attempts;
  search.bootloader_attempts = bootloader_attempts;
  search.extra_ports = settings_.extra_ports;
  search.only_extra_ports = settings_.only_extra_ports;
  search.trace_folder = settings_.trace_folder;
  if (!may_probe(search) && !searches_.busy()) {
    // Nothing to open or list: the search's bookkeeping is done here and now.
    merge_found(start, devices(search));
    if (then) then(SearchEnd::Merged);
    return;
  }
  searches_.hand_over(std::move(search), std::move(start), std::move(then));
}

void SimulatorManager::merge_found(const SearchStart& start, std::vector<SimulatorConnection> found) {
  log::debug(kModule, "{} simulators found", found.size());
  // Searches overlap: a port that a link found by a search merged meanwhile holds stays
  // with that link.
  std::vector<std::string> held_now;
  for (const auto& entry : heads_) {
    const HeadSummary summary = entry.second->summary();
    if (has_live_link(summary)) held_now.push_back(summary.link_name);
  }
  std::erase_if(found, [&](const SimulatorConnection& link) {
    return std::ranges::find(held_now, link.name()) != held_now.end();
  });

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

  // A head keeps its name when its port is found again: after a disconnect, a close or
  // an unplug.
  for (auto& link : kept) name_by_port(link);

  for (const auto& key : start.remembered) {
    const bool found_again = std::ranges::any_of(
        kept, [&](const SimulatorConnection& link) { return link.get_serial() == key; });
    // Kept too: a head that a search merged meanwhile put on a live link.
    const SimulatorConfiguration* now = find(key);
    const bool held = std::ranges::find(start.held_keys, key) != start.held_keys.end() ||
                      (now && has_live_link(now->summary()));
    if (!found_again && !held && now) {
      log::debug(kModule, "find_simulators: Remove simulator {}", key);
      retire_head(key);
    }
  }

  for (auto& link : kept) {
    const std::string serial = link.get_serial();
    if (const auto* known = find(serial); known && known->summary().has_link) {
      if (has_live_link(known->summary())) {
        link.close();
        continue;
      }
      // Replugged before its unplug was heard: the ended link goes, the new one takes its name.
      retire_head(serial);
    }
    log::debug(kModule, "find_simulators: Add simulator {} on {}", serial, link.name());
    add(serial, std::move(link), 0);
  }
}

void SimulatorManager::add(const std::string& serial, SimulatorConnection link,
                           std::uint8_t head_type) {
  heads_.insert_or_assign(
      serial, std::make_unique<SimulatorConfiguration>(serial, std::move(link), events_, head_type, data_));
  table_changed();
}

void SimulatorManager::table_changed() {
  (void)events_->send(Event::internal_message(nullptr, InternalKind::HeadTableChanged));
}

void SimulatorManager::name_by_port(SimulatorConnection& link) {
  const auto [known, added] = names_by_port_.try_emplace(link.name(), link.get_serial());
  if (!added) link.set_serial(known->second);
}

void SimulatorManager::head_to_connect(const std::string& serial, HeadFound then) {
  SimulatorConfiguration* head = find(serial);
  if (!head) return then(std::unexpected(SimulatorError::NotFound));
  if (head->summary().has_link) return then(head);
  // Disconnected earlier: its port is searched for again, and found under its old name.
  log::debug(kModule, "Simulator {} has no link; searching again", serial);
  find_simulators(std::nullopt, 0, 5, 3, [this, serial, then = std::move(then)](SearchEnd end) {
    if (end == SearchEnd::Stopped) {
      return then(std::unexpected(SimulatorError(SimulatorError::Interrupted, "the agent is stopping")));
    }
    SimulatorConfiguration* found = find(serial);
    if (!found) return then(std::unexpected(SimulatorError::NotFound));
    if (!found->summary().has_link) return then(std::unexpected(SimulatorError::NotConnected));
    then(found);
  });
}

SimulatorResult<> SimulatorManager::connect_head(SimulatorConfiguration& head, std::uint32_t opener,
                                                 std::uint8_t mode, const json& options) {
  if (!head.has_link()) return std::unexpected(SimulatorError::NotConnected);
  if (head.state != sim_state::kFound && head.state != sim_state::kFailed) {
    return std::unexpected(SimulatorError::AlreadyConnected);
  }
  head.mode = mode;
  head.targets.slots[0].play_state = head.targets.slots[1].play_state = 0;
  head.opener = opener;
  log::debug(kModule, "Connected to simulator {}", head.serial());
  head.start_reader();
  head.purge();
  // Lets what the head still sends from before the purge arrive and be dropped by it.
  head.settle(20ms);
  const auto ready = options.is_object() ? options.find("ready") : options.end();
  if (options.is_object() && ready != options.end() && ready->is_boolean() && ready->get<bool>()) {
    head.state = sim_state::kReady;
    return {};
  }
  log::debug(kModule, "Read calibration...");
  // From the start: a bring-up an earlier disconnect cut short leaves nothing behind.
  head.forget_bring_up();
  head.state = sim_state::kReadingCalibration;
  if (!head.send_command(SimulatorCommand::request_status())) {
    log::warn(kModule, "Failed to start reading calibration");
  }
  return {};
}

SimulatorResult<> SimulatorManager::disconnect_head(SimulatorConfiguration& head) {
  head.set_reply_deadline(head.clock()->now() + kCloseBound);
  if (head.has_link()) (void)head.stop(3);
  head.set_reply_deadline(std::nullopt);
  log::debug(kModule, "Close simulator connection");
  if (!head.has_link()) return std::unexpected(SimulatorError::NotConnected);
  head.close_link();
  // Found, not connected: a later connect opens its port again.
  head.state = sim_state::kFound;
  return {};
}

SimulatorResult<> SimulatorManager::unplug(const std::string& serial) {
  // Its link has ended already: what runs fails at its next step by itself, and says so.
  if (!retire_head(serial, SimulatorConfiguration::Interruption::None)) return std::unexpected(not_found());
  return {};
}

std::size_t SimulatorManager::close_all(std::uint32_t opener, SimulatorConfiguration::Interruption why) {
  log::debug(kModule, "SimulatorManager#close_all (opener={})", opener);
  reap_retired();
  if (heads_.size() == 1) {
    auto& [key, head] = *heads_.begin();
    const HeadSummary summary = head->summary();
    log::debug(kModule, "SimulatorManager#close_all: key={} opener_connection={}", key,
               summary.opener);
    if (opener == 0 || opener == summary.opener) {
      // The head's own worker closes it, after whatever it runs now; the table forgets
      // it at once.
      retire_head(key, why);
    }
  }
  log::debug(kModule, "SimulatorManager#close_all done");
  return heads_.size();
}

void SimulatorManager::close_head(SimulatorConfiguration& head) {
  // Whatever ran before was interrupted; the power-down itself must be heard.
  head.clear_interrupt();
  if (head.has_link() && head.link()->is_connected()) {
    log::debug(kModule, "Close sim serial: {}", head.serial());
    // Whatever the head answers, closing it takes no longer than this.
    const auto deadline = head.clock()->now() + kCloseBound;
    head.set_reply_deadline(deadline);
    power_down(head, deadline);
  }
  log::debug(kModule, "Close simulator connection");
  if (!head.has_link()) log::debug(kModule, "Error closing simulator");
  head.close_link();
}

bool SimulatorManager::retire_head(const std::string& serial, SimulatorConfiguration::Interruption why) {
  const auto entry = heads_.find(serial);
  if (entry == heads_.end()) return false;
  std::unique_ptr<SimulatorConfiguration> head = std::move(entry->second);
  heads_.erase(entry);
  retire(std::move(head), why);
  table_changed();
  return true;
}

void SimulatorManager::retire(std::unique_ptr<SimulatorConfiguration> head,
                              SimulatorConfiguration::Interruption why) {
  SimulatorConfiguration* raw = head.get();
  // What the head runs now ends at its next step, so the close starts within moments.
  if (why != SimulatorConfiguration::Interruption::None) raw->interrupt(why);
  if (!raw->post([raw](std::stop_token) { close_head(*raw); })) {
    log::debug(kModule, "Simulator {} is stopping already", raw->serial());
  }
  raw->worker().request_stop();
  retired_.push_back(std::move(head));
}

void SimulatorManager::reap_retired() {
  // A retired head's worker ends by itself once its close ran; only those are joined here.
  std::erase_if(retired_, [](const auto& head) { return head->worker().pending() == 0; });
}

void SimulatorManager::stop_all() {
  // Before the heads: no search result reaches the table once they go.
  searches_.stop();
  for (auto& entry : heads_) retire(std::move(entry.second), SimulatorConfiguration::Interruption::AgentStopping);
  heads_.clear();
  // Each close is bounded; the heads close side by side, each on its own worker.
  for (auto& head : retired_) head->worker().stop();
  retired_.clear();
}

// Parks the servos, switches the lasers and the acoustic release off and the head down.
// Every step is bounded, and all of them by the deadline, so a head that stopped
// answering only makes this slower, up to the deadline.
void SimulatorManager::power_down(SimulatorConfiguration& head, WaitClock::time_point deadline) {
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
  // The servos settle before they are stopped, unless the close has no time left.
  if (head.clock()->now() + 500ms < deadline) head.settle(500ms);
  (void)head.stop_servos();
  (void)head.stop(3);
  (void)head.send_and_ack(SimulatorCommand::set_control(kPowerDownControl));
}

json SimulatorManager::all_simulators_json() const {
  json list = json::array();
  for (const auto& entry : heads_) list.push_back(entry.second->summary().description);
  return {{"response", "simulators"}, {"simulators", std::move(list)}};
}

json SimulatorManager::simulator_json(const std::string& serial) const {
  const SimulatorConfiguration* head = find(serial);
  return head ? head->summary().description : json(nullptr);
}

bool SimulatorManager::query_ready(const std::string& serial) const {
  const SimulatorConfiguration* head = find(serial);
  return head && head->summary().state == sim_state::kReady;
}

SimulatorResult<SimulatorConnectionType> SimulatorManager::connection_type(
    const SimulatorConfiguration& head) {
  if (!head.has_link()) return std::unexpected(SimulatorError::NotConnected);
  return head.link()->identification().connection_type;
}

SimulatorResult<SimulatorData> SimulatorManager::request_status(SimulatorConfiguration& head) {
  return head.send_and_wait(SimulatorCommand::request_hardware_status(head.identity.unit_type == 5, 0),
                            {head_code::kHardwareStatusReply});
}

SimulatorResult<SimulatorData> SimulatorManager::get_connection_details(SimulatorConfiguration& head) {
  return head.send_and_wait(SimulatorCommand::connection_query_command(), {head_code::kWifiReply});
}

SimulatorResult<SimulatorData> SimulatorManager::wifi_scan(SimulatorConfiguration& head) {
  return head.send_and_wait(SimulatorCommand::wifi_scan_command(), {head_code::kWifiReply});
}

SimulatorResult<SimulatorData> SimulatorManager::wifi_info(SimulatorConfiguration& head,
                                                           std::uint8_t index) {
  return head.send_and_wait(SimulatorCommand::wifi_info_command(index), {head_code::kWifiReply});
}

SimulatorResult<SimulatorData> SimulatorManager::connect_wifi(
    SimulatorConfiguration& head, const std::string& ssid, const std::optional<std::string>& password) {
  std::optional<std::string_view> secret;
  if (password) secret = *password;
  return head.send_and_wait(SimulatorCommand::wifi_connect_command(ssid, secret), {head_code::kWifiReply});
}

void SimulatorManager::process_message(const std::string& serial, SimulatorData frame) {
  SimulatorConfiguration* head = find(serial);
  if (!head) return;
  if (frame.size() < 2) {
    log::debug(kModule, "Message too short");
    return;
  }
  // In arrival order, after whatever operation the head runs now.
  (void)head->post([head, frame = std::move(frame)](std::stop_token) { head->process_message(frame); });
}

void SimulatorManager::play(const std::string& serial, std::uint8_t selection) {
  if (SimulatorConfiguration* head = find(serial)) {
    (void)head->post([head, selection](std::stop_token) { head->play(selection); });
  }
}

}  // namespace bk
