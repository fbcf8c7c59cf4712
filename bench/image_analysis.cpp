// The camera analyses on a 1600×1200 JPEG made here: find_angles and diff per picture,
// and each step of the line search on its own (decode, smoothing, gradients, thinning,
// hysteresis, voting, peak search, PNG copies). When python3 with OpenCV is installed,
// bench/opencv_reference.py then times OpenCV's Canny and Hough lines on the same JPEG
// in the same run, as the reference. Run by hand:
//   build/bench/image_analysis [--benchmark_filter=...]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "image/canny.h"
#include "image/diff.h"
#include "image/find_angles.h"
#include "image/gaussian_blur.h"
#include "image/gradients.h"
#include "image/hough_voting.h"
#include "image/hysteresis.h"
#include "image/jpeg_codec.h"
#include "image/non_max_suppression.h"
#include "image/peak_scan.h"
#include "image/png_codec.h"
#include "platform/program_run.h"

namespace {

using namespace bk::image;
namespace fs = std::filesystem;

constexpr int kWidth = 1600;
constexpr int kHeight = 1200;

// A lit screen (a quadrilateral with diagonal edges) on a textured, noisy wall.
GreyImage set_up_picture(int patch_shift) {
  // The corners must stay convex and in this order: the inside test takes a negative cross product
  // as outside. For the first edge, the point (740, 560) gives 480 * 410 - 410 * 40 = 180400, so
  // it passes.
  const double corners[4][2] = {{700, 150}, {1180, 560}, {760, 1000}, {300, 560}};
  GreyImage image(kWidth, kHeight);
  // The fixed seed, with one draw per pixel in the same order, gives both pictures identical
  // noise. Before compression they differ only in the shifted patch.
  std::mt19937 random(42);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      bool inside = true;
      for (int i = 0; i < 4; ++i) {
        const double* a = corners[i];
        const double* b = corners[(i + 1) % 4];
        if ((b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]) < 0) inside = false;
      }
      const int texture = int(20 * std::sin(x * 0.05) * std::cos(y * 0.03));
      int value = (inside ? 190 : 70) + texture + noise(random);
      // The patch is 200 by 100 pixels and lies wholly on the wall, outside the quadrilateral. A
      // shift of 60 moves its base from 70 to 130; texture and noise add at most 32 either way, so
      // clamping does not flatten the difference.
      if (x >= 200 && x < 400 && y >= 900 && y < 1000) value += patch_shift;
      image.at(x, y) = std::uint8_t(std::clamp(value, 0, 255));
    }
  }
  return image;
}

// Encoded on the first call and kept until the program ends, so the benchmarks and the OpenCV
// reference work on the same bytes.
const std::vector<std::uint8_t>& picture_jpeg() {
  static const auto jpeg = encode_jpeg_grey(set_up_picture(0), 90).value();
  return jpeg;
}
const std::vector<std::uint8_t>& changed_jpeg() {
  static const auto jpeg = encode_jpeg_grey(set_up_picture(60), 90).value();
  return jpeg;
}
// Decoded from the JPEG rather than taken from set_up_picture, so the single steps see the same
// compression artefacts as the full analysis.
const GreyImage& picture() {
  static const GreyImage grey = decode_jpeg_grey(picture_jpeg()).value();
  return grey;
}

// find_angles prints a few lines per picture; they would bury the table.
class QuietStdout {
 public:
  // Redirects the file descriptor itself, which catches output from both iostreams and stdio. The
  // flushes come first because text still buffered would otherwise end up in /dev/null.
  QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  // Flushes while the descriptor still points to /dev/null; after the restore, the buffered lines
  // would appear in the table.
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// Creates the folders for the copies and deletes the whole tree on destruction. root must be
// declared before folders, whose initialiser reads it.
struct ScratchFolders {
  fs::path root = fs::temp_directory_path() / "bkagent-image-bench";
  InspectionFolders folders{root / "data", root / "vorndata"};
  ScratchFolders() {
    fs::create_directories(folders.working);
    fs::create_directories(folders.vorndata / "images");
  }
  ~ScratchFolders() { fs::remove_all(root); }
};

// Argument 1 passes the scratch folders and 0 a default InspectionFolders, so the gap between the
// two rows is the cost of the copies. Folder set-up and the redirection stay outside the timed
// loop. The counter holds the number of results from the last iteration.
void BM_FindAngles(benchmark::State& state) {
  const ScratchFolders scratch;
  const InspectionFolders folders = state.range(0) ? scratch.folders : InspectionFolders{};
  const QuietStdout quiet;
  std::size_t lines = 0;
  for (auto _ : state) lines = find_angles(picture_jpeg(), folders).value().size();
  state.counters["lines"] = double(lines);
}
BENCHMARK(BM_FindAngles)->ArgName("copies")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The picture with the shifted patch goes first and the unshifted one second; copies works as in
// BM_FindAngles.
void BM_Diff(benchmark::State& state) {
  const ScratchFolders scratch;
  const InspectionFolders folders = state.range(0) ? scratch.folders : InspectionFolders{};
  std::size_t changed = 0;
  for (auto _ : state) changed = diff(changed_jpeg(), picture_jpeg(), folders).value().size();
  state.counters["changed"] = double(changed);
}
BENCHMARK(BM_Diff)->ArgName("copies")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecodeJpeg(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decode_jpeg_grey(picture_jpeg()));
}
BENCHMARK(BM_DecodeJpeg)->Unit(benchmark::kMillisecond);

