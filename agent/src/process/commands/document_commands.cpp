// Reports are written on a worker of their own, one at a time; migration runs on the
// loop's thread, as it only reads a handful of small files.
#include "process/commands/document_commands.h"

#include "common/json_helper.h"
#include "common/utf8.h"
#include "document/migration.h"
#include "document/migration_folder.h"
#include "document/report.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/open.h"
#include "process/worker_command.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "process::commands::documents";
constexpr std::string_view kDefaultName = "agentdoc.pdf";

// Why a report may not be written at path (inside the data folder): a report is a PDF,
// never a folder, and never one of the agent's own files.
std::optional<std::string> report_name_reason(const DataFolder& data, const std::filesystem::path& path) {
  if (path.extension() != ".pdf") return "a report's name ends in \".pdf\"";
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return "the name is a folder";
  return data.own_file_reason(path.lexically_relative(data.path()));
}

}  // namespace

CommandResult DocumentCommands::document_create(CommandContext& context) {
  const json& params = context.params();
  const auto report_template = json_helper::get_object_opt(params, "template");
  const auto data = json_helper::get_object_opt(params, "data");
  if (!report_template || !data) return CommandStatus::MissingParameters;
  const std::string name = json_helper::get_str(params, "name", kDefaultName);
  const auto path = files::contained_path(data_.path(), name);
  if (!path) {
    log::warn(kModule, "document: refused file name {}", name);
    return CommandResult(CommandStatus::InvalidParameter, "the name is not a file inside the data folder");
  }
  if (const auto reason = report_name_reason(data_, *path)) {
    log::warn(kModule, "document: refused file name {}", name);
    return CommandResult(CommandStatus::InvalidParameter, *reason);
  }
  if (!is_valid_utf8(path->string())) return failed("the report's file name is not valid text");
  // A large report takes seconds to lay out and write; other clients carry on meanwhile.
  return hand_to(worker_, context, [path = *path, data = data_](CommandContext& own, std::stop_token) {
    const json& params = own.params();
    if (const auto written = report::generate(path, params["template"], params["data"], data);
        !written) {
      log::warn(kModule, "Report generator failed: {}", written.error());
      return failed("the report was not written: " + written.error());
    }
    const auto post = json_helper::get_object_opt(params, "post");
    if (post && json_helper::get_bool(*post, "open", false)) platform::document_open(path.string());
    return CommandResult(CommandStatus::Done);
  });
}

CommandResult DocumentCommands::migrate_request(CommandContext& context) {
  // "query" must be true: a false value is treated like a missing one.
  if (!json_helper::get_bool(context.params(), "query", false)) {
    return CommandStatus::MissingParameters;
  }
  const auto folder = migration::locate_folder(earlier_version_folder_);
  auto migration = migration::check_migration(folder);
  // The "migration" field is present in every reply; it is null when the check yields nothing, so
  // the page can tell that case from a missing answer.
  context.reply({{"response", "migrate"}, {"migration", migration ? std::move(*migration) : json(nullptr)}});
  return CommandStatus::Done;
}

void DocumentCommands::register_into(CommandTable& table) {
  using Self = DocumentCommands;
  table.add("document", CommandTable::member(this, &Self::document_create));
  table.add("migrate", CommandTable::member(this, &Self::migrate_request));
  // What runs ends at its next step and tells its requester; the rest is answered as stopped.
  hooks_.push_back(table.hooks().add(Lifecycle::Stopping, [this](auto&, auto&) { worker_.stop(); }));
}

}  // namespace bk
