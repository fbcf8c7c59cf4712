// CommandTable: every command name a client may send, and the handler that serves it.
// The names are listed in one place (command_table.cpp); a command area registers its
// handlers by name, and a listed name nobody serves answers "command not implemented".
// Beside the names the table holds the areas' lifecycle hooks.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "process/command_context.h"
#include "process/command_status.h"
#include "process/lifecycle_hooks.h"

namespace bk {

using CommandHandler = std::function<CommandResult(CommandContext&)>;

class CommandTable {
 public:
  // Every known name, none served yet.
  CommandTable();

  // The names every table lists from the start (those added by extend are not among them).
  static std::span<const std::string_view> listed_names();

  // Serves a listed name; false (and logged) for a name that is not in the list, so a
  // misspelt registration cannot go unnoticed.
  bool add(std::string_view name, CommandHandler handler);
  // Lists a new name with its handler (tests and tools; areas use add).
  void extend(std::string name, CommandHandler handler);

  // Null for an unknown name; an empty handler for a listed name nobody serves.
  const CommandHandler* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  // Where areas add what they do at a closed connection, a stop and the other points.
  LifecycleHooks& hooks() { return hooks_; }
  const LifecycleHooks& hooks() const { return hooks_; }

  // A handler that calls a member function of an area.
  template <class Area>
  static CommandHandler member(Area* area, CommandResult (Area::*method)(CommandContext&)) {
    return [area, method](CommandContext& context) { return (area->*method)(context); };
  }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_map<std::string, CommandHandler, NameHash, std::equal_to<>> handlers_;
  LifecycleHooks hooks_;
};

}  // namespace bk
