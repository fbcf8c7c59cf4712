// The document commands: "document" (a PDF report written into the data folder) and
// "migrate" (the earlier version's data, read for import).
#pragma once

#include <vector>

#include <optional>
#include <string>

#include "common/device_worker.h"
#include "platform/data_folder.h"
#include "process/command_table.h"
#include "process/lifecycle_hooks.h"

namespace bk {

class DocumentCommands {
 public:
  // earlier_version_folder: the folder configured for the earlier version's data, if any;
  // reports are written into data, with the font its cache holds.
  DocumentCommands(std::optional<std::string> earlier_version_folder, DataFolder data)
      : earlier_version_folder_(std::move(earlier_version_folder)), data_(std::move(data)) {}
  void register_into(CommandTable& table);

 private:
  CommandResult document_create(CommandContext& context);
  CommandResult migrate_request(CommandContext& context);

  const std::optional<std::string> earlier_version_folder_;
  const DataFolder data_;
  std::vector<LifecycleHooks::Registration> hooks_;
  // Report generation, in order; last, so it stops before the rest goes.
  DeviceWorker worker_{"reports"};
};

}  // namespace bk
