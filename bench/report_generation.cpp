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
#include "report_input.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void BM_ReportOf1000Rows(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("bench_report_" + std::to_string(::getpid()));
  fs::create_directories(folder / "cache");
  fs::copy_file(bench::kReportFont, folder / "cache" / bk::report::kFontFile, fs::copy_options::overwrite_existing);
  const bk::DataFolder data_folder(folder);
  const json tpl = bench::report_template();
  const json data = bench::report_data(1000);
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
