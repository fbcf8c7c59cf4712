// Service commands for the user interface: "remote", "appstop", "locale", "ajax",
// "fetch", "support", "log".
#pragma once

#include <string>

#include "process/command_table.h"

namespace bk {

class ServiceCommands {
 public:
  // base_dir: the folder the HTTP server serves (its "translations" take language packs).
  explicit ServiceCommands(const std::string& base_dir) : base_dir_(base_dir) {}
  void register_into(CommandTable& table);

 private:
  CommandResult remote(CommandContext& context);
  CommandResult app_stop(CommandContext& context);
  CommandResult read_locale_data(CommandContext& context);
  CommandResult ajax_request(CommandContext& context);
  CommandResult fetch_request(CommandContext& context);
  CommandResult support_data(CommandContext& context);
  CommandResult log_error(CommandContext& context);

  const std::string& base_dir_;
};

}  // namespace bk
