// A report request from a page: the "document" command's template and data, laid out
// and written as a PDF into the data folder.
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "common/json_helper.h"
#include "common/json_parse.h"
#include "document/report.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  const auto params = bk::parse_json(bk::fuzz::Input(data, size).rest_text());
  if (!params) return 0;
  const auto report_template = bk::json_helper::get_object_opt(*params, "template");
  const auto values = bk::json_helper::get_object_opt(*params, "data");
  if (!report_template || !values) return 0;

  const bk::DataFolder folder = bk::fuzz::data_folder();
  const auto output = folder.file("agentdoc.pdf");
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  if (bk::report::generate(output, *report_template, *values, folder)) {
    // A report that was written is a whole PDF file.
    std::ifstream in(output, std::ios::binary);
    std::string head(5, '\0');
    FUZZ_CHECK(in.read(head.data(), 5) && head == "%PDF-");
  } else {
    FUZZ_CHECK(!std::filesystem::exists(output));
  }
  return 0;
}
