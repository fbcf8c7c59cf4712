#include "simulator/configuration.h"

#include "platform/log.h"
#include "platform/thread_priority.h"
#include "common/head_identification.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::configuration";

// A model the head reported wins. Without one, a kV4 link counts as 4, and anything else gets
// 0xFF, which matches none of the is_brask predicates.
std::uint8_t unit_type_of(const SimulatorIdentification& id) {
  if (id.model) return *id.model;
  return id.device_kind == device_kind::kV4 ? 4 : 0xFF;
}

// Runs beside the event loop: every frame from the head goes to a waiting operation (if
// it is the awaited reply) and, in every case, to the event loop.
void reader_loop(std::stop_token stop, std::shared_ptr<RxQueue> rx,
                 std::shared_ptr<ReplySlot> slot, std::string serial, EventSender events,
                 std::shared_ptr<std::atomic<bool>> closing) {
  // Shots cross this thread on their way to the clients.
  (void)platform::raise_thread_priority("head reader", false);
  const std::stop_callback wake(stop, [&rx] { rx->wake(); });
  for (;;) {
    auto frames = rx->wait_all([&] { return stop.stop_requested(); });
    if (stop.stop_requested()) return;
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
                                               EventSender events, std::uint8_t head_type,
                                               DataFolder data_folder, WaitClockPtr clock)
    : events_(std::move(events)),
      data_folder_(std::move(data_folder)),
      clock_(std::move(clock)),
      reply_slot_(std::make_shared<ReplySlot>(clock_)),
      play_timer_(
          [events = events_, serial](std::uint8_t selection) {
            (void)events->send(Event::simulator_play_event(serial, selection));
          },
          clock_),
      // The worker writes every stream frame: a busy machine must not hold it back.
      worker_("head " + serial, [this] { publish_summary(); },
              [] { (void)platform::raise_thread_priority("head worker", false); }) {
  const auto& id = link.identification();
  identity.serial = std::move(serial);
  identity.head_type = head_type;
  identity.unit_type = unit_type_of(id);
  identity.mcu = id.bootloader_arch;
  if (id.firmware) identity.firmware = *id.firmware;
  if (id.bootloader_version) identity.bootloader = *id.bootloader_version;
  identity.usb_vid = id.usb_vid;
  identity.usb_pid = id.usb_pid;
  identity.device_id = id.device_id;
  port = link.name();
  link_.emplace(std::move(link));
  publish_summary();
}

SimulatorConfiguration::~SimulatorConfiguration() {
  begin_stop();
  worker_.stop();
  close_link();
}

SimulatorError SimulatorConfiguration::link_ended() {
  return SimulatorError(SimulatorError::CommsError, "its link ended (unplugged or switched off)");
}

std::optional<SimulatorError> SimulatorConfiguration::interrupted() const {
  switch (interruption_.load()) {
    case Interruption::None: return std::nullopt;
    case Interruption::AgentStopping: return SimulatorError(SimulatorError::Interrupted, "the agent is stopping");
    case Interruption::HeadClosing: return SimulatorError(SimulatorError::Interrupted, "the head is being closed");
  }
  return std::nullopt;
}

HeadSummary SimulatorConfiguration::summary() const {
  std::lock_guard lock(summary_mutex_);
  return summary_;
}

void SimulatorConfiguration::publish_summary() {
  HeadSummary next;
  next.state = state;
  next.opener = opener;
  next.has_link = link_.has_value();
  if (link_) {
    next.link_ended = link_->get_rx_queue()->closed();
    next.link_name = link_->name();
    next.connection_type = link_->identification().connection_type;
  }
  next.port = port;
  next.programming = programming_ != 0;
  next.description = to_json();
  std::lock_guard lock(summary_mutex_);
  summary_ = std::move(next);
}

void SimulatorConfiguration::interrupt(Interruption why) {
  // The agent's stop is the reason that stays: a close that follows it says no more.
  Interruption none = Interruption::None;
  if (why == Interruption::AgentStopping) interruption_ = why;
  else interruption_.compare_exchange_strong(none, why);
  reply_slot_->abandon();
  {
    std::lock_guard lock(pause_mutex_);  // a pause between its check and its wait sees it
  }
  pause_cv_.notify_all();
}

void SimulatorConfiguration::settle(std::chrono::milliseconds duration) {
  std::unique_lock lock(pause_mutex_);
  (void)clock_->wait_until(pause_cv_, lock, clock_->now() + duration,
                           [this] { return interruption_.load() != Interruption::None; });
}

void SimulatorConfiguration::begin_stop() {
  interrupt(Interruption::AgentStopping);
  worker_.request_stop();
}

// A reader that has ended by itself stays joinable until close_link joins it, so after an unplug
// this starts no second thread.
void SimulatorConfiguration::start_reader() {
  if (!link_ || reader_.joinable()) return;
  reader_ = std::jthread(reader_loop, link_->get_rx_queue(), reply_slot_, identity.serial,
                         events_, reader_closing_);
}

// The closing flag goes up before the link closes, or the reader would report an unplug. Each
// later step checks that there is something to close, so a second call, such as the destructor's,
// does no harm. It joins the reader and so must not run on that thread.
void SimulatorConfiguration::close_link() {
  *reader_closing_ = true;
  if (link_) {
    link_->close();
    reply_slot_->abandon();
  }
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  // The port is free again when this returns, so a new search can open it.
  if (link_ && !link_->wait_closed(std::chrono::seconds(2))) {
    log::warn(kModule, "Link to {} did not close in time", identity.serial);
  }
  link_.reset();
}

SimulatorResult<> SimulatorConfiguration::send_command(Bytes frame) {
  if (frame.size() >= 2) last_command_ = frame[1];
  if (!link_) return std::unexpected(SimulatorError(SimulatorError::NotConnected, "Not connected"));
  link_->send_command(std::move(frame));
  return {};
}

SimulatorResult<SimulatorData> SimulatorConfiguration::send_and_wait(
    Bytes frame, std::vector<std::uint8_t> codes, std::chrono::milliseconds timeout) {
  if (!link_) return std::unexpected(SimulatorError::CommsError);
  if (link_->get_rx_queue()->closed()) return std::unexpected(link_ended());
  if (reply_deadline_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*reply_deadline_ - clock_->now());
    if (left <= std::chrono::milliseconds::zero()) {
      return std::unexpected(SimulatorError(SimulatorError::Interrupted, "the head is being closed"));
    }
    timeout = std::min(timeout, left);
  }
  // Replies reach the slot through the reader, also for a head nobody connected yet.
  start_reader();
  reply_slot_->expect(std::move(codes));
  // After expect: a stop that abandoned the slot before it is seen here, one after it
  // ends the wait below.
  if (const auto cut = interrupted()) return std::unexpected(*cut);
  if (const auto sent = send_command(std::move(frame)); !sent) {
    return std::unexpected(SimulatorError::CommsError);
  }
  auto reply = reply_slot_->wait(timeout);
  if (const auto cut = interrupted(); !reply && cut) return std::unexpected(*cut);
  if (!reply) {
    log::warn(kModule, "No reply from simulator {} to command 0x{:02X}", identity.serial, last_command_);
    if (link_ && link_->get_rx_queue()->closed()) return std::unexpected(link_ended());
    return std::unexpected(SimulatorError::CommsError);
  }
  if (head_code::is_error_reply((*reply)[1])) on_error_reply(*reply);
  return std::move(*reply);
}

