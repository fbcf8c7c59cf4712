// Service commands for the user interface: "remote", "appstop", "locale", "ajax",
// "fetch", "support", "log".
#pragma once

#include <filesystem>

#include "platform/data_folder.h"
#include "process/command_table.h"

namespace bk {

class ServiceCommands {
 public:
  // page_folder: the folder the HTTP server serves (its "translations" hold language
  // packs); data: installed language packs, additional content and the log.
  ServiceCommands(std::filesystem::path page_folder, DataFolder data)
      : page_folder_(std::move(page_folder)), data_(std::move(data)) {}
  void register_into(CommandTable& table);

 private:
  CommandResult remote(CommandContext& context);
  CommandResult app_stop(CommandContext& context);
  CommandResult read_locale_data(CommandContext& context);
  CommandResult ajax_request(CommandContext& context);
  CommandResult fetch_request(CommandContext& context);
  CommandResult support_data(CommandContext& context);
  CommandResult log_error(CommandContext& context);

  const std::filesystem::path page_folder_;
  const DataFolder data_;
};

}  // namespace bk
