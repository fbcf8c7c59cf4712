// Driver downloads and opening a program for the page: "simdriver" lists the drivers
// the agent knows, fetches a driver file from the maker's download folder into the
// data folder or stores a program the page sends; "projection" hands a program or
// document to the desktop's opener.
#pragma once

#include <optional>
#include <string>

#include "common/json_helper.h"
#include "platform/data_folder.h"
#include "process/command_table.h"

namespace bk {

class DriverCommands {
 public:
  // driver_base_url: the address of the maker's download folder, file names are
  // appended to it; none: driver files cannot be fetched. Fetched drivers and stored
  // programs go into data.
  DriverCommands(std::optional<std::string> driver_base_url, DataFolder data)
      : driver_base_url_(std::move(driver_base_url)), data_(std::move(data)) {}
  void register_into(CommandTable& table);

 private:
  CommandResult driver(CommandContext& context);
  CommandResult projection(CommandContext& context);
  CommandResult download_driver(CommandContext& context, const std::string& file,
                                const std::string& key);

  std::optional<std::string> driver_base_url_;
  const DataFolder data_;
};

// config.json's "driver_base_url" when it is a non-empty text.
std::optional<std::string> driver_base_url_from(const std::optional<json>& config);

}  // namespace bk
