// The Vorn camera device's commands: "vorn" (connect, short commands, transfers, images,
// discovery, host WiFi). The area owns the device; the event loop reaches it for the
// hooks of closed connections, stopped servers and lost links.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/event.h"
#include "process/command_table.h"
#include "vorn/vorn.h"

namespace bk {

class VornCommands {
 public:
  // base_dir: the user-interface folder, whose "firmware/vorn" folder holds the images.
  VornCommands(EventSender events, const std::optional<json>& config, std::string base_dir);
  void register_into(CommandTable& table);

  vorn::Vorn& device() { return *vorn_; }

 private:
  CommandResult vorn_command(CommandContext& context);
  void firmware_from_data_url(const std::string& data_url);

  std::unique_ptr<vorn::Vorn> vorn_;
  std::string base_dir_;
};

}  // namespace bk
