/*
 * Translates the adapter's reports into JSON commands for the sink. Two flags remember what has
 * been announced, so that disconnected() takes back just what is still standing.
 */
#include "gun_motion_relay.h"

#include <nlohmann/json.hpp>

namespace bk::shell {

namespace {

// The nested braces become a JSON object because each inner pair starts with a string.
nlohmann::json gm(const char* key, nlohmann::json value) { return {{"cmd", "gm"}, {key, std::move(value)}}; }

}  // namespace

std::string gm_register() { return gm("register", true).dump(); }

std::string gm_unregister() { return gm("unregister", true).dump(); }

std::string gm_active(bool active) { return gm("active", active).dump(); }

std::string gm_samples(const std::vector<std::pair<MotionTriple, MotionTriple>>& samples) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [accel, gyro] : samples) {
    array.push_back({{"ax", accel[0]}, {"ay", accel[1]}, {"az", accel[2]},
                     {"gx", gyro[0]}, {"gy", gyro[1]}, {"gz", gyro[2]}});
  }
  return gm("samples", std::move(array)).dump();
}

GunMotionRelay::GunMotionRelay(CommandSink send) : send_(std::move(send)) {}

void GunMotionRelay::send(const std::string& command) const {
  if (send_) send_(command);
}

void GunMotionRelay::didReadWeights() {
  // The chain runs again after every connection; the agent keeps one device anyway.
  registered_ = true;
  send(gm_register());
}

void GunMotionRelay::didReceiveSample(const MotionTriple& accel, const MotionTriple& gyro) {
  // Only the first sample after a completed capture or a disconnection announces activity, and it
  // does so before its own data is sent.
  if (!active_) {
    active_ = true;
    send(gm_active(true));
  }
  send(gm_samples({{accel, gyro}}));
}

void GunMotionRelay::didCompleteCapture() {
  active_ = false;
  send(gm_active(false));
}

// Ends the capture before withdrawing the device. Clearing each flag makes a second call send
// nothing.
void GunMotionRelay::disconnected() {
  if (active_) {
    active_ = false;
    send(gm_active(false));
  }
  if (registered_) {
    registered_ = false;
    send(gm_unregister());
  }
}

}  // namespace bk::shell
