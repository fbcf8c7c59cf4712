// find_angles and diff as the camera code calls them: JPEG bytes in, records out, and
// the inspection copies they leave behind.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/diff.h"
#include "image/find_angles.h"
#include "image/inspection_files.h"
#include "image/jpeg_codec.h"
#include "image/png_codec.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace bk::image {
namespace {

namespace fs = std::filesystem;

struct Point {
  double x, y;
};

// A picture of `background` with the convex polygon (clockwise in picture coordinates)
// filled with `fill`, plus uniform noise of ±noise grey levels from a fixed seed.
GreyImage polygon_picture(int width, int height, const std::vector<Point>& corners,
                          std::uint8_t background, std::uint8_t fill, int noise = 0) {
  GreyImage image(width, height, background);
  std::mt19937 random(1234);
  std::uniform_int_distribution<int> jitter(-noise, noise);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bool inside = true;
      for (std::size_t i = 0; i < corners.size(); ++i) {
        // The modulo joins the last corner back to the first and so closes the polygon.
        const Point a = corners[i], b = corners[(i + 1) % corners.size()];
        // Tests the pixel's centre against each edge by the sign of a cross product. With y
        // pointing down, clockwise corners put the inside on the positive side, and zero counts as
        // inside. For the kite's first edge, (280, 70) to (470, 230), pixel (299, 199) gives 190 ×
        // 129.5 − 160 × 19.5 = 21485, so it is inside that edge. Corners listed the other way
        // round would leave the whole picture as background.
        if ((b.x - a.x) * (y + 0.5 - a.y) - (b.y - a.y) * (x + 0.5 - a.x) < 0) inside = false;
      }
      const int value = (inside ? fill : background) + (noise ? jitter(random) : 0);
      // The clamp is needed before narrowing: 250 + 20 would otherwise wrap to 14 and turn a
      // bright pixel dark.
      image.at(x, y) = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
    }
  }
  return image;
}

