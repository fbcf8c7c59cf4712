// The calibration value a page hands the agent for the Vorn, cut into "cal N TEXT"
// commands, and a calibration text read back from the device turned into a value.
#include <cstdint>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/json_parse.h"
#include "common/message.h"
#include "fuzz_support.h"
#include "vorn/calibration_transfer.h"

namespace {

// The positions inside an escape ("\x" or "\uXXXX") of a JSON text, where a chunk must
// not end.
std::set<std::size_t> inside_escapes(std::string_view text) {
  std::set<std::size_t> inside;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') continue;
    const std::size_t length = at + 1 < text.size() && text[at + 1] == 'u' ? 6 : 2;
    for (std::size_t p = at + 1; p < at + length && p <= text.size(); ++p) inside.insert(p);
    at += length - 1;
  }
  return inside;
}

void check_upload(const nlohmann::json& value) {
  std::string text = bk::Message::to_string(value);
  if (text.starts_with('"')) text.erase(0, 1);
  if (text.ends_with('"')) text.pop_back();

  const auto commands = bk::vorn::calibration_upload_commands(value);
  FUZZ_CHECK(!commands.empty());
  const auto inside = inside_escapes(text);
  std::string joined;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string prefix = fmt::format("cal {} ", i + 1);
    FUZZ_CHECK(commands[i].starts_with(prefix));
    const std::string_view chunk = std::string_view(commands[i]).substr(prefix.size());
    // Only the closing command is empty, and no chunk cuts an escape in two.
    FUZZ_CHECK(chunk.empty() == (i + 1 == commands.size()));
    joined.append(chunk);
    FUZZ_CHECK(!inside.contains(joined.size()));
    FUZZ_CHECK(chunk.find('\n') == std::string_view::npos);
  }
  FUZZ_CHECK(joined == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  const std::string_view text = bk::fuzz::Input(data, size).rest_text();
  (void)bk::Message::to_string(bk::vorn::calibration_value(text));
  if (const auto value = bk::parse_json(text)) check_upload(*value);
  return 0;
}
