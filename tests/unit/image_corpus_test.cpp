// find_angles on the synthetic corpus, picture by picture against its true lines: the
// screens' four edges within 1° and 2 pixels, every single edge inside the wanted angle
// bands once and none outside them, and next to nothing on pure noise.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/find_angles.h"
#include "image_corpus.h"

namespace bk::image {
namespace {

std::vector<Record> lines_of(const corpus::Picture& picture) {
  testing::internal::CaptureStdout();  // the peaks and lines find_angles prints
  const auto lines = find_angles(picture.jpeg, {});
  (void)testing::internal::GetCapturedStdout();
  EXPECT_TRUE(lines.has_value()) << picture.name;
  return lines.value_or(std::vector<Record>{});
}

std::string described(const std::vector<Record>& records) {
  std::string text;
  for (const Record& r : records) text += " [" + std::to_string(r[0]) + ", " + std::to_string(r[1]) + ", " +
                                          std::to_string(r[2]) + ", " + std::to_string(r[3]) + "]";
  return text;
}

TEST(ImageCorpus, ScreensShowTheirFourEdges) {
  const auto pictures = corpus::screen_pictures();
  ASSERT_EQ(pictures.size(), 8u * 4 * 3);
  std::size_t complete = 0;
  for (const corpus::Picture& picture : pictures) {
    SCOPED_TRACE(picture.name);
    ASSERT_EQ(picture.lines.size(), 4u);
    const auto lines = lines_of(picture);
    const corpus::Score score = corpus::score(picture, lines);
    // Each picture may miss or add at most one line; all but one in twenty get it right.
    EXPECT_LE(score.missed, 1) << described(lines);
    EXPECT_LE(score.spurious, 1) << described(lines);
    if (score.missed == 0 && score.spurious == 0) ++complete;
  }
  EXPECT_GE(complete * 100, pictures.size() * 95);
}

TEST(ImageCorpus, SingleEdgesInsideTheAngleBandsAreFoundOnceAndNoneOutside) {
  const auto pictures = corpus::single_edges();
  ASSERT_EQ(pictures.size(), 2u * 13);
  for (const corpus::Picture& picture : pictures) {
    SCOPED_TRACE(picture.name);
    const auto lines = lines_of(picture);
    const corpus::Score score = corpus::score(picture, lines);
    EXPECT_EQ(score.missed, 0) << described(lines);
    EXPECT_EQ(score.spurious, 0) << described(lines);
  }
}

TEST(ImageCorpus, PureNoiseGivesAtMostTwoLines) {
  for (const corpus::Picture& picture : corpus::noise_pictures()) {
    SCOPED_TRACE(picture.name);
    const auto lines = lines_of(picture);
    EXPECT_LE(lines.size(), 2u) << described(lines);
  }
}

TEST(ImageCorpus, ToleranceIsOneDegreeAndTwoPixels) {
  // The judge itself: a true line from (100, 100) to (300, 300) against records off by
  // a little more or less than the tolerances, measured at the true line's middle.
  const corpus::TrueLine truth{100, 100, 300, 300};
  struct Case {
    Record found;
    bool matches;
  } cases[] = {
      {{0, 0, 400, 400}, true},
      {{400, 400, 0, 0}, true},
      {{0, 2, 400, 402}, true},     // 1.4 pixels aside
      {{0, 3, 400, 403}, false},    // 2.1 pixels aside
      {{0, -6, 400, 406}, true},    // turned 0.85° about the middle
      {{0, -8, 400, 409}, false},   // turned 1.2° about the middle
      {{0, 400, 400, 0}, false},
      {{5, 5, 5, 5}, false},        // no direction at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(described({c.found}));
    EXPECT_EQ(corpus::matches(truth, c.found), c.matches);
  }
}

}  // namespace
}  // namespace bk::image