// Encodes at quality 95, which is lossy, so tests that need exact grey levels encode at 100
// instead. A failed encoding marks the test as failed and returns no bytes, because a gtest ASSERT
// cannot be used in a function that returns a value.
std::vector<std::uint8_t> jpeg_of(const GreyImage& image) {
  auto bytes = encode_jpeg_grey(image, 95);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// The line through a and b where it crosses the picture's border: the expected record.
std::vector<Point> border_crossings(Point a, Point b, int width, int height) {
  // The border runs through the last pixels, so a 640×480 picture has its right edge at 639 and
  // its bottom at 479.
  const double right = width - 1, bottom = height - 1;
  std::vector<Point> points;
  auto keep = [&](Point p) {
    if (p.x < -1e-6 || p.x > right + 1e-6 || p.y < -1e-6 || p.y > bottom + 1e-6) return;
    // A line through a corner of the picture meets two borders at the same point, which must be
    // counted once.
    for (const Point& q : points)
      if (std::hypot(p.x - q.x, p.y - q.y) < 1e-6) return;
    points.push_back(p);
  };
  // Crossings with the left and right borders; a vertical line has no slope and is skipped. For
  // the kite's first edge the slope is 160/190, which gives y = −165.8 at x = 0, dropped, and y =
  // 372.3 at x = 639, kept.
  if (b.x != a.x) {
    const double slope = (b.y - a.y) / (b.x - a.x);
    keep({0, a.y + (0 - a.x) * slope});
    keep({right, a.y + (right - a.x) * slope});
  }
  // Crossings with the top and bottom borders; a horizontal line is skipped. The same edge gives x
  // = 196.9 at y = 0, kept, and x = 765.7 at y = 479, dropped, so its two points are (639, 372.3)
  // and (196.9, 0).
  if (b.y != a.y) {
    const double run = (b.x - a.x) / (b.y - a.y);
    keep({a.x + (0 - a.y) * run, 0});
    keep({a.x + (bottom - a.y) * run, bottom});
  }
  return points;
}

// True when the record's two end points are the expected ones (either way round) within
// tolerance pixels.
bool matches(const Record& record, const std::vector<Point>& expected, double tolerance) {
  // A line that misses the picture or touches a single corner has no pair of end points to compare
  // with.
  if (expected.size() != 2) return false;
  const Point p{double(record[0]), double(record[1])}, q{double(record[2]), double(record[3])};
  auto near = [&](Point u, Point v) { return std::hypot(u.x - v.x, u.y - v.y) <= tolerance; };
  return (near(p, expected[0]) && near(q, expected[1])) || (near(p, expected[1]) && near(q, expected[0]));
}

// Lists the records as text for failure messages.
std::string describe(const std::vector<Record>& records) {
  std::string text;
  for (const Record& r : records)
    text += "[" + std::to_string(r[0]) + ", " + std::to_string(r[1]) + ", " + std::to_string(r[2]) +
            ", " + std::to_string(r[3]) + "] ";
  return text;
}

// A kite with four diagonal edges, well inside the voting region of a 640×480 picture.
const std::vector<Point> kKite = {{280, 70}, {470, 230}, {300, 400}, {120, 220}};

TEST(FindAngles, FindsTheFourDiagonalEdgesOfAQuadrilateral) {
  struct Case {
    const char* name;
    std::uint8_t background, fill;
    int noise;
  } cases[] = {
      {"clean", 40, 200, 0},
      {"noisy", 40, 200, 20},
      {"dark on bright", 210, 60, 10},
  };
  // Measured at the picture's border, far from the kite's edges, where a small error in angle has
  // grown into several pixels.
  const double tolerance = 8.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jpeg = jpeg_of(polygon_picture(640, 480, kKite, c.background, c.fill, c.noise));
    const auto lines = find_angles(jpeg, {});
    ASSERT_TRUE(lines.has_value());
    // The exact count rules out stray lines and an edge reported twice; the loop below then checks
    // that no edge is missing.
    ASSERT_EQ(lines->size(), 4u) << describe(*lines);
    for (std::size_t i = 0; i < kKite.size(); ++i) {
      const auto expected = border_crossings(kKite[i], kKite[(i + 1) % kKite.size()], 640, 480);
      // The order of the records is left open, so each edge is searched for in the whole list.
      EXPECT_TRUE(std::any_of(lines->begin(), lines->end(),
                              [&](const Record& r) { return matches(r, expected, tolerance); }))
          << "edge " << i << " missing from " << describe(*lines);
    }
  }
}

TEST(FindAngles, AxisAlignedEdgesAreNeverLines) {
  // A bright rectangle: two horizontal and two vertical edges, all dropped by angle.
  struct Case {
    const char* name;
    // The bands reach past the last pixel on two sides, so only their two long edges are visible
    // in the picture.
    std::vector<Point> corners;
  } cases[] = {
      {"rectangle", {{100, 100}, {400, 100}, {400, 300}, {100, 300}}},
      {"horizontal band", {{0, 150}, {640, 150}, {640, 250}, {0, 250}}},
      {"vertical band", {{200, 0}, {300, 0}, {300, 480}, {200, 480}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = find_angles(jpeg_of(polygon_picture(640, 480, c.corners, 30, 220)), {});
    ASSERT_TRUE(lines.has_value());
    EXPECT_TRUE(lines->empty()) << describe(*lines);
  }
}

TEST(FindAngles, ShortPicturesCastNoVotes) {
  // The kite squeezed into 150 rows has diagonal edges, but no row may vote.
  const std::vector<Point> flat_kite = {{280, 10}, {470, 70}, {300, 140}, {120, 70}};
  // For heights 100 and 20 the lower part of the kite is cut off as well, but diagonal edges
  // remain in view.
  for (int height : {150, 100, 20}) {
    SCOPED_TRACE(height);
    const auto lines = find_angles(jpeg_of(polygon_picture(640, height, flat_kite, 40, 200)), {});
    // A picture that decodes but has no lines gives an empty list, which callers can tell from the
    // missing value of an undecodable one.
    ASSERT_TRUE(lines.has_value());
    EXPECT_TRUE(lines->empty()) << describe(*lines);
  }
}

// A JPEG whose header announces width × height, with the real picture's data behind it.
std::vector<std::uint8_t> with_announced_size(std::vector<std::uint8_t> jpeg, int width, int height) {
  // The bound keeps i + 8, the furthest byte written below, inside the data.
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // start of frame: length, precision, height, width
      // Sizes are stored high byte first in 16 bits: 4097 becomes 0x10, 0x01. Nothing else
      // changes, so the picture data still belongs to the real size.
      jpeg[i + 5] = std::uint8_t(height >> 8);
      jpeg[i + 6] = std::uint8_t(height);
      jpeg[i + 7] = std::uint8_t(width >> 8);
      jpeg[i + 8] = std::uint8_t(width);
      return jpeg;
    }
  }
  // Marks the test as failed and returns the bytes as they came, because the tables built from
  // this function need a value.
  ADD_FAILURE() << "no start-of-frame marker";
  return jpeg;
}

