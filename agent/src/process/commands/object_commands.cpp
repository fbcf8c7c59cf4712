// The object store commands: documents and record logs in "obj", binary objects, files
// saved into the downloads folder and data URLs cached in "cache". Every name a client
// gives is kept inside its folder.
#include "process/commands/object_commands.h"

#include <filesystem>

#include "common/base64.h"
#include "common/json_helper.h"
#include "common/secrets.h"
#include "platform/atomic_write.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/open.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "process::commands::objects";
constexpr std::string_view kDataUrlStart = "data:";

// The view shares the memory of the bytes and copies nothing, so it must not outlive them.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Nested names ("folder/name") need their folder; a failure shows when the file is opened.
void create_parent(const std::filesystem::path& path) {
  // The error code keeps the call from throwing. For "folder/name" this makes "folder"; a folder
  // that already exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
}

// The object a "saveobj" or "delobj" names in "obj", with that name; otherwise the
// status to answer: missing name, or one that would leave the object folder.
std::expected<std::pair<std::string, ObjectFile>, CommandStatus> object_of(
    const ObjectStore& objects, std::string_view handler, const json& params) {
  const auto obj = json_helper::get_str_opt(params, "obj");
  if (!obj) {
    log::debug(kModule, "{}: {}", handler, Redacted{params});
    return std::unexpected(CommandStatus::MissingParameters);
  }
  auto file = objects.named(*obj);
  if (!file) {
    log::warn(kModule, "{}: refused object name {}", handler, *obj);
    return std::unexpected(CommandStatus::InvalidParameter);
  }
  return std::pair{*obj, std::move(*file)};
}

}  // namespace

CommandResult ObjectCommands::get_object(CommandContext& context) {
  const json& params = context.params();
  const auto reply_name = json_helper::get_str_opt(params, "reply");
  if (const auto obj = json_helper::get_str_opt(params, "obj")) {
    log::debug(kModule, "get_object: {}", *obj);
    json answer = {{"response", reply_name.value_or("objects")}};
    const auto file = objects_.named(*obj);
    std::expected<json, std::string> data = std::unexpected("invalid object name");
    if (file) data = file->read_json();
    if (data) {
      answer["data"] = std::move(*data);
    } else {
      log::warn(kModule, "{}: No such object", *obj);
      answer["error"] = data.error();
    }
    context.reply(std::move(answer));
  }
  if (const auto list = json_helper::get_str_opt(params, "list")) {
    log::debug(kModule, "get_object list: {}", *list);
    context.reply(
          {{"response", reply_name.value_or("getobj")}, {"names", objects_.dir(*list)}});
  }
  return std::nullopt;
}

CommandResult ObjectCommands::save_object(CommandContext& context) {
  const json& params = context.params();
  log::debug(kModule, "save_object...");
  auto object = object_of(objects_, "save_object", params);
  if (!object) return object.error();
  const auto& [obj, named] = *object;
  const ObjectFile* file = &named;
  log::debug(kModule, "save_object {}: {}", obj, file->path().string());
  create_parent(file->path());
  std::expected<void, std::string> saved;
  if (json_helper::get_bool(params, "log", false)) {
    if (auto appended = file->append(params); !appended) saved = std::unexpected(appended.error());
  } else {
    saved = file->write(params);
  }
  if (!saved) {
    log::debug(kModule, "Error {}", saved.error());
    return CommandStatus::Failed;
  }
  return CommandStatus::Done;
}

CommandResult ObjectCommands::delete_object(CommandContext& context) {
  const json& params = context.params();
  log::debug(kModule, "delete_object...");
  auto object = object_of(objects_, "delete_object", params);
  if (!object) return object.error();
  const auto& [obj, named] = *object;
  const ObjectFile* file = &named;
  log::debug(kModule, "delete_object {}: {}", obj, file->path().string());
  if (const auto removed = file->remove(); !removed) {
    log::debug(kModule, "Error {}", removed.error());
    return CommandStatus::Failed;
  }
  return CommandStatus::Done;
}

