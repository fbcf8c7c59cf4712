#include "process/commands/vorn_commands.h"

#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/overloaded.h"
#include "image/diff.h"
#include "image/find_angles.h"
#include "platform/log.h"
#include "process/worker_command.h"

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

  // Returns true once every byte is written, at once for empty input. A false result can leave
  // part of the data in the file.
  bool write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      // write may accept less than it was given, so the loop goes on from where it stopped: if
      // 4096 of 10000 bytes are taken, the next call offers the remaining 5904. An interrupted
      // call is repeated, and a result of 0 counts as failure so that the loop cannot spin.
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

CommandResult result_of(const vorn::Outcome& outcome) {
  if (!outcome) return failed(outcome.error());
  return CommandStatus::Done;
}

// The event a page follows an operation by, as it looks when the operation could not be
// carried out; none for requests whose only answer is the command's own.
std::optional<json> failure_event(const vorn::request::VornRequest& request, const std::string& reason) {
  namespace rq = vorn::request;
  json event;
  if (const auto* still = std::get_if<rq::Still>(&request)) {
    event = {{"action", "image"}, {"image", still->name}, {"extra", nullptr}};
  } else if (std::holds_alternative<rq::Update>(request) || std::holds_alternative<rq::Firmware>(request)) {
    event = {{"action", "firmware"}, {"result", 0}};
  } else if (std::holds_alternative<rq::EraseCalibration>(request)) {
    // No event reports an erase (the device's own answer is a device message): the
    // refusal is named after the request, apart from anything the device says.
    event = {{"action", "erasecalibration"}};
  } else {
    return std::nullopt;
  }
  event["response"] = "vorn";
  event["error"] = true;
  event["reason"] = reason;
  return event;
}

// The requester hears of a failure in the shape its page waits for, then as the
// command's agenterror with the same reason.
CommandResult told(const CommandContext& context, const vorn::request::VornRequest& request, CommandResult result) {
  if (result == CommandStatus::Failed) {
    if (auto event = failure_event(request, result.reason())) context.reply(std::move(*event));
  }
  return result;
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
  // The link closes with the client that opened it, as a head's does (the page connects
  // again); other clients' closes, and a trigger's, leave it.
  hooks_.push_back(hooks.add(Lifecycle::ConnectionClosed, [this](const LifecycleEvent& closed, auto&) {
    if (!closed.trigger_connection) vorn_->client_closed(closed.connection);
  }));
  hooks_.push_back(hooks.add(Lifecycle::DevicesStopped, [this](auto&, auto&) { vorn_->close_all(); }));
  hooks_.push_back(hooks.add(Lifecycle::LinkEnded, [this](auto&, auto&) { vorn_->reset_connection(); }));
  // What runs ends its waits and tells its requester while the servers can still answer.
  hooks_.push_back(hooks.add(Lifecycle::Stopping, [this](auto&, auto&) { worker_.stop(); }));
}

vorn::Outcome VornCommands::firmware_from_data_url(const std::string& data_url, std::stop_token stop) {
  const auto bytes = decode_data_url(data_url);
  if (!bytes) {
    log::warn(kModule, "VORN firmware: not a Base64 data URL");
    vorn_->release_transfer();
    return std::unexpected(std::string("the firmware is not a Base64 data URL"));
  }
  TemporaryFile file(data_);
  if (!file.write(*bytes)) {
    log::warn(kModule, "VORN firmware: cannot write a temporary file in the data folder");
    vorn_->release_transfer();
    return std::unexpected(std::string("the firmware could not be written to a temporary file in the data folder"));
  }
  log::debug(kModule, "Write temporary firmware file: {}", file.path());
  return vorn_->update_firmware(0, file.path(), stop);
}

