#include "vorn/vorn.h"

#include <fmt/format.h>

#include "common/json_helper.h"
#include "common/secrets.h"
#include "platform/log.h"
#include "vorn/device_commands.h"
#include "vorn/device_line.h"

namespace bk::vorn {
namespace {

constexpr std::string_view kModule = "vorn::device";

bool holds_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

Vorn::Vorn(EventSender events, VornSettings settings, ImageAnalysis analysis, std::uint16_t port)
    : events_(std::move(events)),
      settings_(std::move(settings)),
      analysis_(std::move(analysis)),
      port_(port),
      discovery_(events_) {}

Vorn::~Vorn() {
  std::shared_ptr<VornLink> link;
  {
    std::lock_guard lock(link_mutex_);
    link = std::move(link_);
  }
  // The link's threads are joined when the last holder lets go of it.
  if (link) link->close();
  link.reset();
  wifi_jobs_.join_all();
}

void Vorn::post(json value, bool reset) const {
  value["response"] = "vorn";
  if (!events_->send(Event::vorn_message(std::move(value), reset))) {
    log::debug(kModule, "VORN event dropped: the event loop has gone");
  }
}

// The caller's copy keeps the link alive even if connect or reset_connection drops link_
// meanwhile.
std::shared_ptr<VornLink> Vorn::current_link() const {
  std::lock_guard lock(link_mutex_);
  return link_;
}

Outcome Vorn::connect(const std::string& address, std::uint32_t owner, std::stop_token stop,
                      const std::function<void()>& connected) {
  std::shared_ptr<VornLink> old;
  bool up = false;
  {
    std::lock_guard lock(link_mutex_);
    up = link_ && !link_->ended();
    // A link that has ended but whose "disconnected" has not been handled yet is
    // replaced here, not kept until then.
    if (!up) old = std::move(link_);
  }
  if (up) {
    log::warn(kModule, "VORN already connected!!!");
    if (connected) connected();
    return {};
  }
  old.reset();
  log::info(kModule, "Create VORN connection...");
  auto link = std::make_shared<VornLink>(
      address, port_, [this](VornLink& from, const std::string& line) { handle_line(from, line); },
      [this] { post({{"action", "event"}, {"event", "disconnected"}}, true); });
  {
    std::lock_guard lock(link_mutex_);
    link_ = link;
    device_address_ = address;
    link_owner_ = owner;
  }
  if (const auto reached = link->wait_connected(stop); !reached) {
    if (stop.stop_requested()) return std::unexpected(std::string(kStopping));
    return std::unexpected(fmt::format("the Vorn at {} cannot be reached: {}", address, reached.error()));
  }
  if (connected) connected();
  log::info(kModule, "Request VORN calibration...");
  std::uint32_t first = 0;
  {
    std::lock_guard lock(calibration_mutex_);
    first = calibration_.start();
  }
  request_calibration_chunk(*link, first);
  return {};
}

// close only queues the end of the link, and connect goes on refusing a new one until the old one
// has ended.
void Vorn::close_all() {
  discovery_.forget();
  if (const auto link = current_link()) link->close();
  set_discovery(true);
}

void Vorn::client_closed(std::uint32_t connection) {
  {
    std::lock_guard lock(link_mutex_);
    if (!link_ || link_owner_ != connection) return;
  }
  close_all();
}

void Vorn::reset_connection() {
  discovery_.forget();
  log::info(kModule, "Clear VORN connection");
  // Declared outside the block so that the link is destroyed after the lock is released.
  std::shared_ptr<VornLink> old;
  {
    std::lock_guard lock(link_mutex_);
    // Only the link that ended: a new connection made since then stays.
    if (link_ && link_->ended()) old = std::move(link_);
  }
}

void Vorn::write_queue(std::string_view bytes) {
  if (const auto link = current_link()) link->write_queue(bytes);
}

Outcome Vorn::send_command(std::string_view text) {
  // Names and values from the pages go onto the device's command line; a line break
  // inside one would make a second command of the rest.
  if (holds_line_break(text)) {
    log::warn(kModule, "VORN command refused: it holds a line break");
    return std::unexpected(std::string("the Vorn command would hold a line break"));
  }
  write_queue(command_line(text));
  return {};
}

void Vorn::handle_line(VornLink& link, const std::string& line) {
  const auto parsed = parse_device_line(line);
  if (!parsed) {
    log::warn(kModule, "VORN line is not UTF-8; skipped");
    return;
  }
  // Parsed for its secrets only when the line is written.
  if (log::enabled()) log::debug(kModule, "RX: {}", redact_secrets_in_line(line));
  if (const auto* unreadable = std::get_if<UnreadableLine>(&*parsed)) {
    log::warn(kModule, "Error in VORN message: {}", unreadable->error);
    post({{"action", "event"}, {"event", "error"}, {"error", unreadable->error}});
  } else if (const auto* ack = std::get_if<AckLine>(&*parsed)) {
    link.store_ack(ack->value);
  } else if (const auto* chunk = std::get_if<CalibrationChunk>(&*parsed)) {
    handle_calibration_chunk(link, chunk->chunk, chunk->data);
  } else {
    // Every client hears it: a setting the device echoes may be a secret.
    post({{"action", "event"}, {"event", redact_secrets(std::get<DeviceEvent>(*parsed).value)}});
  }
}

Outcome Vorn::set_acoustic(bool on) { return send_command(acoustic_command(on)); }

Outcome Vorn::set_acoustic_threshold(std::uint64_t threshold) {
  return send_command(acoustic_threshold_command(threshold));
}

Outcome Vorn::set_camera(const json& settings) {
  for (const auto& command : camera_commands(settings)) {
    if (auto sent = send_command(command); !sent) return sent;
  }
  return {};
}

Outcome Vorn::quil(const json& request) {
  if (const auto command = quil_command(request)) {
    log::debug(kModule, "QUIL gun motion: {}", request["gm"]);
    return send_command(*command);
  }
  if (request.is_object() && request.contains("mts") && request["mts"].is_number()) {
    log::debug(kModule, "QUIL set MTS threshold: {}", request["mts"]);
    return {};
  }
  log::warn(kModule, "Unrecognised QUIL data: {}", request);
  return std::unexpected(std::string(R"(the quil request has neither a numeric "gm" nor a numeric "mts")"));
}

Outcome Vorn::set_leds(const json& levels) {
  write_queue(led_command(levels));
  return {};
}

Outcome Vorn::dot_detect(bool on, std::string_view tag) { return send_command(dot_command(on, tag)); }

Outcome Vorn::read_setting(std::string_view name) { return send_command(read_setting_command(name)); }

Outcome Vorn::write_setting(std::string_view name, std::string_view value) {
  return send_command(write_setting_command(name, value));
}

Outcome Vorn::provision_action(std::string_view action, const json& request) {
  if (action == "register") {
    const auto ssid = json_helper::get_str_opt(request, "ssid");
    const auto password = json_helper::get_str_opt(request, "password");
    if (!ssid || !password) return std::unexpected(std::string(R"("register" needs "ssid" and "password")"));
    // Both or neither: a network name without its password would leave the device unable to join.
    if (holds_line_break(*ssid) || holds_line_break(*password)) {
      log::warn(kModule, "VORN command refused: it holds a line break");
      return std::unexpected(std::string("the Vorn command would hold a line break"));
    }
    if (auto written = write_setting("ssid", *ssid); !written) return written;
    return write_setting("auth", *password);
  }
  if (action == "scan") return send_command("wifiscan");
  log::debug(kModule, "VORN provisioning action not handled: {}", action);
  return std::unexpected(fmt::format("the Vorn has no provisioning action \"{}\"", action));
}

void Vorn::find_simulators() {
  discovery_.find_simulators();
  wifi_scan("default");
}

void Vorn::set_discovery(bool on) { discovery_.set_discovery(on); }

}  // namespace bk::vorn
