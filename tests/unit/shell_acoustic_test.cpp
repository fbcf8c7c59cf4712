// The microphone shot detector and the level meter behind it.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "acoustic_detector.h"
#include "level_meter.h"

namespace {

using namespace bk::shell;
using namespace std::chrono_literals;

struct DetectorCase {
  const char* name;
  float threshold;
  std::vector<float> peaks;  // one poll each, 50 ms apart, starting 1 s after creation
  int shot_at;               // index of the poll that detects a shot, -1 for none
};

class DetectorTable : public ::testing::TestWithParam<DetectorCase> {};

TEST_P(DetectorTable, DetectsARiseOfMoreThanTenDecibelsAboveTheThreshold) {
  const Clock::time_point created{};
  AcousticDetector detector(created);
  detector.arm(GetParam().threshold);
  int shot_at = -1;
  for (std::size_t i = 0; i < GetParam().peaks.size(); ++i) {
    const auto shot = detector.poll(Levels{GetParam().peaks[i], -50}, created + 1s + i * 50ms);
    if (shot) {
      ASSERT_EQ(shot_at, -1) << "a second shot after one arming at poll " << i;
      shot_at = static_cast<int>(i);
      EXPECT_FLOAT_EQ(shot->peak, GetParam().peaks[i]);
      EXPECT_FLOAT_EQ(shot->threshold, GetParam().threshold);
      EXPECT_GT(shot->rise, AcousticDetector::kMinimumRise);
    }
  }
  EXPECT_EQ(shot_at, GetParam().shot_at);
  EXPECT_EQ(detector.armed(), shot_at == -1);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, DetectorTable,
    ::testing::Values(
        DetectorCase{"RiseOf15AboveThreshold", -30, {-40, -25}, 1},
        DetectorCase{"RiseOf9", -30, {-35, -26}, -1},
        DetectorCase{"RiseOfExactly10", -35, {-40, -30}, -1},
        DetectorCase{"LoudButBelowThreshold", -20, {-40, -25}, -1},
        DetectorCase{"PeakEqualToThreshold", -25, {-40, -25}, -1},
        // The first poll compares with 0 dB, so a loud start alone is no rise.
        DetectorCase{"FirstPollComparesWithZero", -30, {-5, -5}, -1},
        DetectorCase{"SlowRiseIsNoShot", -30, {-60, -52, -44, -36, -28, -20}, -1},
        // Two loud sounds 0.3 s apart: the first one ends the arming.
        DetectorCase{"TwoSoundsOneShot", -30, {-50, -10, -50, -50, -50, -50, -50, -10}, 1},
        DetectorCase{"DefaultThresholdNeedsFullScale", 0, {-40, -5}, -1},
        DetectorCase{"DefaultThresholdFullScalePeak", 0, {-40, 0.5f}, 1}),
    [](const auto& info) { return info.param.name; });

TEST(AcousticDetector, ReportsOnlyHalfASecondAfterTheLastCompletedReport) {
  const Clock::time_point created{};
  AcousticDetector detector(created);
  struct Step {
    Clock::duration at;
    bool completes;     // the page finished the report
    bool report;        // expected
  };
  // Each step arms, then a rise from -40 to -10 at the given time.
  const std::vector<Step> steps = {
      {400ms, false, false},   // within 0.5 s of creation
      {600ms, false, true},    // reported but never completed
      {800ms, true, true},     // the last completion is still creation
      {1200ms, false, false},  // 0.4 s after the completed report
      {1301ms, true, true},
  };
  for (const Step& step : steps) {
    detector.arm(-30);
    ASSERT_FALSE(detector.poll(Levels{-40, -50}, created + step.at - 50ms));
    const auto shot = detector.poll(Levels{-10, -50}, created + step.at);
    ASSERT_TRUE(shot.has_value()) << "at " << step.at.count();
    EXPECT_EQ(shot->report, step.report) << "at " << step.at.count();
    if (step.completes) detector.report_completed(created + step.at);
  }
}

TEST(AcousticDetector, ReportingOffStillDetectsButDoesNotReport) {
  const Clock::time_point created{};
  AcousticDetector detector(created);
  detector.arm(-30);
  detector.reporting_off();
  ASSERT_FALSE(detector.poll(Levels{-40, -50}, created + 2s));
  const auto shot = detector.poll(Levels{-10, -50}, created + 2s + 50ms);
  ASSERT_TRUE(shot.has_value());
  EXPECT_FALSE(shot->report);
  detector.arm(-30);  // arming turns reporting back on
  ASSERT_FALSE(detector.poll(Levels{-40, -50}, created + 3s));
  const auto again = detector.poll(Levels{-10, -50}, created + 3s + 50ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->report);
}

TEST(AcousticDetector, IdleDetectorIgnoresPolls) {
  AcousticDetector detector(Clock::time_point{});
  EXPECT_FALSE(detector.poll(Levels{-40, -50}, Clock::time_point{} + 1s));
  EXPECT_FALSE(detector.poll(Levels{0, -50}, Clock::time_point{} + 2s));
}

struct MeterCase {
  const char* name;
  std::vector<std::vector<float>> blocks;  // added one after the other before one take
  float peak;
  float average;
};

class MeterTable : public ::testing::TestWithParam<MeterCase> {};

TEST_P(MeterTable, TakesPeakAndAverageInDbfs) {
  LevelMeter meter;
  for (const auto& block : GetParam().blocks) meter.add(block);
  const Levels levels = meter.take();
  EXPECT_NEAR(levels.peak, GetParam().peak, 0.01);
  EXPECT_NEAR(levels.average, GetParam().average, 0.01);
  const Levels after = meter.take();  // a take starts the next period
  EXPECT_EQ(after.peak, LevelMeter::kSilence);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, MeterTable,
    ::testing::Values(
        MeterCase{"NoSamples", {}, -160, -160},
        MeterCase{"Silence", {{0, 0, 0}}, -160, -160},
        MeterCase{"FullScale", {{1, -1, 1, -1}}, 0, 0},
        MeterCase{"HalfScaleNegative", {{-0.5f, 0.5f}}, -6.02f, -6.02f},
        MeterCase{"PeakAcrossBlocks", {{0.1f, -0.1f}, {0.1f, -1.0f}}, 0, -5.89f},
        MeterCase{"NonFiniteSkipped", {{NAN, 0.5f, INFINITY}}, -6.02f, -6.02f}),
    [](const auto& info) { return info.param.name; });

}  // namespace
