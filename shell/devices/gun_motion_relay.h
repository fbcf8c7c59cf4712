// Carries the gun adapter's reports to the agent as "gm" commands from the shell's own
// connection, which the agent relays to the pages that asked for gun motion:
// - the query chain done: {"cmd":"gm","register":true} (this connection is the device);
// - the first sample of a capture: {"cmd":"gm","active":true};
// - each sample: {"cmd":"gm","samples":[{"ax":…,"ay":…,"az":…,"gx":…,"gy":…,"gz":…}]};
// - the end of a capture: {"cmd":"gm","active":false};
// - the adapter gone after registering: {"cmd":"gm","unregister":true}.
#pragma once

#include <functional>
#include <string>

#include "gun_assembly.h"

namespace bk::shell {

[[nodiscard]] std::string gm_register();
[[nodiscard]] std::string gm_unregister();
[[nodiscard]] std::string gm_active(bool active);
[[nodiscard]] std::string gm_samples(const std::vector<std::pair<MotionTriple, MotionTriple>>& samples);

class GunMotionRelay : public GunAssemblyDelegate {
 public:
  using CommandSink = std::function<void(const std::string& gm_json)>;

  explicit GunMotionRelay(CommandSink send);

  void didReadWeights() override;
  void didReceiveSample(const MotionTriple& accel, const MotionTriple& gyro) override;
  void didCompleteCapture() override;
  // The adapter disconnected.
  void disconnected();

 private:
  void send(const std::string& command) const;

  CommandSink send_;
  bool registered_ = false;
  bool active_ = false;
};

}  // namespace bk::shell
