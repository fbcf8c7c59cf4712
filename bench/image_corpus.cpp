// find_angles over the synthetic corpus: per class of picture, how many true lines were
// found, missed, and how many lines were reported that are none (duplicates included).
// Run by hand: build/bench/image_corpus_report [--each] [--write FOLDER]
// (--each adds a line per picture, --write leaves every picture there as a JPEG)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "image/find_angles.h"
#include "image_corpus.h"

namespace {

using namespace bk::image;

// Sums for one kind of picture. Only the three counts in score are added up here; the line errors
// are collected over all kinds in main.
struct Tally {
  int pictures = 0;
  int complete = 0;  // every true line found and nothing else
  corpus::Score score;
};

// find_angles prints its peaks and lines; they would bury the table.
std::optional<std::vector<Record>> quietly(const corpus::Picture& picture) {
  // Sends out table text still in the buffer before stdout is redirected, or it would be lost.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  auto lines = find_angles(picture.jpeg, {});
  // Flushed while stdout still points to /dev/null, so that the search's buffered lines vanish
  // there and do not surface after the restore.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  bool each = false;
  std::filesystem::path folder;
  // Unknown arguments are ignored, and so is a --write with nothing after it. The extra ++i steps
  // over the folder name.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--each") == 0) each = true;
    else if (std::strcmp(argv[i], "--write") == 0 && i + 1 < argc) folder = argv[++i];
  }
  std::map<std::string, Tally> tallies;
  std::vector<corpus::LineError> errors;
  std::vector<corpus::Picture> pictures = corpus::screen_pictures();
  for (auto&& more : {corpus::single_edges(), corpus::noise_pictures()})
    pictures.insert(pictures.end(), more.begin(), more.end());
  for (const corpus::Picture& picture : pictures) {
    if (!folder.empty()) {
      // Spaces and slashes become underscores, so a name like "a b/c" gives a_b_c.jpg and not a
      // path into a subfolder. The target folder must already exist, as ofstream does not create
      // one.
      std::string file = picture.name;
      for (char& c : file)
        if (c == ' ' || c == '/') c = '_';
      std::ofstream(folder / (file + ".jpg"), std::ios::binary)
          .write(reinterpret_cast<const char*>(picture.jpeg.data()), std::streamsize(picture.jpeg.size()));
    }
    const auto lines = quietly(picture);
    // A search that returned no result is scored like one that reported no lines.
    const corpus::Score s = corpus::score(picture, lines.value_or(std::vector<Record>{}));
    // The first picture of a kind creates its tally with zero counts; the map's ordering later
    // prints the kinds sorted by name.
    Tally& t = tallies[picture.kind];
    ++t.pictures;
    if (s.missed == 0 && s.spurious == 0) ++t.complete;
    t.score.found += s.found;
    t.score.missed += s.missed;
    t.score.spurious += s.spurious;
    errors.insert(errors.end(), s.errors.begin(), s.errors.end());
    if (each) {
      std::printf("%-60s found %d missed %d spurious %d\n", picture.name.c_str(), s.found, s.missed, s.spurious);
      // Coordinates are listed only for pictures with a mistake, true lines beside reported ones,
      // so they can be compared by eye.
      if (s.missed || s.spurious) {
        for (const corpus::TrueLine& l : picture.lines) std::printf("    true  %.1f,%.1f %.1f,%.1f\n", l.x1, l.y1, l.x2, l.y2);
        for (const Record& r : lines.value_or(std::vector<Record>{})) std::printf("    found %d,%d %d,%d\n", r[0], r[1], r[2], r[3]);
      }
    }
  }
  std::printf("| class | pictures | all right | found | missed | spurious |\n|---|---|---|---|---|---|\n");
  for (const auto& [kind, t] : tallies)
    std::printf("| %s | %d | %d | %d | %d | %d |\n", kind.c_str(), t.pictures, t.complete, t.score.found,
                t.score.missed, t.score.spurious);
  corpus::LineError sum, most;
  for (const corpus::LineError& e : errors) {
    sum.degrees += e.degrees, sum.pixels += e.pixels;
    // The two maxima are kept apart and may come from different lines: errors of 0.2° with 1.5
    // pixels and 0.6° with 0.5 pixels print as at most 0.60° and 1.50 pixels, with averages of
    // 0.40° and 1.00 pixels.
    most.degrees = std::max(most.degrees, e.degrees), most.pixels = std::max(most.pixels, e.pixels);
  }
  // Without any matched line there is nothing to average, and the division by the count would be
  // by zero.
  if (!errors.empty()) {
    std::printf("\nlines found within 1° and 2 pixels: %zu; off by %.2f° and %.2f pixels on average, at most %.2f° and %.2f pixels\n",
                errors.size(), sum.degrees / double(errors.size()), sum.pixels / double(errors.size()), most.degrees,
                most.pixels);
  }
  return 0;
}
