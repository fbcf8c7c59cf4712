// The Vorn camera device's commands: "vorn" (connect, short commands, transfers, images,
// discovery, host WiFi). The area owns the device and the worker its operations run on,
// one at a time in the order they came, so that a wait on the device, the network or a
// file keeps only the Vorn's own requests waiting. An operation that fails tells its
// requester with the event its page follows (marked "error", with a "reason"), then with
// the command's agenterror. Its lifecycle hooks close the link when the client that
// opened it closes or the host stops the devices, and let go of a link that ended.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/device_worker.h"
#include "common/event.h"
#include "platform/data_folder.h"
#include "process/command_table.h"
#include "vorn/vorn.h"
#include "vorn/vorn_request.h"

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
  // A request's work, on the worker.
  CommandResult run(CommandContext& context, const vorn::request::VornRequest& request, std::stop_token stop);
  [[nodiscard]] vorn::Outcome firmware_from_data_url(const std::string& data_url, std::stop_token stop);

  const std::filesystem::path page_folder_;
  const DataFolder data_;
  std::unique_ptr<vorn::Vorn> vorn_;
  std::vector<LifecycleHooks::Registration> hooks_;
  // The Vorn's operations, in order; declared last so it stops before the Vorn goes.
  DeviceWorker worker_{"vorn"};
};

}  // namespace bk
