#include "process/commands/vorn_commands.h"

#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/overloaded.h"
#include "image/diff.h"
#include "image/find_angles.h"
#include "platform/log.h"
#include "vorn/vorn_request.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "process::commands::vorn";

// A private temporary file in the data folder, removed when it goes.
class TemporaryFile {
 public:
  explicit TemporaryFile(const DataFolder& data) {
    std::string pattern = data.file("vorn_temp_XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return;
    fd_ = fd;
    path_ = pattern;
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      done += static_cast<std::size_t>(written);
    }
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The analyses of still images, leaving their inspection copies in the data folder and
// in "vorndata" beside it.
vorn::ImageAnalysis image_analysis(const DataFolder& data) {
  const auto folders = [working = std::filesystem::path(data.text())] {
    return image::InspectionFolders{working, working.parent_path() / "vorndata"};
  };
  return {[folders](std::span<const std::uint8_t> jpeg) { return image::find_angles(jpeg, folders()); },
          [folders](std::span<const std::uint8_t> jpeg, std::span<const std::uint8_t> old) {
            return image::diff(jpeg, old, folders());
          }};
}

}  // namespace

VornCommands::VornCommands(EventSender events, const std::optional<json>& config,
                           std::filesystem::path page_folder, DataFolder data)
    : page_folder_(std::move(page_folder)),
      data_(std::move(data)),
      vorn_(std::make_unique<vorn::Vorn>(std::move(events), vorn::vorn_settings_from(config),
                                         image_analysis(data_))) {}

void VornCommands::register_into(CommandTable& table) {
  table.add("vorn", CommandTable::member(this, &VornCommands::vorn_command));

  LifecycleHooks& hooks = table.hooks();
  // Closing any client closes the link (the page connects again); a trigger's does not.
  hooks_.push_back(hooks.add(Lifecycle::ConnectionClosed, [this](const LifecycleEvent& closed, auto&) {
    if (!closed.trigger_connection) vorn_->close_all();
  }));
  hooks_.push_back(hooks.add(Lifecycle::DevicesStopped, [this](auto&, auto&) { vorn_->close_all(); }));
  hooks_.push_back(hooks.add(Lifecycle::LinkEnded, [this](auto&, auto&) { vorn_->reset_connection(); }));
}

void VornCommands::firmware_from_data_url(const std::string& data_url) {
  const auto bytes = decode_data_url(data_url);
  if (!bytes) {
    log::warn(kModule, "VORN firmware: not a Base64 data URL");
    return;
  }
  TemporaryFile file(data_);
  if (!file.write(*bytes)) {
    log::warn(kModule, "VORN firmware: cannot write a temporary file in the data folder");
    return;
  }
  log::debug(kModule, "Write temporary firmware file: {}", file.path());
  if (const auto started = vorn_->update_firmware(0, file.path()); !started) {
    log::warn(kModule, "VORN firmware update: {}", started.error());
  }
}

CommandResult VornCommands::vorn_command(CommandContext& context) {
  namespace rq = vorn::request;
  const auto request = rq::parse(context.params());
  if (!request) {
    return request.error() == rq::RequestError::Missing ? CommandStatus::MissingParameters
                                                        : CommandStatus::InvalidParameter;
  }
  vorn::Vorn& device = *vorn_;
  return std::visit(
      Overloaded{
          [&](const rq::Connect& r) -> CommandResult {
            device.connect(r.address);
            context.reply({{"response", "vorn"}, {"action", "event"}, {"event", "connected"}});
            return std::nullopt;
          },
          [&](const rq::Close&) -> CommandResult { device.close_all(); return CommandStatus::Done; },
          [&](const rq::Detect& r) -> CommandResult { device.dot_detect(r.on, r.tag); return CommandStatus::Done; },
          [&](const rq::Still& r) -> CommandResult {
            device.still_image(r.name, context.params());
            return CommandStatus::Done;
          },
          [&](const rq::Camera& r) -> CommandResult { device.set_camera(r.settings); return CommandStatus::Done; },
          [&](const rq::Image& r) -> CommandResult {
            const auto data = device.base64_image(r.name);
            context.reply({{"response", "vorn"},
                           {"action", "imagedata"},
                           {"source", r.name},
                           {"imagedata", data ? json(*data) : json(nullptr)}});
            return std::nullopt;
          },
          [&](const rq::Angles& r) -> CommandResult { device.image_angles(r.name); return CommandStatus::Done; },
          [&](const rq::AcousticThreshold& r) -> CommandResult {
            device.set_acoustic_threshold(r.threshold);
            return CommandStatus::Done;
          },
          [&](const rq::AcousticSwitch& r) -> CommandResult { device.set_acoustic(r.on); return CommandStatus::Done; },
          [&](const rq::Quil& r) -> CommandResult { device.quil(r.request); return CommandStatus::Done; },
          [&](const rq::Leds& r) -> CommandResult { device.set_leds(r.levels); return CommandStatus::Done; },
          [&](const rq::Discover& r) -> CommandResult { device.set_discovery(r.on); return CommandStatus::Done; },
          [&](const rq::WifiScan& r) -> CommandResult { device.wifi_scan(r.key); return CommandStatus::Done; },
          [&](const rq::WifiConnect& r) -> CommandResult {
            device.wifi_connect(r.network);
            return CommandStatus::Done;
          },
          [&](const rq::Calibration& r) -> CommandResult {
            device.save_calibration(r.value);
            return CommandStatus::Done;
          },
          [&](const rq::DeviceQuery& r) -> CommandResult { device.send_command(r.command); return CommandStatus::Done; },
          [&](const rq::Provision& r) -> CommandResult {
            if (!device.provision_action(r.action, context.params())) {
              log::debug(kModule, "VORN provisioning action not handled: {}", r.action);
            }
            return CommandStatus::Done;
          },
          [&](const rq::SetVar& r) -> CommandResult { device.write_setting(r.name, r.value); return CommandStatus::Done; },
          [&](const rq::GetVar& r) -> CommandResult { device.read_setting(r.name); return CommandStatus::Done; },
          [&](const rq::EraseCalibration& r) -> CommandResult {
            device.erase_calibration(r.code);
            return CommandStatus::Done;
          },
          [&](const rq::Sleep&) -> CommandResult { device.send_command("sleep"); return CommandStatus::Done; },
          [&](const rq::Update& r) -> CommandResult {
            const auto path = page_folder_ / "firmware" / "vorn" /
                              fmt::format("vorn_{}.bin", r.version);
            if (const auto started = device.update_firmware(r.value, path); !started) {
              log::warn(kModule, "VORN firmware update: {}", started.error());
            }
            return CommandStatus::Done;
          },
          [&](const rq::Firmware& r) -> CommandResult {
            firmware_from_data_url(r.data_url);
            return CommandStatus::Done;
          },
          [&](const rq::Nothing&) -> CommandResult { return CommandStatus::Done; },
      },
      *request);
}

}  // namespace bk
