#include "lib/host_requests.h"

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/json_parse.h"
#include "common/savebin_frame.h"
#include "common/utf8.h"
#include "platform/log.h"
#include "lib/running_agent.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "lib::requests";

// A file that cannot be opened leaves both content and error null; error is filled only when
// parsing fails.
json file_command(const std::string& name, const std::string& path) {
  json content = nullptr;
  json error = nullptr;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (in && !in.bad()) {
    if (auto parsed = parse_json(text.str())) {
      content = std::move(*parsed);
    } else {
      error = parsed.error();
    }
  }
  return {{"response", name}, {"param", path}, {"content", std::move(content)},
          {"error", std::move(error)}};
}

}  // namespace

std::optional<json> external_command_value(const char* name, const char* format,
                                           const char* param) {
  // Tested before the format, because nullopt stops the post altogether, whereas the json(nullptr)
  // returned further down is a value and is still broadcast.
  const auto param_text = utf8_from_c(param);
  if (!param_text) {
    log::debug(kModule, "param is not valid");
    return std::nullopt;
  }
  const std::string command = utf8_from_c(name).value_or("external");
  const std::string kind = utf8_from_c(format).value_or("");
  if (kind == "text") return json{{"response", command}, {"param", *param_text}};
  if (kind == "file") return file_command(command, *param_text);
  if (kind == "json") {
    // The parsed parameter is the whole value here, so the command name does not appear in it.
    auto parsed = parse_json(*param_text);
    return parsed ? std::move(*parsed) : json(nullptr);
  }
  log::debug(kModule, "param_format is not valid");
  return json(nullptr);
}

void post_external_command(const char* name, const char* format, const char* param) {
  auto value = external_command_value(name, format, param);
  if (!value) return;
  // Logged before the post, since the next statement moves the value away.
  log::debug(kModule, "bkagent_external_command: POST {}", *value);
  running_agent::post(Event::internal_message(std::move(*value), InternalKind::ExternalCommand));
}

void post_client_request(std::uint32_t connection_id, std::string_view text) {
  auto value = parse_json(text);
  if (!value) {
    log::info(kModule, "Server#start: Error {} parsing JSON string ({})", value.error(), text);
    return;
  }
  running_agent::post(Event::client_message(std::move(*value), connection_id));
}

void save_uploaded_binary(std::uint32_t connection_id, std::span<const std::uint8_t> data) {
  log::debug(kModule, "bkagent_send_binary: {} bytes", data.size());
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  const auto frame = parse_upload_frame(bytes, kHostUploadHeaderLimit);
  if (!frame) return;
  log::debug(kModule, "bkagent_send_binary {} {}", frame->kind, frame->name);
  if (frame->kind != "savebin") return;

  // Before start there is no object store yet, and nobody to answer.
  const auto objects = running_agent::objects();
  if (!objects) {
    log::debug(kModule, "No EVENT_LOOP_CHANNELS set :-(  Too quick?");
    return;
  }
  json answer = {{"response", "savebin"}, {"name", frame->name}};
  const auto* payload = reinterpret_cast<const std::uint8_t*>(frame->payload.data());
  if (auto saved = objects->save_binary(frame->name, {payload, frame->payload.size()}); !saved) {
    answer["error"] = saved.error();
  }
  running_agent::post(Event::forward_message(connection_id, std::move(answer)));
}

}  // namespace bk
