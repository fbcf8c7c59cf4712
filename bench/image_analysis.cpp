// The camera analyses on JPEGs made here at 640×480 and 1600×1200: find_angles and diff
// per picture, and each step of the line search on its own (decode, edges, voting, line
// search, PNG copies). When python3 with OpenCV is installed, bench/opencv_reference.py
// then times OpenCV's decode, blur, Canny and Hough lines on the same JPEGs in the same
// run, as the reference. Run by hand:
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
#include "image/hough_voting.h"
#include "image/jpeg_codec.h"
#include "image/peak_scan.h"
#include "image/png_codec.h"
#include "platform/program_run.h"

namespace {

using namespace bk::image;
namespace fs = std::filesystem;

struct Size {
  int width, height;
};
// The order is fixed: size_index turns width 640 into entry 0 and any other width into entry 1,
// and the cached pictures below are built from these two entries. A third size needs a change in
// each of those places.
constexpr Size kSizes[] = {{640, 480}, {1600, 1200}};

// A lit screen (a quadrilateral with diagonal edges) on a textured, noisy wall, drawn to
// scale at each size.
GreyImage set_up_picture(Size size, int patch_shift) {
  // All positions are given for 1600×1200 and scaled. At 640×480 both factors are 0.4, so the
  // corner (700, 150) lands on (280, 60).
  const double sx = size.width / 1600.0, sy = size.height / 1200.0;
  const double corners[4][2] = {{700 * sx, 150 * sy}, {1180 * sx, 560 * sy}, {760 * sx, 1000 * sy}, {300 * sx, 560 * sy}};
  GreyImage image(size.width, size.height);
  // The generator starts from the same seed on each call and gives one draw per pixel, so two
  // pictures of one size carry identical noise and differ only by patch_shift.
  std::mt19937 random(42);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      bool inside = true;
      for (int i = 0; i < 4; ++i) {
        const double* a = corners[i];
        const double* b = corners[(i + 1) % 4];
        // Cross product of the side a→b with a→pixel. The corners run clockwise on the screen (y
        // points down), so an inside pixel gives no negative value for any side; a pixel exactly
        // on a side counts as inside. Reversing the corner order or making the shape concave
        // breaks the test.
        if ((b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]) < 0) inside = false;
      }
      // Dividing by the scale puts the same waves across the picture at both sizes, instead of
      // more of them at the larger one.
      const int texture = int(20 * std::sin(x / sx * 0.05) * std::cos(y / sy * 0.03));
      // Texture adds at most 20 and noise at most 12 either way, so the screen stays within 158 to
      // 222 and the wall within 38 to 102: the two never overlap.
      int value = (inside ? 190 : 70) + texture + noise(random);
      // The patch lies on the wall, clear of the screen; at 640×480 it covers x 80 to 159 and y
      // 360 to 399. A shift of 60 lifts it to between 98 and 162.
      if (x >= 200 * sx && x < 400 * sx && y >= 900 * sy && y < 1000 * sy) value += patch_shift;
      image.at(x, y) = std::uint8_t(std::clamp(value, 0, 255));
    }
  }
  return image;
}

// Reads the first benchmark argument, so width has to stay first in each registration that uses
// this.
std::size_t size_index(const benchmark::State& state) { return state.range(0) == 640 ? 0 : 1; }

// Both sizes are encoded on the first call and kept until the program ends, so the benchmarks and
// the OpenCV reference work on the same bytes.
const std::vector<std::uint8_t>& picture_jpeg(std::size_t size) {
  static const std::vector<std::uint8_t> jpegs[] = {encode_jpeg_grey(set_up_picture(kSizes[0], 0), 90).value(),
                                                    encode_jpeg_grey(set_up_picture(kSizes[1], 0), 90).value()};
  return jpegs[size];
}
// The scene of picture_jpeg with the patch 60 grey levels brighter. As the noise repeats, the
// patch is the only difference before JPEG compression.
const std::vector<std::uint8_t>& changed_jpeg(std::size_t size) {
  static const std::vector<std::uint8_t> jpegs[] = {encode_jpeg_grey(set_up_picture(kSizes[0], 60), 90).value(),
                                                    encode_jpeg_grey(set_up_picture(kSizes[1], 60), 90).value()};
  return jpegs[size];
}
// Decoded from the JPEG, not taken straight from set_up_picture, so the single steps work on
// pixels that have been through compression.
const GreyImage& picture(std::size_t size) {
  static const GreyImage greys[] = {decode_jpeg_grey(picture_jpeg(0)).value(), decode_jpeg_grey(picture_jpeg(1)).value()};
  return greys[size];
}

