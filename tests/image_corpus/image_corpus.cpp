#include "image_corpus.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "image/jpeg_codec.h"

namespace bk::image::corpus {
namespace {

struct Point {
  double x, y;
};

// How a picture is damaged after the ideal scene is drawn.
struct Damage {
  double blur = 0;       // optical blur σ in pixels
  double noise = 0;      // Gaussian noise σ in grey levels
  bool uneven = false;   // lighting falling off across the picture and to the corners
  int quality = 90;      // JPEG quality
};

// The part of the line through a and b that lies inside the picture, or none.
std::optional<TrueLine> clip_to_picture(Point a, Point b, int width, int height) {
  // Liang-Barsky on the segment a-b against [0, w-1] × [0, h-1].
  double t0 = 0, t1 = 1;
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double p[] = {-dx, dx, -dy, dy};
  const double q[] = {a.x, width - 1 - a.x, a.y, height - 1 - a.y};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return std::nullopt;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) t0 = std::max(t0, t);
    else t1 = std::min(t1, t);
  }
  if (t0 >= t1) return std::nullopt;
  return TrueLine{a.x + t0 * dx, a.y + t0 * dy, a.x + t1 * dx, a.y + t1 * dy};
}

// The scene as floats: `inside` gives, per pixel centre, the signed distance into the
// bright region (positive inside); the pixel's coverage follows from it, so edges are
// anti-aliased and their true position is exact.
template <class Inside>
cv::Mat scene(int width, int height, double wall, double bright, Inside inside) {
  cv::Mat image(height, width, CV_32F);
  for (int y = 0; y < height; ++y) {
    float* row = image.ptr<float>(y);
    for (int x = 0; x < width; ++x) {
      const double coverage = std::clamp(0.5 + inside(x, y), 0.0, 1.0);
      row[x] = static_cast<float>(wall + (bright - wall) * coverage);
    }
  }
  return image;
}

std::vector<std::uint8_t> damaged_jpeg(cv::Mat image, const Damage& damage, std::uint32_t seed) {
  const int width = image.cols, height = image.rows;
  if (damage.blur > 0) cv::GaussianBlur(image, image, cv::Size(), damage.blur);
  if (damage.uneven) {
    for (int y = 0; y < height; ++y) {
      float* row = image.ptr<float>(y);
      for (int x = 0; x < width; ++x) {
        // Light from the upper left, and a vignette: the far corner gets a third.
        const double across = 1.0 - 0.45 * (double(x) / width + double(y) / height) / 2.0;
        const double r = std::hypot(x - width / 2.0, y - height / 2.0) / std::hypot(width / 2.0, height / 2.0);
        row[x] = static_cast<float>(row[x] * across * (1.0 - 0.4 * r * r));
      }
    }
  }
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, damage.noise > 0 ? damage.noise : 1.0);
  GreyImage grey(width, height);
  for (int y = 0; y < height; ++y) {
    const float* row = image.ptr<float>(y);
    for (int x = 0; x < width; ++x) {
      const double value = row[x] + (damage.noise > 0 ? noise(random) : 0.0);
      grey.at(x, y) = static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
    }
  }
  return encode_jpeg_grey(grey, damage.quality).value();
}

// The signed distance of (x, y) from the line a→b, positive on its right in picture
// coordinates (y down), which is the inside of a polygon listed clockwise.
double right_of(Point a, Point b, double x, double y) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  return ((x - a.x) * dy - (y - a.y) * dx) / -std::hypot(dx, dy);
}

struct Pose {
  double rotation;      // degrees, 45 makes a diamond
  double skew;          // fraction of the size the corners are pulled by
  double shift_x = 0;   // centre offset, as a fraction of the width
  double shift_y = 0;
};

Picture screen(const std::string& kind, int width, int height, const Pose& pose, const Damage& damage,
               std::uint32_t seed) {
  // The voting region leaves out 50 rows at the top and 100 at the bottom and right; the
  // screen sits in the middle of what remains.
  const double cx = (width - 100) / 2.0 + pose.shift_x * width;
  const double cy = 50 + (height - 150) / 2.0 + pose.shift_y * height;
  const double radius = 0.42 * std::min(width - 100, height - 150);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> pull(-pose.skew, pose.skew);
  std::vector<Point> corners;
  for (int i = 0; i < 4; ++i) {
    // Clockwise on the screen (y down): top, right, bottom, left for rotation 45.
    const double angle = (pose.rotation - 135 + 90 * i) * std::numbers::pi / 180;
    const double r = radius * (1 + pull(random));
    corners.push_back({cx + r * std::cos(angle) + pull(random) * radius, cy + r * std::sin(angle)});
  }
  const cv::Mat ideal = scene(width, height, 70, 200, [&](int x, int y) {
    double inside = 1e9;
    for (int i = 0; i < 4; ++i) inside = std::min(inside, right_of(corners[i], corners[(i + 1) % 4], x, y));
    return inside;
  });
  Picture picture{kind, fmt::format("{} {}x{} rotation {} skew {}", kind, width, height, pose.rotation, pose.skew),
                  width, height, damaged_jpeg(ideal, damage, seed), {}};
  for (int i = 0; i < 4; ++i) {
    if (const auto line = clip_to_picture(corners[i], corners[(i + 1) % 4], width, height)) picture.lines.push_back(*line);
  }
  return picture;
}

}  // namespace