SimulatorResult<SimulatorData> SimulatorConfiguration::send_and_ack(Bytes frame) {
  return send_and_wait(std::move(frame), {head_code::kAck});
}

SimulatorResult<> SimulatorConfiguration::send_expecting_ack(Bytes frame) {
  auto reply = send_and_ack(std::move(frame));
  if (!reply) return std::unexpected(reply.error());
  if (head_code::is_error_reply((*reply)[1])) return std::unexpected(SimulatorError::CommsError);
  return {};
}

SimulatorResult<> SimulatorConfiguration::send_and_settle(Bytes frame, std::chrono::milliseconds settle_time) {
  reply_slot_->expect({head_code::kAck});
  if (const auto cut = interrupted()) return std::unexpected(*cut);
  if (auto sent = send_command(std::move(frame)); !sent) return sent;
  settle(settle_time);
  if (!reply_slot_->wait(kReplyTimeout)) return std::unexpected(SimulatorError::CommsError);
  return {};
}

void SimulatorConfiguration::on_error_reply(const SimulatorData& reply) {
  if (is_brask5()) {
    log::warn(kModule, "Error reply {} from simulator {}", hex_bytes(reply), identity.serial);
    return;
  }
  if (state == sim_state::kFailed) return;
  state = sim_state::kFailed;
  publish_summary();  // the loop reads the failed state when it hears of it
  (void)events_->send(Event::simulator_error_event(identity.serial, reply[1]));
}

