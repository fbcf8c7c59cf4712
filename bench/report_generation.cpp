// A report of 1,000 table rows (about 22 pages) with the TrueType font embedded: time to
// generate and write it, and the size of the file. Run by hand:
//   build/bench/bench_report_generation [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "document/report.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

json report_template() {
  const json head = {{"columns", {{{"text", "Shooter"}, {"offset", 0}},
                                  {{"text", "Stand"}, {"offset", 400}},
                                  {{"text", "Result"}, {"offset", 700}}}}};
  const json row = {{"columns", {{{"value", "name"}, {"offset", 0}},
                                 {{"value", "stand"}, {"offset", 400}},
                                 {{"value", "result"}, {"offset", 700}}}}};
  return {{"blocks",
           {{{"x", 0}, {"y", 0}, {"size", 16}, {"text", "Brask shooting report"}},
            {{"x", 0}, {"y", 40}, {"lineto", {{"x", 1000}, {"y", 40}}}},
            {{"x", 0}, {"y", 60}, {"table", {{"head", head}, {"row", row}}}}}}};
}

json report_data() {
  json rows = json::array();
  for (int i = 0; i < 1000; ++i) {
    if (i % 50 == 0) {
      rows.push_back({{"head", true}});
      continue;
    }
    rows.push_back({{"name", "Zoë Łukasiewicz " + std::to_string(i)},
                    {"stand", static_cast<unsigned>(i % 12 + 1)},
                    {"result", i % 3 == 0 ? "_U_hit" : "_D_miss"}});
  }
  return {{"rows", rows}};
}

void BM_ReportOf1000Rows(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("bench_report_" + std::to_string(::getpid()));
  fs::create_directories(folder / "cache");
  fs::copy_file(kFont, folder / "cache" / bk::report::kFontFile, fs::copy_options::overwrite_existing);
  const bk::DataFolder data_folder(folder);
  const json tpl = report_template();
  const json data = report_data();
  const fs::path out = folder / "report.pdf";
  for (auto _ : state) {
    if (!bk::report::generate(out, tpl, data, data_folder)) state.SkipWithError("generation failed");
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(out));
  // Kept for a look with pdfinfo when asked: BKAGENT_BENCH_KEEP=1.
  if (std::getenv("BKAGENT_BENCH_KEEP") == nullptr) fs::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_ReportOf1000Rows)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