TEST(FindAngles, UndecodablePicturesGiveNone) {
  // The kite lies wholly outside 64×48, so this is a plain black picture; what matters here is
  // that it is a valid JPEG to cut short or relabel.
  const auto good = jpeg_of(polygon_picture(64, 48, kKite, 0, 255));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"no bytes", {}},
      {"text", {'h', 'e', 'l', 'l', 'o'}},
      {"a PNG", encode_png_grey(GreyImage(8, 8, 3)).value()},
      {"only the first ten bytes", {good.begin(), good.begin() + 10}},
      {"header beyond the pixel bound", with_announced_size(good, 60000, 60000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undecodable input must give no value at all; an empty list would read as a picture without
    // lines.
    EXPECT_FALSE(find_angles(c.bytes, {}).has_value());
  }
}

TEST(FindAngles, RefusesPicturesFarLargerThanTheCamerasWithAReason) {
  // The camera sends at most 1600×1200; the analyses stop at 8 megapixels (4096×2048),
  // well below what the decoder itself would take.
  const auto good = jpeg_of(polygon_picture(64, 48, kKite, 0, 255));
  // The limit counts pixels, not sides: 4096 × 2048 is exactly 8388608 and passes, while one more
  // column or row in either orientation is refused.
  struct Case {
    int width, height;
    bool analysed;
  } cases[] = {{1600, 1200, true}, {4096, 2048, true}, {4097, 2048, false}, {2048, 4097, false}, {8192, 8192, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const auto bytes = with_announced_size(good, c.width, c.height);
    // Shows that a refusal further down comes from the analyses' own limit and not from the
    // decoder.
    ASSERT_TRUE(decode_jpeg_grey(bytes).has_value()) << "the decoder alone takes it";
    const test::LogCapture log;
    // find_angles prints what it finds, which is not wanted in the test output. gtest allows one
    // stdout capture at a time, so this one is ended before the next round.
    testing::internal::CaptureStdout();
    const auto lines = find_angles(bytes, {});
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines.has_value(), c.analysed);
    EXPECT_EQ(diff(bytes, bytes, {}).has_value(), c.analysed);
    const std::string reason = "find_angles: error reading image - image of " + std::to_string(c.width) + "x" +
                               std::to_string(c.height) + " pixels is beyond the 8388608 pixel limit";
    // diff has run under the same log capture by now, so a count of one also shows that its
    // refusal does not repeat the find_angles message.
    EXPECT_EQ(log.count(reason), c.analysed ? 0u : 1u) << log.text();
  }
}