void SimulatorConfiguration::replace_link(SimulatorConnection link) {
  close_link();
  reader_closing_ = std::make_shared<std::atomic<bool>>(false);
  link_.emplace(std::move(link));
  start_reader();
}

void SimulatorConfiguration::forget_bring_up() {
  last_command_ = 0;
  eeprom_read_ = {};
  shots_ = {};
  flash_reader_.forget();
}

void SimulatorConfiguration::bring_up_again(std::uint32_t requester) {
  if (!link_) return;
  if (opener == 0) opener = requester;
  log::debug(kModule, "Read calibration of {} again after a write", identity.serial);
  forget_bring_up();
  state = sim_state::kReadingCalibration;
  announce_change();
  start_reader();
  if (!send_command(SimulatorCommand::request_status())) {
    log::warn(kModule, "Failed to start reading calibration");
  }
}

void SimulatorConfiguration::announce_change() {
  publish_summary();
  (void)events_->send(Event::internal_message(nullptr, InternalKind::SimulatorStatus));
}

void SimulatorConfiguration::broadcast(json value) const {
  (void)events_->send(Event::internal_message(std::move(value), InternalKind::SimulatorBroadcast));
}

void SimulatorConfiguration::fire_calibrated_simulator_event() {
  publish_summary();  // the list the loop sends holds the head as it is now
  (void)events_->send(
      Event::internal_message(json{{"serial", identity.serial}}, InternalKind::SimulatorStatus));
}

void SimulatorConfiguration::schedule_play(std::uint8_t selection, WaitClock::time_point deadline) {
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_->now());
  // A deadline already past gives a negative delay: 40 ms late is logged as 0, but the timer still
  // receives the real deadline.
  log::debug(kModule, "Delay {} ms", std::max<std::int64_t>(delay.count(), 0));
  play_timer_.schedule(selection, deadline);
}

bool SimulatorConfiguration::is_tolva() const {
  return identity.head_type == 0xF0 || identity.serial.starts_with("TL:");
}

bool SimulatorConfiguration::is_probably_tolva() const {
  log::debug(kModule, "is_probably_tolva: usb_vid={}, usb_pid={}", identity.usb_vid.value_or(0),
             identity.usb_pid.value_or(0));
  // A missing id is logged as 0 yet compares unequal, so a head without USB ids does not match.
  return identity.usb_vid == 0x1A86 && identity.usb_pid == 0x7523;
}

std::string SimulatorConfiguration::saved_file_stem() const {
  // The head's own number where it reports one; else the number in its serial.
  if (link_ && link_->identification().device_id) {
    return "BK" + std::to_string(*link_->identification().device_id);
  }
  return identity.serial.starts_with("BK") ? identity.serial : "BK" + identity.serial;
}

json SimulatorConfiguration::to_json() const {
  HeadLinkStatus link;
  link.state = state;
  // Connection types come from the live link; a disconnected head is still described, with its
  // state and identity.
  if (link_) {
    const auto& id = link_->identification();
    link.connection_type = std::string(to_string(id.connection_type));
    std::vector<std::string> alternatives;
    for (const auto type : id.alt_connection_types) alternatives.emplace_back(to_string(type));
    link.alt_connection_types = std::move(alternatives);
  }
  return head_description(identity, link, data);
}

}  // namespace bk
