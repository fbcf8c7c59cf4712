// The microphone shot detector: a shot is a jump of more than 10 dB between two level
// polls to a peak above the armed threshold. One shot per arming; reports closer than
// half a second to the previous completed report are dropped.
#pragma once

#include <chrono>
#include <optional>

namespace bk::shell {

using Clock = std::chrono::steady_clock;

// Peak and average level of one poll, in dBFS (0 is full scale).
struct Levels {
  float peak = -160.0f;
  float average = -160.0f;
};

class AcousticDetector {
 public:
  static constexpr float kMinimumRise = 10.0f;             // dB between two polls
  static constexpr auto kReportGap = std::chrono::milliseconds(500);

  // Reports count their gap from the detector's creation until the first one completes.
  explicit AcousticDetector(Clock::time_point created) : last_report_(created) {}

  struct Shot {
    float peak = 0;
    float threshold = 0;
    float average = 0;
    float rise = 0;
    bool report = false;  // tell the page; call report_completed when it has been told
  };

  void arm(float threshold);
  void reporting_off() { reporting_ = false; }
  bool armed() const { return armed_; }
  bool reporting() const { return reporting_; }
  float threshold() const { return threshold_; }

  // One poll while armed; a detected shot disarms the detector.
  [[nodiscard]] std::optional<Shot> poll(const Levels& levels, Clock::time_point now);

  // The page took the report that poll asked for at the given time.
  void report_completed(Clock::time_point asked_at) { last_report_ = asked_at; }

 private:
  float threshold_ = 0;
  float last_peak_ = 0;
  bool reporting_ = false;
  bool armed_ = false;
  Clock::time_point last_report_;
};

}  // namespace bk::shell