TEST(JpegCodec, RefusesOversizedHeadersBeforeDecoding) {
  const auto good = jpeg_of(GreyImage(64, 48, 90));
  // The decoder's limit is 8192 × 8192 = 67108864 pixels, that size included; one more column is
  // refused.
  struct Case {
    int width, height;
    bool accepted;
  } cases[] = {{64, 48, true}, {8192, 8192, true}, {8193, 8192, false}, {65000, 65000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const auto decoded = decode_jpeg_grey(with_announced_size(good, c.width, c.height));
    ASSERT_EQ(decoded.has_value(), c.accepted);
    if (decoded) {
      // Data that ends early still yields the announced picture.
      EXPECT_EQ(decoded->width, c.width);
      EXPECT_EQ(decoded->height, c.height);
    } else {
      // The error has to name the limit, which tells this refusal from a failure to read the data.
      EXPECT_NE(decoded.error().find("limit"), std::string::npos) << decoded.error();
    }
  }
}

TEST(JpegCodec, ColourPicturesAreReadAsTheirLuminance) {
  GreyImage grey(16, 16, 0);
  // 16 × 16 pixels hold each grey level from 0 to 255 once, so the comparison below covers the
  // full scale.
  for (int i = 0; i < 256; ++i) grey.values[i] = std::uint8_t(i);
  // Even quality 100 rounds, and this ramp varies within its 8×8 blocks, hence the tolerance of 2
  // where the flat blocks of other tests must match exactly.
  const auto decoded = decode_jpeg_grey(encode_jpeg_grey(grey, 100).value());
  ASSERT_TRUE(decoded.has_value());
  for (std::size_t i = 0; i < grey.values.size(); ++i)
    ASSERT_NEAR(decoded->values[i], grey.values[i], 2) << i;
}

// Folders as the agent has them: data folder and its sibling vorndata with images/.
struct Folders {
  // Must stay ahead of folders, whose paths are built from it during initialisation.
  test::TempDir root;
  InspectionFolders folders{root / "data", root / "vorndata"};
  Folders() {
    fs::create_directories(folders.working);
    // Creating "images" creates its parent vorndata as well.
    fs::create_directories(folders.vorndata / "images");
  }
};

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  const std::string text = test::read_file(path);
  return {text.begin(), text.end()};
}

// An undecodable file marks the test as failed and gives a default picture, so the caller's own
// checks still run instead of an exception ending the test.
GreyImage png_file(const fs::path& path) {
  auto decoded = decode_png_grey(bytes_of(path));
  EXPECT_TRUE(decoded.has_value()) << path;
  return decoded.value_or(GreyImage());
}

TEST(FindAngles, LeavesItsInspectionPictures) {
  Folders place;
  const GreyImage picture = polygon_picture(640, 480, kKite, 40, 200);
  const auto jpeg = jpeg_of(picture);
  const auto lines = find_angles(jpeg, place.folders);
  ASSERT_TRUE(lines.has_value());
  ASSERT_FALSE(lines->empty());

  // The stored input is the JPEG as received, byte for byte, not a re-encoded copy.
  EXPECT_EQ(bytes_of(place.folders.vorndata / "setup.jpg"), jpeg);

  const GreyImage edges = png_file(place.folders.working / "edge1_0.png");
  EXPECT_EQ(edges.width, 640);
  EXPECT_EQ(edges.height, 480);
  EXPECT_TRUE(std::all_of(edges.values.begin(), edges.values.end(), [](auto v) { return v == 0 || v == 255; }));
  // For scale, the kite's four edges are about 248, 240, 255 and 219 pixels long, 963 together.
  EXPECT_GT(std::count(edges.values.begin(), edges.values.end(), 255), 800);

  const GreyImage hough = png_file(place.folders.vorndata / "images" / "hough1_0.png");
  EXPECT_EQ(hough.width, 360);
  EXPECT_EQ(hough.height, 800);

  // The annotated picture is the grey input with every line's end points drawn white.
  const GreyImage annotated = png_file(place.folders.working / "lines1_0.png");
  // These two stop the test on a wrong size, because the loops below index the annotated picture
  // by the input's dimensions.
  ASSERT_EQ(annotated.width, 640);
  ASSERT_EQ(annotated.height, 480);
  for (const Record& r : *lines) {
    // A record is x1, y1, x2, y2, so 0 and 2 are where its two points begin.
    for (int end : {0, 2}) {
      const int x = std::clamp(r[end], 0, 639), y = std::clamp(r[end + 1], 0, 479);
      // Records hold truncated coordinates, so the drawn pixel may be a neighbour of the recorded
      // one; a white pixel in the surrounding 3×3 square is accepted.
      bool white_near = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (annotated.contains(x + dx, y + dy) && annotated.at(x + dx, y + dy) == 255) white_near = true;
      EXPECT_TRUE(white_near) << x << "," << y;
    }
  }
  // Compared with the decoded JPEG and not with the picture drawn above, whose grey levels the
  // encoding has slightly changed.
  const auto decoded = decode_jpeg_grey(jpeg).value();
  std::size_t changed = 0;
  for (std::size_t i = 0; i < decoded.values.size(); ++i)
    if (annotated.values[i] != decoded.values[i]) {
      ++changed;
      // Drawing may only turn pixels white; any other difference means that the underlying picture
      // was altered.
      ASSERT_EQ(annotated.values[i], 255);
    }
  // An average of 300 changed pixels for each of the four edges, so end points alone would not be
  // enough. Pixels that were white already do not count.
  EXPECT_GT(changed, 4u * 300);
}