// find_angles prints a few lines per picture; they would bury the table.
class QuietStdout {
 public:
  // Redirects the descriptor, which silences the whole process while the object lives. Text
  // already buffered is flushed first, or it would end up in /dev/null too.
  QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    // Has to come before the descriptor is restored, or output buffered during the quiet time
    // would appear on the real stdout.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

struct ScratchFolders {
  // Must stay declared before folders, whose initializer reads it: members are initialised in
  // declaration order.
  fs::path root = fs::temp_directory_path() / "bkagent-image-bench";
  InspectionFolders folders{root / "data", root / "vorndata"};
  ScratchFolders() {
    fs::create_directories(folders.working);
    fs::create_directories(folders.vorndata / "images");
  }
  ~ScratchFolders() { fs::remove_all(root); }
};

void BM_FindAngles(benchmark::State& state) {
  const ScratchFolders scratch;
  // With copies 0 the search gets default InspectionFolders. The scratch folders are made in both
  // cases, outside the timed loop.
  const InspectionFolders folders = state.range(1) ? scratch.folders : InspectionFolders{};
  const QuietStdout quiet;
  const auto& jpeg = picture_jpeg(size_index(state));
  std::size_t lines = 0;
  for (auto _ : state) lines = find_angles(jpeg, folders).value().size();
  state.counters["lines"] = double(lines);
}
BENCHMARK(BM_FindAngles)->ArgNames({"width", "copies"})->ArgsProduct({{640, 1600}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_Diff(benchmark::State& state) {
  const ScratchFolders scratch;
  const InspectionFolders folders = state.range(1) ? scratch.folders : InspectionFolders{};
  const std::size_t size = size_index(state);
  std::size_t changed = 0;
  for (auto _ : state) changed = diff(changed_jpeg(size), picture_jpeg(size), folders).value().size();
  // The count from the last iteration, shown beside the time so that a run which found no change
  // stands out.
  state.counters["changed"] = double(changed);
}
BENCHMARK(BM_Diff)->ArgNames({"width", "copies"})->ArgsProduct({{640, 1600}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_DecodeJpeg(benchmark::State& state) {
  const auto& jpeg = picture_jpeg(size_index(state));
  // DoNotOptimize keeps the compiler from dropping the unused result. Freeing the decoded picture
  // falls inside the timed loop as well.
  for (auto _ : state) benchmark::DoNotOptimize(decode_jpeg_grey(jpeg));
}
BENCHMARK(BM_DecodeJpeg)->ArgName("width")->Arg(640)->Arg(1600)->Unit(benchmark::kMillisecond);

void BM_Canny(benchmark::State& state) {
  const GreyImage& grey = picture(size_index(state));
  for (auto _ : state) benchmark::DoNotOptimize(canny(grey));
}
BENCHMARK(BM_Canny)->ArgName("width")->Arg(640)->Arg(1600)->Unit(benchmark::kMillisecond);

void BM_Voting(benchmark::State& state) {
  // Edges are prepared before the loop, so only the voting is timed; the edge_pixels counter gives
  // the amount of input to relate that time to.
  const GreyImage edges = canny(picture(size_index(state)));
  const auto edge_pixels = std::count(edges.values.begin(), edges.values.end(), 255);
  for (auto _ : state) benchmark::DoNotOptimize(count_votes(edges));
  state.counters["edge_pixels"] = double(edge_pixels);
}
BENCHMARK(BM_Voting)->ArgName("width")->Arg(640)->Arg(1600)->Unit(benchmark::kMillisecond);

void BM_InspectionAccumulator(benchmark::State& state) {
  const GreyImage& grey = picture(size_index(state));
  const LineVotes votes = count_votes(canny(grey));
  for (auto _ : state) benchmark::DoNotOptimize(inspection_accumulator(votes, grey.width, grey.height));
}
BENCHMARK(BM_InspectionAccumulator)->ArgName("width")->Arg(640)->Arg(1600)->Unit(benchmark::kMillisecond);

void BM_LineSearch(benchmark::State& state) {
  const GreyImage edges = canny(picture(size_index(state)));
  // The votes must come from the same edge map that search_lines receives; both are made ahead of
  // the timing.
  const LineVotes votes = count_votes(edges);
  std::size_t lines = 0;
  for (auto _ : state) lines = search_lines(votes, edges).lines.size();
  state.counters["lines"] = double(lines);
}
BENCHMARK(BM_LineSearch)->ArgName("width")->Arg(640)->Arg(1600)->Unit(benchmark::kMillisecond);

void BM_EncodePng(benchmark::State& state) {
  const GreyImage& grey = picture(size_index(state));
  const GreyImage image = state.range(1) ? canny(grey) : grey;
  // The argument is cast straight to the enum, so the registered values 0 to 2 depend on the order
  // of PngPacking's enumerators.
  const auto packing = static_cast<PngPacking>(state.range(2));
  std::size_t bytes = 0;
  for (auto _ : state) bytes = encode_png_grey(image, packing).value().size();
  state.counters["bytes"] = double(bytes);
}
// Packing 0 runs, 1 stored, 2 small; the edge map, or the grey picture the lines are drawn on.
BENCHMARK(BM_EncodePng)
    ->ArgNames({"width", "edges", "packing"})
    ->ArgsProduct({{640, 1600}, {0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

void run_opencv_reference() {
  // The system interpreter: that is where the distribution's python3-opencv lives.
  const auto python = bk::platform::find_on_path("python3", "/usr/bin:/usr/local/bin");
  const fs::path script = fs::path(BK_BENCH_DIR) / "opencv_reference.py";
  if (!python) {
    std::printf("\nOpenCV reference skipped: no python3 in /usr/bin or /usr/local/bin\n");
    return;
  }
  for (std::size_t size = 0; size < std::size(kSizes); ++size) {
    const fs::path jpeg = fs::temp_directory_path() / "bkagent-image-bench.jpg";
    if (std::FILE* file = std::fopen(jpeg.c_str(), "wb")) {
      std::fwrite(picture_jpeg(size).data(), 1, picture_jpeg(size).size(), file);
      std::fclose(file);
    }
    std::printf("\nOpenCV reference on the same %dx%d JPEG:\n", kSizes[size].width, kSizes[size].height);
    // Pushes the heading out before the interpreter starts; with stdout going to a file or pipe it
    // would otherwise wait in the buffer.
    std::fflush(stdout);
    const auto ran = bk::platform::run_and_wait(*python, {script.string(), jpeg.string()},
                                                std::chrono::minutes(5));
    // A failed run is only reported: the loop goes on to the next size and the exit status stays
    // 0.
    if (!ran) std::printf("OpenCV reference failed: %s\n", ran.error().c_str());
    fs::remove(jpeg);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv, so whatever is left is a mistyped or unknown
  // argument.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run_opencv_reference();
  return 0;
}
