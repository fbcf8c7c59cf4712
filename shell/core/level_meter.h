// Peak and average level of the microphone samples seen since the last poll, in dBFS.
// The audio thread adds samples; the poll on the main thread takes the levels.
#pragma once

#include <mutex>
#include <span>

#include "acoustic_detector.h"

namespace bk::shell {

class LevelMeter {
 public:
  static constexpr float kSilence = -160.0f;  // the floor reported for no signal

  // Samples are floats with full scale at ±1.
  void add(std::span<const float> samples);
  // The levels since the previous take; silence when no samples came.
  Levels take();

 private:
  std::mutex mutex_;
  float peak_ = 0;
  double sum_of_squares_ = 0;
  std::size_t count_ = 0;
};

// 20·log10 of an amplitude, never below kSilence.
float to_dbfs(double amplitude);

}  // namespace bk::shell
