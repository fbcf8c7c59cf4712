#include "image/canny.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace bk::image {
namespace {

// The analysis runs on the thread that asked for it; OpenCV's own worker pool would add
// threads nobody here owns, for a few milliseconds' gain.
void run_opencv_on_the_calling_thread() {
  static const bool once = [] {
    cv::setNumThreads(0);
    return true;
  }();
  (void)once;
}

// The largest dx² + dy² over the picture (the gradients fit in 16 bits, their squares'
// sum in 32).
std::int32_t largest_squared_magnitude(const cv::Mat& dx, const cv::Mat& dy) {
  std::int32_t largest = 0;
  for (int y = 0; y < dx.rows; ++y) {
    const std::int16_t* gx = dx.ptr<std::int16_t>(y);
    const std::int16_t* gy = dy.ptr<std::int16_t>(y);
    for (int x = 0; x < dx.cols; ++x) {
      largest = std::max(largest, std::int32_t{gx[x]} * gx[x] + std::int32_t{gy[x]} * gy[x]);
    }
  }
  return largest;
}

}  // namespace

GreyImage canny(const GreyImage& image, const CannySettings& settings) {
  if (image.values.empty()) return image;
  run_opencv_on_the_calling_thread();
  const cv::Mat grey(image.height, image.width, CV_8UC1, const_cast<std::uint8_t*>(image.values.data()));
  const int taps = 2 * static_cast<int>(std::ceil(3.0f * settings.sigma)) + 1;
  cv::Mat smoothed;
  cv::GaussianBlur(grey, smoothed, cv::Size(taps, taps), settings.sigma, settings.sigma, cv::BORDER_REPLICATE);
  cv::Mat dx, dy;
  cv::Sobel(smoothed, dx, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(smoothed, dy, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);

  GreyImage edges(image.width, image.height);
  const double largest = std::sqrt(static_cast<double>(largest_squared_magnitude(dx, dy)));
  if (largest <= 0.0) return edges;
  cv::Mat out(image.height, image.width, CV_8UC1, edges.values.data());
  cv::Canny(dx, dy, out, settings.weak * largest, settings.strong * largest, true);
  return edges;
}

}  // namespace bk::image