void BM_GaussianBlur(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gaussian_blur(picture(), 2.0f));
}
BENCHMARK(BM_GaussianBlur)->Unit(benchmark::kMillisecond);

// From here on, each step gets its input from the preceding steps, run once before the loop, so
// only the step itself is timed. The blur of 2.0 matches BM_GaussianBlur.
void BM_SobelGradients(benchmark::State& state) {
  const FloatImage smoothed = gaussian_blur(picture(), 2.0f);
  for (auto _ : state) benchmark::DoNotOptimize(sobel_gradients(smoothed));
}
BENCHMARK(BM_SobelGradients)->Unit(benchmark::kMillisecond);

void BM_NonMaxSuppression(benchmark::State& state) {
  const Gradients gradients = sobel_gradients(gaussian_blur(picture(), 2.0f));
  for (auto _ : state) benchmark::DoNotOptimize(suppress_non_maxima(gradients));
}
BENCHMARK(BM_NonMaxSuppression)->Unit(benchmark::kMillisecond);

void BM_Hysteresis(benchmark::State& state) {
  const Gradients gradients = sobel_gradients(gaussian_blur(picture(), 2.0f));
  // Both thresholds are fractions of the strongest gradient, taken before thinning: a largest
  // value of 500 would give 90 and 5.
  const float largest = *std::max_element(gradients.magnitude.values.begin(), gradients.magnitude.values.end());
  const FloatImage thin = suppress_non_maxima(gradients);
  for (auto _ : state) benchmark::DoNotOptimize(hysteresis(thin, 0.18f * largest, 0.01f * largest));
}
BENCHMARK(BM_Hysteresis)->Unit(benchmark::kMillisecond);

void BM_Canny(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(canny(picture()));
}
BENCHMARK(BM_Canny)->Unit(benchmark::kMillisecond);

void BM_Voting(benchmark::State& state) {
  const GreyImage edges = canny(picture());
  // Edge pixels have the value 255. Their count is reported beside the time because it shows how
  // much input the voting had.
  const auto edge_pixels = std::count(edges.values.begin(), edges.values.end(), 255);
  for (auto _ : state) benchmark::DoNotOptimize(vote_lines(edges));
  state.counters["edge_pixels"] = double(edge_pixels);
}
BENCHMARK(BM_Voting)->Unit(benchmark::kMillisecond);

void BM_PeakSearch(benchmark::State& state) {
  const GreyImage votes = vote_lines(canny(picture()));
  const QuietStdout quiet;
  for (auto _ : state) {
    // search_lines receives a modifiable image, so each iteration starts from a fresh copy of the
    // votes. The copy is part of the measured time.
    GreyImage accumulator = votes;
    benchmark::DoNotOptimize(search_lines(accumulator, kWidth, kHeight));
  }
}
BENCHMARK(BM_PeakSearch)->Unit(benchmark::kMillisecond);

void BM_EncodePng(benchmark::State& state) {
  const GreyImage edges = canny(picture());
  for (auto _ : state) benchmark::DoNotOptimize(encode_png_grey(edges));
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);

// Optional: a missing interpreter or a failed script only prints a message and leaves the exit
// code of the bench alone.
void run_opencv_reference() {
  // The system interpreter: that is where the distribution's python3-opencv lives.
  const auto python = bk::platform::find_on_path("python3", "/usr/bin:/usr/local/bin");
  const fs::path script = fs::path(BK_BENCH_DIR) / "opencv_reference.py";
  if (!python) {
    std::printf("\nOpenCV reference skipped: no python3 in /usr/bin or /usr/local/bin\n");
    return;
  }
  const fs::path jpeg = fs::temp_directory_path() / "bkagent-image-bench.jpg";
  if (std::FILE* file = std::fopen(jpeg.c_str(), "wb")) {
    std::fwrite(picture_jpeg().data(), 1, picture_jpeg().size(), file);
    std::fclose(file);
  }
  std::printf("\nOpenCV reference on the same %dx%d JPEG:\n", kWidth, kHeight);
  // The child process writes to the same stdout, so the heading has to leave our buffer first or
  // it could appear after the script's results.
  std::fflush(stdout);
  const auto ran = bk::platform::run_and_wait(*python, {script.string(), jpeg.string()},
                                              std::chrono::minutes(5));
  if (!ran) std::printf("OpenCV reference failed: %s\n", ran.error().c_str());
  fs::remove(jpeg);
}

}  // namespace

// Initialize removes the flags it recognises from argv; anything left over ends the program with 1
// before a benchmark runs. The reference comes last, after the table, and runs whatever the filter
// selected.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run_opencv_reference();
  return 0;
}
