// The hello: the first thing every new connection receives.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "platform/log.h"
#include "process/event_loop.h"
#include "simulator/manager.h"
#include "simulator/trigger.h"

namespace bk {
namespace {
constexpr std::string_view kModule = "process::hello";
}

json EventLoop::v4data() const {
  if (v4_dir_) return *v4_dir_;
  // Data of the earlier version lives under the Windows "ProgramData" folder; elsewhere
  // the variable is normally absent and this stays null.
  const char* program_data = std::getenv("ProgramData");
  if (program_data == nullptr) return nullptr;
  std::ifstream in(std::string(program_data) + "\\Brask" + "\\brask.ini", std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return nullptr;
  return text.str();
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
      {"storage", files::get_data_path()},
      {"v4data", v4data()},
      {"bkcm", compute_module_},
      {"config", config_ ? *config_ : json(nullptr)},
  };
  log::debug(kModule, "HELLO {} {}", connection_id, hello);
  return hello;
}

}  // namespace bk
