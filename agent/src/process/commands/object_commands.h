// The object store commands: "saveobj", "getobj", "delobj", "getbin", "saveas", "cache".
#pragma once

#include "process/command_table.h"

namespace bk {

class ObjectCommands {
 public:
  void register_into(CommandTable& table);

 private:
  CommandResult get_object(CommandContext& context);
  CommandResult save_object(CommandContext& context);
  CommandResult delete_object(CommandContext& context);
  CommandResult get_binary(CommandContext& context);
  CommandResult save_as(CommandContext& context);
  CommandResult cache(CommandContext& context);
};

}  // namespace bk
