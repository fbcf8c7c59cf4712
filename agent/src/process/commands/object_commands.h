// The object store commands: "saveobj", "getobj", "delobj", "getbin", "saveas", "cache".
#pragma once

#include <filesystem>

#include "platform/data_folder.h"
#include "platform/object_store.h"
#include "process/command_table.h"

namespace bk {

class ObjectCommands {
 public:
  // The objects live in data's object store, "cache" files in its "cache" folder.
  explicit ObjectCommands(const DataFolder& data)
      : objects_(data), cache_folder_(data.path() / "cache") {}
  void register_into(CommandTable& table);

 private:
  CommandResult get_object(CommandContext& context);
  CommandResult save_object(CommandContext& context);
  CommandResult delete_object(CommandContext& context);
  CommandResult get_binary(CommandContext& context);
  CommandResult save_as(CommandContext& context);
  CommandResult cache(CommandContext& context);

  const ObjectStore objects_;
  const std::filesystem::path cache_folder_;
};

}  // namespace bk
