// The microphone through PulseAudio's simple API (PipeWire serves it too): a recording
// stream of the default source read by a thread of its own into a level meter.
#pragma once

#include <atomic>
#include <thread>

#include "bridge_host.h"
#include "level_meter.h"

struct pa_simple;

namespace bk::shell {

class PulseMicrophone : public Microphone {
 public:
  PulseMicrophone() = default;
  ~PulseMicrophone() override { stop(); }
  PulseMicrophone(const PulseMicrophone&) = delete;
  PulseMicrophone& operator=(const PulseMicrophone&) = delete;

  bool available() override;
  bool start() override;
  Levels read() override { return meter_.take(); }

 private:
  void stop();
  void read_samples(pa_simple* stream);

  LevelMeter meter_;
  std::atomic<bool> running_ = false;
  pa_simple* stream_ = nullptr;
  std::thread reader_;
};

}  // namespace bk::shell