// A textured picture in 8×8 blocks of one grey level each, so JPEG keeps it exactly.
GreyImage blocks(int width, int height) {
  // Levels run from 60 to 179. A step of one block to the right adds 7 and one down adds 13,
  // modulo 120, so neighbouring blocks differ.
  GreyImage image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.at(x, y) = std::uint8_t(60 + ((x / 8) * 7 + (y / 8) * 13) % 120);
  return image;
}

TEST(PngCodec, EveryPackingReadsBackAsThePicture) {
  GreyImage edges(300, 200);
  // A one-pixel diagonal from (50, 0) to (249, 199), on an otherwise black picture.
  for (int i = 0; i < 200; ++i) edges.at(i + 50, i) = 255;
  const GreyImage photo = blocks(300, 200);
  struct Case {
    const char* name;
    // A reference, to avoid copying the pictures. The temporary in the "one pixel" case lives as
    // long as the array, because brace initialisation of an aggregate extends its lifetime.
    const GreyImage& image;
  } cases[] = {{"edge map", edges}, {"photo", photo}, {"one pixel", GreyImage(1, 1, 9)}};
  for (const auto& c : cases) {
    for (const PngPacking packing : {PngPacking::Runs, PngPacking::Stored, PngPacking::Small}) {
      SCOPED_TRACE(testing::Message() << c.name << " packing " << int(packing));
      const auto png = encode_png_grey(c.image, packing);
      ASSERT_TRUE(png.has_value());
      EXPECT_EQ(decode_png_grey(*png).value(), c.image);
    }
  }
  // Runs packs an edge map to a small part of what storing it takes.
  EXPECT_LT(encode_png_grey(edges, PngPacking::Runs)->size() * 20, encode_png_grey(edges, PngPacking::Stored)->size());
  // A picture without pixels is refused, not written as an empty PNG.
  EXPECT_FALSE(encode_png_grey(GreyImage(), PngPacking::Runs).has_value());
}

TEST(InspectionFiles, ARewriteLeavesOnlyTheNewContent) {
  Folders place;
  // The second content is much shorter, so a rewrite that did not truncate the file would leave
  // 4998 old bytes behind it.
  const std::vector<std::uint8_t> longer(5000, 'a'), shorter = {'b', 'c'};
  save_inspection_bytes(place.folders.vorndata, "setup.jpg", longer, "Cannot write setup.jpg");
  EXPECT_EQ(bytes_of(place.folders.vorndata / "setup.jpg"), longer);
  save_inspection_bytes(place.folders.vorndata, "setup.jpg", shorter, "Cannot write setup.jpg");
  EXPECT_EQ(bytes_of(place.folders.vorndata / "setup.jpg"), shorter);
}

