/*
 * Compares each microphone peak with the one polled before it and turns a sharp enough jump into
 * at most one shot per arming.
 */
#include "acoustic_detector.h"

namespace bk::shell {

void AcousticDetector::arm(float threshold) {
  threshold_ = threshold;
  reporting_ = true;
  armed_ = true;
}

std::optional<AcousticDetector::Shot> AcousticDetector::poll(const Levels& levels,
                                                             Clock::time_point now) {
  if (!armed_) return std::nullopt;
  const float rise = levels.peak - last_peak_;
  // Updated before the test, so a climb of 6 dB per poll never adds up to a shot.
  last_peak_ = levels.peak;
  if (!(rise > kMinimumRise && levels.peak > threshold_)) return std::nullopt;
  armed_ = false;
  return Shot{levels.peak, threshold_, levels.average, rise,
              reporting_ && now - last_report_ > kReportGap};
}

}  // namespace bk::shell