std::vector<Picture> screen_pictures() {
  struct Class {
    const char* kind;
    Damage damage;
    double shift_x = 0, shift_y = 0;
  } classes[] = {
      {"screen/clean", {}},
      {"screen/blur 2.5", {.blur = 2.5}},
      {"screen/jpeg 20", {.quality = 20}},
      {"screen/noise 10", {.noise = 10}},
      {"screen/noise 30", {.noise = 30}},
      {"screen/uneven light", {.uneven = true}},
      {"screen/partly outside", {.noise = 5}, -0.22, -0.12},
      {"screen/all at once", {.blur = 1.5, .noise = 20, .uneven = true, .quality = 40}},
  };
  const Pose poses[] = {{45, 0.0}, {37, 0.06}, {52, 0.10}};
  const std::pair<int, int> sizes[] = {{640, 480}, {1280, 720}, {1600, 1200}, {1920, 1080}};
  std::vector<Picture> pictures;
  std::uint32_t seed = 1;
  for (const Class& c : classes) {
    for (const auto& [width, height] : sizes) {
      for (Pose pose : poses) {
        pose.shift_x = c.shift_x;
        pose.shift_y = c.shift_y;
        pictures.push_back(screen(c.kind, width, height, pose, c.damage, seed++));
      }
    }
  }
  return pictures;
}

std::vector<Picture> single_edges() {
  std::vector<Picture> pictures;
  const std::pair<int, int> sizes[] = {{640, 480}, {1600, 1200}};
  struct Edge {
    int degrees;  // from vertical
    bool centred;
  };
  std::vector<Edge> edges;
  for (int degrees = 0; degrees < 180; degrees += 15) edges.push_back({degrees, false});
  edges.push_back({45, true});
  std::uint32_t seed = 1000;
  for (const auto& [width, height] : sizes) {
    for (const Edge& edge : edges) {
      // Off-centre edges pass through the voting region's middle, a little aside.
      const Point through = edge.centred ? Point{width / 2.0, height / 2.0}
                                         : Point{(width - 100) / 2.0 + 17, 50 + (height - 150) / 2.0 - 11};
      const double t = edge.degrees * std::numbers::pi / 180;
      const Point direction{std::sin(t), std::cos(t)};
      const Point a{through.x - 4000 * direction.x, through.y - 4000 * direction.y};
      const Point b{through.x + 4000 * direction.x, through.y + 4000 * direction.y};
      const cv::Mat ideal = scene(width, height, 60, 190, [&](int x, int y) { return right_of(a, b, x, y); });
      const std::string kind = edge.centred ? "single edge/through centre" : "single edge";
      Picture picture{kind, fmt::format("{} {}x{} at {}°", kind, width, height, edge.degrees), width, height,
                      damaged_jpeg(ideal, {.noise = 8}, seed++), {}};
      const bool wanted = (edge.degrees > 25 && edge.degrees < 65) || (edge.degrees > 115 && edge.degrees < 155);
      if (wanted) picture.lines.push_back(*clip_to_picture(a, b, width, height));
      pictures.push_back(std::move(picture));
    }
  }
  return pictures;
}

std::vector<Picture> noise_pictures() {
  std::vector<Picture> pictures;
  const std::pair<int, int> sizes[] = {{640, 480}, {1600, 1200}};
  std::uint32_t seed = 2000;
  for (const auto& [width, height] : sizes) {
    const cv::Mat grey(height, width, CV_32F, cv::Scalar(128));
    pictures.push_back({"noise/gaussian 50", fmt::format("gaussian noise {}x{}", width, height), width, height,
                        damaged_jpeg(grey.clone(), {.noise = 50}, seed++), {}});
    std::mt19937 random(seed++);
    std::uniform_real_distribution<float> level(0, 255);
    cv::Mat uniform(height, width, CV_32F);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) uniform.at<float>(y, x) = level(random);
    pictures.push_back({"noise/uniform", fmt::format("uniform noise {}x{}", width, height), width, height,
                        damaged_jpeg(uniform, {}, seed++), {}});
  }
  return pictures;
}

LineError error_of(const TrueLine& truth, const Record& found) {
  const double tx = truth.x2 - truth.x1, ty = truth.y2 - truth.y1;
  const double fx = double(found[2]) - found[0], fy = double(found[3]) - found[1];
  const double found_length = std::hypot(fx, fy);
  if (found_length == 0) return {180, 1e9};
  double degrees = std::fabs(std::atan2(ty, tx) - std::atan2(fy, fx)) * 180 / std::numbers::pi;
  degrees = std::fmod(degrees, 180.0);
  degrees = std::min(degrees, 180.0 - degrees);
  const double mx = (truth.x1 + truth.x2) / 2, my = (truth.y1 + truth.y2) / 2;
  return {degrees, std::fabs((mx - found[0]) * fy - (my - found[1]) * fx) / found_length};
}

bool matches(const TrueLine& truth, const Record& found) {
  const LineError error = error_of(truth, found);
  return error.degrees <= kAngleTolerance && error.pixels <= kDistanceTolerance;
}

Score score(const Picture& picture, const std::vector<Record>& found) {
  Score result;
  std::vector<bool> matched(picture.lines.size(), false);
  for (const Record& record : found) {
    bool paired = false;
    for (std::size_t i = 0; i < picture.lines.size() && !paired; ++i) {
      if (!matched[i] && matches(picture.lines[i], record)) {
        matched[i] = paired = true;
        result.errors.push_back(error_of(picture.lines[i], record));
      }
    }
    if (!paired) ++result.spurious;
  }
  result.found = static_cast<int>(std::count(matched.begin(), matched.end(), true));
  result.missed = static_cast<int>(picture.lines.size()) - result.found;
  return result;
}

}  // namespace bk::image::corpus
