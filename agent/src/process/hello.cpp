// The hello: the first thing every new connection receives.
#include "common/secrets.h"
#include "document/migration_folder.h"
#include "platform/log.h"
#include "process/event_loop.h"
#include "simulator/manager.h"
#include "simulator/trigger.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "process::hello";
}

json EventLoop::v4data() const {
  // The folder migration would read, when configured or named by the earlier version.
  const auto folder = migration::named_folder(v4_dir_, migration::program_data_variable());
  return folder ? json(folder->string()) : json(nullptr);
}

json EventLoop::hello(std::uint32_t connection_id, const json& connections) const {
  json hello = {
      {"response", "hello"},
      {"simulators", simulators_->all_simulators_json()},
      {"triggers", triggers_->all_triggers_json()["triggers"]},
      {"connections", connections},
      {"connection_id", connection_id},
      {"lang", language_},
      {"flags", flags_},
      {"multimon", (flags_ & 0x1u) != 0},
      {"package", package_},
      {"platform", "linux"},
      {"storage", data_text_},
      {"v4data", v4data()},
      {"bkcm", compute_module_},
      // Every page gets it: the access point's password stays in the agent.
      {"config", config_ ? redact_secrets(*config_) : json(nullptr)},
  };
  log::debug(kModule, "HELLO {} {}", connection_id, hello);
  return hello;
}

}  // namespace bk
