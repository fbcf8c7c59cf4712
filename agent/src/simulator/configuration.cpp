#include "simulator/configuration.h"

#include "platform/log.h"
#include "simulator/identification.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "bkagent::simulator::configuration";

std::uint8_t unit_type_of(const SimulatorIdentification& id) {
  if (id.model) return *id.model;
  return id.device_kind == device_kind::kV4 ? 4 : 0xFF;
}

// Runs beside the event loop: every frame from the head goes to a waiting operation (if
// it is the awaited reply) and, in every case, to the event loop.
void reader_loop(std::shared_ptr<RxQueue> rx, std::shared_ptr<ReplySlot> slot,
                 std::string serial, EventSender events,
                 std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<bool>> closing) {
  for (;;) {
    auto frames = rx->wait_all([&] { return stop->load(); });
    if (stop->load()) return;
    for (auto& frame : frames) {
      log::debug(kModule, "Simulator RX thread: {}", hex_bytes(frame));
      slot->handle_response(frame);
      if (!events->send(Event::simulator_event(serial, std::move(frame)))) {
        log::debug(kModule, "Error {} sending simulator_event", "channel closed");
        break;
      }
    }
    if (frames.empty() && rx->closed()) {
      slot->abandon();
      if (!closing->load()) {
        log::info(kModule, "Simulator {} unplugged", serial);
        (void)events->send(Event::internal_message(
            json{{"response", "simulator"}, {"state", "unplugged"}, {"connected", false},
                 {"serial", serial}},
            InternalKind::SimulatorState));
      }
      return;
    }
  }
}

}  // namespace

SimulatorConfiguration::SimulatorConfiguration(std::string serial, SimulatorConnection link,
                                               EventSender events, std::uint8_t head_type_)
    : head_type(head_type_), serial_(std::move(serial)), events_(std::move(events)) {
  const auto& id = link.identification();
  unit_type = unit_type_of(id);
  mcu = id.bootloader_arch;
  if (id.firmware) firmware_version = *id.firmware;
  if (id.bootloader_version) bootloader_version = *id.bootloader_version;
  usb_vid = id.usb_vid;
  usb_pid = id.usb_pid;
  link_.emplace(std::move(link));
}

SimulatorConfiguration::~SimulatorConfiguration() { close_link(); }

void SimulatorConfiguration::start_reader() {
  if (!link_ || reader_.joinable()) return;
  reader_ = std::thread(reader_loop, link_->get_rx_queue(), reply_slot_, serial_, events_,
                        reader_stop_, reader_closing_);
}

void SimulatorConfiguration::close_link() {
  *reader_closing_ = true;
  if (link_) {
    link_->close();
    reply_slot_->abandon();
  }
  if (reader_.joinable()) {
    *reader_stop_ = true;
    link_->get_rx_queue()->wake();
    reader_.join();
  }
  // The port is free again when this returns, so a new search can open it.
  if (link_ && !link_->wait_closed(std::chrono::seconds(2))) {
    log::warn(kModule, "Link to {} did not close in time", serial_);
  }
  link_.reset();
}

std::expected<void, std::string> SimulatorConfiguration::send_command(Bytes frame) {
  if (frame.size() >= 2) last_command = frame[1];
  if (!link_) return std::unexpected(std::string("Not connected"));
  link_->send_command(std::move(frame));
  return {};
}

SimulatorResult<SimulatorData> SimulatorConfiguration::send_and_wait(
    Bytes frame, std::vector<std::uint8_t> codes, std::chrono::milliseconds timeout) {
  if (!link_ || link_->get_rx_queue()->closed()) return std::unexpected(SimulatorError::CommsError);
  // Replies reach the slot through the reader, also for a head nobody connected yet.
  start_reader();
  reply_slot_->expect(std::move(codes));
  if (const auto sent = send_command(std::move(frame)); !sent) {
    return std::unexpected(SimulatorError::CommsError);
  }
  auto reply = reply_slot_->wait(timeout);
  if (!reply) {
    log::warn(kModule, "No reply from simulator {} to command 0x{:02X}", serial_, last_command);
    return std::unexpected(SimulatorError::CommsError);
  }
  if ((*reply)[1] == 0xFE || (*reply)[1] == 0xFF) on_error_reply(*reply);
  return std::move(*reply);
}

SimulatorResult<SimulatorData> SimulatorConfiguration::send_and_ack(Bytes frame) {
  return send_and_wait(std::move(frame), {0x55});
}

void SimulatorConfiguration::on_error_reply(const SimulatorData& reply) {
  if (is_brask5()) {
    log::warn(kModule, "Error reply {} from simulator {}", hex_bytes(reply), serial_);
    return;
  }
  if (state == sim_state::kFailed) return;
  state = sim_state::kFailed;
  (void)events_->send(Event::simulator_error_event(serial_, reply[1]));
}

void SimulatorConfiguration::broadcast(json value) const {
  (void)events_->send(Event::internal_message(std::move(value), InternalKind::SimulatorBroadcast));
}

void SimulatorConfiguration::schedule_play(std::uint8_t selection,
                                           std::chrono::milliseconds delay) const {
  log::debug(kModule, "Delay {} ms", delay.count());
  std::thread([events = events_, serial = serial_, selection, delay] {
    std::this_thread::sleep_for(delay);
    (void)events->send(Event::simulator_play_event(serial, selection));
  }).detach();
}

bool SimulatorConfiguration::is_tolva() const {
  return head_type == 0xF0 || serial_.starts_with("TL:");
}

bool SimulatorConfiguration::is_probably_tolva() const {
  log::debug(kModule, "is_probably_tolva: usb_vid={}, usb_pid={}", usb_vid.value_or(0),
             usb_pid.value_or(0));
  return usb_vid == 0x1A86 && usb_pid == 0x7523;
}

json SimulatorConfiguration::to_json() const {
  HeadIdentity identity;
  identity.serial = serial_;
  identity.unit_type = unit_type;
  identity.mcu = mcu;
  identity.head_type = head_type;
  identity.state = state;
  identity.firmware = firmware_version;
  identity.bootloader = bootloader_version;
  identity.usb_vid = usb_vid;
  identity.usb_pid = usb_pid;
  if (link_) {
    const auto& id = link_->identification();
    identity.connection_type = std::string(to_string(id.connection_type));
    std::vector<std::string> alternatives;
    for (const auto type : id.alt_connection_types) alternatives.emplace_back(to_string(type));
    identity.alt_connection_types = std::move(alternatives);
  }
  return head_description(identity, data);
}

}  // namespace bk
