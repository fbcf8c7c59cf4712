// Target presentation: priming trajectories, launching, streaming, hits and the head's
// lasers, LEDs and display.
#include "simulator/configuration.h"

#include "platform/log.h"

namespace bk {

namespace {
constexpr std::string_view kModule = "bkagent::simulator::targets";
}

SimulatorResult<> SimulatorConfiguration::stop(std::uint8_t mask) {
  const std::uint8_t bits = mask == 1 ? 0x05 : mask == 2 ? 0x0A : 0x0F;
  if (mask & 1) targets.slots[0].play_state = 0;
  if (mask & 2) targets.slots[1].play_state = 0;
  if (auto reply = send_and_ack(SimulatorCommands::stop_targets_command(bits)); !reply) {
    return std::unexpected(reply.error());
  }
  return {};
}

SimulatorResult<> SimulatorConfiguration::stop_servos() {
  if (auto reply = send_and_ack(SimulatorCommands::stop_servos_command()); !reply) {
    return std::unexpected(reply.error());
  }
  return {};
}

SimulatorResult<SimulatorData> SimulatorConfiguration::point(
    const std::vector<SimulatorServoPoint>& points) {
  return send_and_ack(SimulatorCommands::sim_point_command(points, swap ? 1 : 0));
}

SimulatorResult<> SimulatorConfiguration::acoustic_release(bool on) {
  event_mask = static_cast<std::uint8_t>(on ? event_mask | 0x40 : event_mask & ~0x40);
  Bytes frame = SimulatorCommand::events(event_mask, event_mask);
  log::debug(kModule, "Enable events (acoustic release): {}", hex_bytes(frame));
  if (auto reply = send_and_ack(std::move(frame)); !reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace bk
