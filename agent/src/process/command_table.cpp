#include "process/command_table.h"

#include "platform/log.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "process::command_table";

// Every command a client may send. Names without a handler belong to areas that are not
// built yet and are answered "command not implemented".
constexpr std::string_view kCommandNames[] = {
    "info",       "saveobj",     "getobj",       "delobj",        "getbin",      "locale",
    "cameras",    "connectcam",  "detect",       "capture",       "histogram",   "camera",
    "triggers",   "listsensors", "addsensor",    "rmsensor",      "quil",        "gm",
    "startgm",    "stopgm",      "capturegm",    "zerogm",        "agents",      "simulators",
    "simconnect", "simdisconnect", "simconnection", "simprovision", "simpoint",  "simprime",
    "simlaunch",  "simevents",   "simimage",     "simstop",       "simlaser",    "simcontrol",
    "simconfig",  "simcalibrate", "simhit",      "simblink",      "simstatus",   "simwrite",
    "simread",    "simreset",    "simfirmware",  "simstate",      "simdriver",   "imager",
    "projection", "clients",     "vorn",         "jig",           "audio",       "document",
    "saveas",     "cache",       "tx",           "close",         "remote",      "appstop",
    "goodbye",    "servers",     "shutdown",     "diag",          "ajax",        "fetch",
    "migrate",    "support",     "log",
};

}  // namespace

std::span<const std::string_view> CommandTable::listed_names() { return kCommandNames; }

CommandTable::CommandTable() {
  for (const std::string_view name : kCommandNames) handlers_.emplace(name, CommandHandler{});
}

// Adding a second handler for the same name replaces the first one and still returns true.
bool CommandTable::add(std::string_view name, CommandHandler handler) {
  const auto entry = handlers_.find(name);
  if (entry == handlers_.end()) {
    log::error(kModule, "Handler for an unlisted command ignored: {}", name);
    return false;
  }
  entry->second = std::move(handler);
  return true;
}

void CommandTable::extend(std::string name, CommandHandler handler) {
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

// The transparent hash and comparison let the string_view be looked up without building a
// std::string.
const CommandHandler* CommandTable::find(std::string_view name) const {
  const auto entry = handlers_.find(name);
  return entry == handlers_.end() ? nullptr : &entry->second;
}

}  // namespace bk