TEST(FindAngles, MissingFoldersSkipTheCopiesButNotTheAnalysis) {
  test::TempDir root;
  const auto jpeg = jpeg_of(polygon_picture(640, 480, kKite, 40, 200));
  const auto expected = find_angles(jpeg, {});
  const InspectionFolders missing{root / "no-data", root / "no-vorndata"};
  // The second run shows that the failed copies of the first leave nothing behind that changes the
  // result.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(find_angles(jpeg, missing), expected);
  }
  // The missing folders must not be created on the way.
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(FindAngles, PrintsEachPeakAndEachLine) {
  const auto jpeg = jpeg_of(polygon_picture(640, 480, kKite, 40, 200));
  testing::internal::CaptureStdout();
  const auto lines = find_angles(jpeg, {});
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(lines.has_value());
  std::vector<std::string> extrapolations, segments;
  std::size_t start = 0;
  while (start < printed.size()) {
    const std::size_t end = printed.find('\n', start);
    // Also keeps the loop finite: npos + 1 is 0, and the search would start over from the
    // beginning.
    ASSERT_NE(end, std::string::npos) << "every print ends its line";
    const std::string line = printed.substr(start, end - start);
    (line.starts_with("EXTRAPOLATE: (") ? extrapolations : segments).push_back(line);
    start = end + 1;
  }
  // There may be more peaks than lines, since a peak need not end up as a line, but each line
  // printed must match one returned.
  EXPECT_GE(extrapolations.size(), lines->size());
  ASSERT_EQ(segments.size(), lines->size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // "[x1, y1, x2, y2]" with the unrounded end points: each truncates to the record.
    double x1, y1, x2, y2;
    ASSERT_EQ(std::sscanf(segments[i].c_str(), "[%lf, %lf, %lf, %lf]", &x1, &y1, &x2, &y2), 4) << segments[i];
    // The conversion to int cuts towards zero, so a printed 196.9 must appear as 196 in the
    // record, in the same position in the list.
    EXPECT_EQ((*lines)[i], (Record{int(x1), int(y1), int(x2), int(y2)})) << segments[i];
  }
}

TEST(Diff, ListsExactlyThePixelsOfAChangedPatchBeyondTheThreshold) {
  const GreyImage old_picture = blocks(96, 64);
  // Blocks of the patch change by different amounts: only those beyond ±40 are listed.
  struct Change {
    int block_x, block_y, delta;
  } changes[] = {{2, 1, 50}, {3, 1, 41}, {4, 1, 40}, {2, 2, -40}, {3, 2, -41}, {4, 2, -90}, {5, 2, 10}};
  GreyImage new_picture = old_picture;
  std::vector<Record> expected;
  // Shifts whole 8×8 blocks, so each stays flat. None of the sums leaves 0 to 255: the block at
  // (4, 2) has level 60 + 28 + 26 = 114 and drops by 90 to 24.
  for (const auto& c : changes)
    for (int y = c.block_y * 8; y < c.block_y * 8 + 8; ++y)
      for (int x = c.block_x * 8; x < c.block_x * 8 + 8; ++x)
        new_picture.at(x, y) = std::uint8_t(old_picture.at(x, y) + c.delta);
  // Walks row by row, left to right. The lists are compared as they stand, so diff must report its
  // pixels in this order.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) {
      // Subtracting as int keeps the sign, which the records carry as new minus old.
      const int d = int(new_picture.at(x, y)) - int(old_picture.at(x, y));
      if (d > 40 || d < -40) expected.push_back({x, y, d, 0});
    }
  ASSERT_EQ(expected.size(), 4u * 64) << "the patch itself: 50, 41, -41 and -90";

  const auto old_jpeg = encode_jpeg_grey(old_picture, 100).value();
  const auto new_jpeg = encode_jpeg_grey(new_picture, 100).value();
  // Without these two checks, a mismatch below could come from JPEG rounding and not from diff.
  ASSERT_EQ(decode_jpeg_grey(old_jpeg).value(), old_picture) << "flat blocks survive JPEG";
  ASSERT_EQ(decode_jpeg_grey(new_jpeg).value(), new_picture);

  const auto differences = diff(new_jpeg, old_jpeg, {});
  ASSERT_TRUE(differences.has_value());
  EXPECT_EQ(*differences, expected);
  // Reversed, every difference changes sign.
  const auto reversed = diff(old_jpeg, new_jpeg, {});
  ASSERT_TRUE(reversed.has_value());
  ASSERT_EQ(reversed->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ((*reversed)[i], (Record{expected[i][0], expected[i][1], -expected[i][2], 0}));
}

