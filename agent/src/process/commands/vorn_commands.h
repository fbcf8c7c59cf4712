// The Vorn camera device's commands: "vorn" (connect, short commands, transfers, images,
// discovery, host WiFi). The area owns the device; its lifecycle hooks close the link when
// a client connection closes or the host stops the devices, and let go of a link that
// ended.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/event.h"
#include "platform/data_folder.h"
#include "process/command_table.h"
#include "vorn/vorn.h"

namespace bk {

class VornCommands {
 public:
  // page_folder: the user-interface folder, whose "firmware/vorn" folder holds the
  // images; data: where uploaded firmware waits for its transfer and still images leave
  // their inspection copies.
  VornCommands(EventSender events, const std::optional<json>& config,
               std::filesystem::path page_folder, DataFolder data);
  void register_into(CommandTable& table);

  vorn::Vorn& device() { return *vorn_; }

 private:
  CommandResult vorn_command(CommandContext& context);
  void firmware_from_data_url(const std::string& data_url);

  const std::filesystem::path page_folder_;
  const DataFolder data_;
  std::unique_ptr<vorn::Vorn> vorn_;
  std::vector<LifecycleHooks::Registration> hooks_;
};

}  // namespace bk
