/*
 * Collects the peak and the sum of squares for one polling interval under a mutex; take turns them
 * into dBFS figures and starts the next interval from zero.
 */
#include "level_meter.h"

#include <algorithm>
#include <cmath>

namespace bk::shell {

float to_dbfs(double amplitude) {
  // The negated test catches NaN as well as zero and negatives, for which log10 has no finite
  // result.
  if (!(amplitude > 0)) return LevelMeter::kSilence;
  return std::max(LevelMeter::kSilence, static_cast<float>(20.0 * std::log10(amplitude)));
}

void LevelMeter::add(std::span<const float> samples) {
  float peak = 0;
  double sum = 0;
  std::size_t count = 0;
  for (const float s : samples) {
    if (!std::isfinite(s)) continue;
    peak = std::max(peak, std::fabs(s));
    sum += static_cast<double>(s) * s;
    ++count;
  }
  std::lock_guard lock(mutex_);
  peak_ = std::max(peak_, peak);
  sum_of_squares_ += sum;
  count_ += count;
}

Levels LevelMeter::take() {
  std::lock_guard lock(mutex_);
  Levels levels;
  if (count_ > 0) {
    levels.peak = to_dbfs(peak_);
    levels.average = to_dbfs(std::sqrt(sum_of_squares_ / static_cast<double>(count_)));
  }
  peak_ = 0;
  sum_of_squares_ = 0;
  count_ = 0;
  return levels;
}

}  // namespace bk::shell