TEST(Diff, SinglePixelChangesAroundTheThreshold) {
  // listed is the expected difference, or nullopt when the change must not be reported. A change
  // of exactly 40 either way stays unlisted and 41 is listed; the cases between 0 and 255 check
  // that the full range keeps its sign.
  struct Case {
    std::uint8_t from, to;
    std::optional<int> listed;
  } cases[] = {{100, 150, 50}, {100, 140, std::nullopt}, {100, 141, 41}, {100, 60, std::nullopt},
               {100, 59, -41}, {255, 0, -255},           {0, 255, 255},  {77, 77, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.from) << " to " << int(c.to));
    // One 8×8 block at (16, 8) of a 32×24 picture, so JPEG keeps both exactly.
    GreyImage older(32, 24, 100), newer(32, 24, 100);
    for (int y = 8; y < 16; ++y)
      for (int x = 16; x < 24; ++x) {
        older.at(x, y) = c.from;
        newer.at(x, y) = c.to;
      }
    const auto differences = diff(encode_jpeg_grey(newer, 100).value(), encode_jpeg_grey(older, 100).value(), {});
    ASSERT_TRUE(differences.has_value());
    if (!c.listed) {
      EXPECT_TRUE(differences->empty());
      // There is no first or last record to look at in an empty list.
      continue;
    }
    ASSERT_EQ(differences->size(), 64u);
    // The first and last records are the block's top left and bottom right pixels, which fixes
    // both its place and the row order.
    EXPECT_EQ(differences->front(), (Record{16, 8, *c.listed, 0}));
    EXPECT_EQ(differences->back(), (Record{23, 15, *c.listed, 0}));
  }
}

TEST(Diff, MismatchedOrUndecodablePicturesGiveNone) {
  const auto picture = encode_jpeg_grey(blocks(96, 64), 90).value();
  // In the "transposed" case both pictures have 6144 pixels, so comparing pixel counts would not
  // be enough; width and height must each agree.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> newer, older;
  } cases[] = {
      {"wider new picture", encode_jpeg_grey(blocks(104, 64), 90).value(), picture},
      {"taller old picture", picture, encode_jpeg_grey(blocks(96, 72), 90).value()},
      {"transposed", encode_jpeg_grey(blocks(64, 96), 90).value(), picture},
      {"new is no JPEG", {1, 2, 3}, picture},
      {"old is no JPEG", picture, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(diff(c.newer, c.older, {}).has_value());
  }
  const auto same = diff(picture, picture, {});
  ASSERT_TRUE(same.has_value());
  // Identical pictures succeed with an empty list, unlike the mismatched pairs above, which give
  // no value.
  EXPECT_TRUE(same->empty());
}

TEST(Diff, KeepsCopiesOfBothInputs) {
  Folders place;
  const auto older = encode_jpeg_grey(blocks(96, 64), 90).value();
  // Deliberately not a JPEG: the copies must be kept even when the comparison itself cannot be
  // made.
  const std::vector<std::uint8_t> newer = {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
  EXPECT_FALSE(diff(newer, older, place.folders).has_value());
  // The second argument is stored as base.jpg and the first as top.jpg, so swapping the arguments
  // would show up here.
  EXPECT_EQ(bytes_of(place.folders.vorndata / "base.jpg"), older);
  EXPECT_EQ(bytes_of(place.folders.vorndata / "top.jpg"), newer);
}

}  // namespace
}  // namespace bk::image