CommandResult VornCommands::vorn_command(CommandContext& context) {
  namespace rq = vorn::request;
  auto request = rq::parse(context.params());
  if (!request) {
    return request.error() == rq::RequestError::Missing ? CommandStatus::MissingParameters
                                                        : CommandStatus::InvalidParameter;
  }
  const bool transfer = std::holds_alternative<rq::Update>(*request) || std::holds_alternative<rq::Firmware>(*request);
  if (transfer && !vorn_->reserve_transfer()) {
    return told(context, *request, failed("a firmware transfer is already running"));
  }
  return hand_to(worker_, context, [this, request = std::move(*request)](CommandContext& own, std::stop_token stop) {
    return told(own, request, run(own, request, stop));
  });
}

CommandResult VornCommands::run(CommandContext& context, const vorn::request::VornRequest& request,
                                std::stop_token stop) {
  namespace rq = vorn::request;
  vorn::Vorn& device = *vorn_;
  const auto transferred = [](const vorn::Outcome& outcome) {
    if (!outcome) log::warn(kModule, "VORN firmware update: {}", outcome.error());
    return result_of(outcome);
  };
  return std::visit(
      Overloaded{
          [&](const rq::Connect& r) -> CommandResult {
            return result_of(device.connect(r.address, context.sender(), stop, [&] {
              context.reply({{"response", "vorn"}, {"action", "event"}, {"event", "connected"}});
            }));
          },
          [&](const rq::Close&) -> CommandResult { device.close_all(); return CommandStatus::Done; },
          [&](const rq::Detect& r) { return result_of(device.dot_detect(r.on, r.tag)); },
          [&](const rq::Still& r) { return result_of(device.still_image(r.name, context.params(), stop)); },
          [&](const rq::Camera& r) { return result_of(device.set_camera(r.settings)); },
          [&](const rq::Image& r) -> CommandResult {
            const auto data = device.base64_image(r.name);
            context.reply({{"response", "vorn"},
                           {"action", "imagedata"},
                           {"source", r.name},
                           {"imagedata", data ? json(*data) : json(nullptr)}});
            return CommandStatus::Done;
          },
          [&](const rq::Angles& r) -> CommandResult { device.image_angles(r.name); return CommandStatus::Done; },
          [&](const rq::AcousticThreshold& r) { return result_of(device.set_acoustic_threshold(r.threshold)); },
          [&](const rq::AcousticSwitch& r) { return result_of(device.set_acoustic(r.on)); },
          [&](const rq::Quil& r) { return result_of(device.quil(r.request)); },
          [&](const rq::Leds& r) { return result_of(device.set_leds(r.levels)); },
          [&](const rq::Discover& r) -> CommandResult { device.set_discovery(r.on); return CommandStatus::Done; },
          [&](const rq::WifiScan& r) -> CommandResult { device.wifi_scan(r.key); return CommandStatus::Done; },
          [&](const rq::WifiConnect& r) -> CommandResult {
            device.wifi_connect(r.network);
            return CommandStatus::Done;
          },
          [&](const rq::Calibration& r) { return result_of(device.save_calibration(r.value)); },
          [&](const rq::DeviceQuery& r) { return result_of(device.send_command(r.command)); },
          [&](const rq::Provision& r) { return result_of(device.provision_action(r.action, context.params())); },
          [&](const rq::SetVar& r) { return result_of(device.write_setting(r.name, r.value)); },
          [&](const rq::GetVar& r) { return result_of(device.read_setting(r.name)); },
          [&](const rq::EraseCalibration& r) { return result_of(device.erase_calibration(r.code)); },
          [&](const rq::Sleep&) { return result_of(device.send_command("sleep")); },
          [&](const rq::Update& r) {
            const auto path = page_folder_ / "firmware" / "vorn" /
                              fmt::format("vorn_{}.bin", r.version);
            return transferred(device.update_firmware(r.value, path, stop));
          },
          [&](const rq::Firmware& r) { return transferred(firmware_from_data_url(r.data_url, stop)); },
          [&](const rq::Nothing&) -> CommandResult { return CommandStatus::Done; },
      },
      request);
}

}  // namespace bk