CommandResult ObjectCommands::get_binary(CommandContext& context) {
  const json& params = context.params();
  const auto name = json_helper::get_str_opt(params, "name");
  if (!name) return CommandStatus::MissingParameters;
  const auto file = objects_.named(*name);
  if (!file) {
    log::warn(kModule, "get_binary: refused object name {}", *name);
    return CommandStatus::InvalidParameter;
  }
  const std::string header = "bin:" + *name + ":";
  const auto bytes = file->read_bytes(header);
  if (!bytes) {
    context.reply({{"response", "getbin"}, {"name", header}, {"error", bytes.error()}});
    log::warn(kModule, "Error reading {} (binary file): {}", *name, bytes.error());
    return CommandStatus::Failed;
  }
  if (context.server().send_binary(context.sender(), *bytes) == 0) {
    // WebSocket clients only take text frames; a binary object that is not UTF-8 cannot go.
    log::warn(kModule, "get_binary: {} not delivered to connection {}", *name, context.sender());
  }
  return CommandStatus::Done;
}

CommandResult ObjectCommands::save_as(CommandContext& context) {
  const json& params = context.params();
  const auto folder = files::support_folder();
  if (!folder) return CommandStatus::Failed;
  const std::string filename = json_helper::get_str(params, "filename", "untitled.bk5");
  const auto content = params.find("content");
  if (content == params.end()) return CommandStatus::Failed;
  const auto path = files::contained_path(*folder, filename);
  if (!path) {
    log::warn(kModule, "save_as: refused file name {}", filename);
    return CommandStatus::Failed;
  }
  // Text is written as it is, since serialising it would add quotes and escapes. Any other JSON
  // value is written in its serialised form, so an object sent as content becomes a JSON file.
  const std::string text =
      content->is_string() ? content->get<std::string>() : Message::to_string(*content);
  if (const auto written = files::write_file_atomically(*path, text); !written) {
    log::debug(kModule, "save_as {}: {}", path->string(), written.error());
    return CommandStatus::Failed;
  }
  // Reached only after a successful write; it is the folder that gets opened, not the saved file.
  if (json_helper::get_bool(params, "show", false)) platform::open_folder(*folder);
  return CommandStatus::Done;
}

CommandResult ObjectCommands::cache(CommandContext& context) {
  const json& params = context.params();
  const std::filesystem::path& folder = cache_folder_;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  log::debug(kModule, "Cache directory: {}", folder.string());
  const auto filename = json_helper::get_str_opt(params, "filename");
  if (!filename) return CommandStatus::MissingParameters;
  const auto content = json_helper::get_str_opt(params, "content");
  if (!content) return CommandStatus::Failed;
  const auto comma = content->find(',');
  if (!content->starts_with(kDataUrlStart) || comma == std::string::npos) {
    return CommandStatus::InvalidParameter;
  }
  const auto bytes = base64_decode(std::string_view(*content).substr(comma + 1));
  if (!bytes) {
    log::debug(kModule, "cache {}: {}", *filename, bytes.error());
    return CommandStatus::InvalidParameter;
  }
  log::debug(kModule, "Binary: {} bytes", bytes->size());
  const auto path = files::contained_path(folder, *filename);
  if (!path) {
    log::warn(kModule, "cache: refused file name {}", *filename);
    return CommandStatus::InvalidParameter;
  }
  create_parent(*path);
  if (const auto written = files::write_file_atomically(*path, as_text(*bytes)); !written) {
    log::debug(kModule, "cache {}: {}", path->string(), written.error());
    return CommandStatus::Failed;
  }
  return CommandStatus::Done;
}

void ObjectCommands::register_into(CommandTable& table) {
  using Self = ObjectCommands;
  table.add("saveobj", CommandTable::member(this, &Self::save_object));
  table.add("getobj", CommandTable::member(this, &Self::get_object));
  table.add("delobj", CommandTable::member(this, &Self::delete_object));
  table.add("getbin", CommandTable::member(this, &Self::get_binary));
  table.add("saveas", CommandTable::member(this, &Self::save_as));
  table.add("cache", CommandTable::member(this, &Self::cache));
}

}  // namespace bk
