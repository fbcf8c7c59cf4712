// The document commands: "document" (a PDF report written into the data folder) and
// "migrate" (the earlier version's data, read for import).
#pragma once

#include <optional>
#include <string>

#include "common/device_worker.h"
#include "process/command_table.h"

namespace bk {

class DocumentCommands {
 public:
  // earlier_version_folder: the folder configured for the earlier version's data, if any;
  // read at every "migrate", so a later setting counts.
  explicit DocumentCommands(const std::optional<std::string>& earlier_version_folder)
      : earlier_version_folder_(earlier_version_folder) {}
  void register_into(CommandTable& table);

 private:
  CommandResult document_create(CommandContext& context);
  CommandResult migrate_request(CommandContext& context);

  const std::optional<std::string>& earlier_version_folder_;
  // Report generation, in order; last, so it stops before the rest goes.
  DeviceWorker worker_{"reports"};
};

}  // namespace bk
