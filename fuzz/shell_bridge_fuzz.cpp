// What a page hands the desktop shell and what the shell hands a page: the body a page
// posts to "agentConnection" (as the JSON the web view gives), the text it posts to
// "platformHelper" (and the URL an "!open" names), a URL or file the desktop opens the
// shell with, and an agent message escaped into the page's receive call, which the page
// must read back as the same JSON.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "bridge_message.h"
#include "file_url.h"
#include "fuzz_support.h"
#include "helper_request.h"
#include "js_string_literal.h"
#include "launch_request.h"
#include "open_policy.h"
#include "page_script.h"

namespace {

void delivers_intact(const nlohmann::json& message) {
  // The agent sends its replies as compact JSON.
  const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string script = bk::shell::receive_script(bk::shell::escape_for_page(text));
  const auto read_back = bk::test::js_string_argument(script, "bk.local.agent.receive");
  FUZZ_CHECK(read_back.has_value());
  const auto parsed = nlohmann::json::parse(*read_back, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded());
  FUZZ_CHECK(parsed == nlohmann::json::parse(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  const std::string_view text = bk::fuzz::as_text({data, size});

  const auto body = nlohmann::json::parse(text, nullptr, false);
  if (!body.is_discarded()) {
    (void)bk::shell::decode_bridge_message(body);
    delivers_intact(body);
  }
  const auto posted = bk::shell::decode_bridge_message(nlohmann::json(std::string(text)));
  if (const auto* agent_text = std::get_if<bk::shell::AgentText>(&posted)) FUZZ_CHECK(agent_text->text == text);

  const auto request = bk::shell::decode_helper_request(text);
  if (const auto* open = std::get_if<bk::shell::OpenUrl>(&request)) {
    const std::filesystem::path data_folder = bk::fuzz::scratch();
    if (const auto url = bk::shell::check_open_url(open->url, {data_folder})) {
      FUZZ_CHECK(bk::shell::has_scheme(*url, "http") || bk::shell::has_scheme(*url, "https") ||
                 bk::shell::has_scheme(*url, "mailto") || bk::shell::has_scheme(*url, "file"));
      FUZZ_CHECK(url->find_first_of("\r\n") == std::string::npos);
    }
  }
  (void)bk::shell::classify_launch_request(text);
  return 0;
}
