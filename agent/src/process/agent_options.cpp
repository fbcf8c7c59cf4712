#include "process/agent_options.h"

#include <fstream>
#include <sstream>

#include "common/secrets.h"
#include "common/utf8.h"
#include "document/migration_folder.h"
#include "platform/log.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "process::agent_options";
}

std::optional<nlohmann::json> read_config(const DataFolder& data) {
  const auto path = data.file("config.json");
  const std::string text = path.string();
  if (!is_valid_utf8(text)) return std::nullopt;
  log::debug(kModule, "Config file: {}", text);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  log::debug(kModule, "Config: {}", redact_secrets_in_line(content.str()));
  nlohmann::json parsed = nlohmann::json::parse(content.str(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<std::filesystem::path> head_trace_folder(const AgentOptions& options) {
  if (options.record_heads) return options.record_heads;
  if (!options.config || !options.config->is_object()) return std::nullopt;
  const auto setting = options.config->find("record_heads");
  if (setting == options.config->end() || !setting->is_string() || setting->get<std::string>().empty()) {
    return std::nullopt;
  }
  const std::filesystem::path folder = setting->get<std::string>();
  return folder.is_absolute() ? folder : options.data.file(folder.string());
}

std::optional<std::string> earlier_version_folder(const AgentOptions& options) {
  if (options.earlier_version_folder) return options.earlier_version_folder;
  return migration::configured_folder(options.config.value_or(nullptr));
}

}  // namespace bk
