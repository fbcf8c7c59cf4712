// "simfirmware" and "simcalibrate": firmware from the firmware folder, HEX text or a
// data URL, and calibration cloned from a file in the data folder or patched servo
// offsets. Names from clients never leave their folders.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/json_helper.h"
#include "platform/log.h"
#include "process/commands/head_reasons.h"
#include "process/commands/maintenance_commands.h"
#include "process/commands/maintenance_params.h"
#include "process/commands/operation_progress.h"
#include "simulator/configuration.h"
#include "simulator/maintenance_files.h"
#include "simulator/saved_files.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "process::commands::maintenance";
namespace fs = std::filesystem;

std::optional<Bytes> read_whole_file(const fs::path& path);

// The names in the data folder, without main calibration files that are no backup (an
// empty one an earlier version left): "clone":"auto" must never pick one.
std::vector<std::string> clone_candidates(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == ".bkf") {
      const auto bytes = read_whole_file(it->path());
      if (!bytes || backup_problem(BackupKind::FlashFile, *bytes)) continue;
    }
    names.push_back(it->path().filename().string());
  }
  return names;
}

std::optional<Bytes> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first argument are needed: without them the line would
  // declare a function called bytes. An empty file gives an empty Bytes, not nullopt.
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The view borrows the bytes without copying, so they must stay alive until the burn is over; the
// callers keep them in a local variable.
std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

CommandResult MaintenanceCommands::simulator_firmware(CommandContext& context, SimulatorConfiguration& head) {
  const json& params = context.params();
  log::debug(kModule, ">>> sim_update_firmware...");
  const OperationProgress progress(context, head);
  const auto outcome = [&](const SimulatorResult<>& result) {
    if (!result) log::debug(kModule, "burn_firmware error: {}", to_string(result.error()));
    // The head restarted into new firmware: no page may show what it was before.
    else head.bring_up_again(context.sender());
    return progress.finish(result, head.serial());
  };
  const auto burn = [&](std::string_view hex) {
    return outcome(head.page_programmer().burn_firmware(hex, progress.reporter()));
  };

  const bool automatic = json_helper::get_bool(params, "auto", false);
  if (head.is_brask5() && (automatic || params.contains("version"))) {
    // A v5 head takes its firmware as the partitions a manifest lists.
    const auto version = json_helper::get_str_opt(params, "version");
    if (const auto manifest = find_brask5_manifest(page_folder_, version)) {
      return outcome(head.brask5_updater().update_brask5_firmware(*manifest, progress.reporter()));
    }
  }
  if (automatic) {
    const auto version = json_helper::get_str_opt(params, "version");
    const std::string model = json_helper::get_str_opt(params, "device")
                                  .value_or(firmware_model_name(head.is_tolva(), head.identity.unit_type));
    if (!firmware_path(page_folder_, model, version)) {
      log::warn(kModule, "Firmware name refused: device \"{}\", version \"{}\"", model, version.value_or(""));
      return CommandStatus::InvalidParameter;
    }
    const auto firmware = find_firmware(page_folder_, model, version);
    if (!firmware) {
      log::debug(kModule, "Auto update - no firmware available");
      return CommandStatus::Done;
    }
    return burn(as_text(*firmware));
  }
  if (const auto hex = json_helper::get_str_opt(params, "hex")) return burn(*hex);
  const auto firmware = json_helper::get_str_opt(params, "firmware");
  if (!firmware) return CommandStatus::MissingParameters;
  const auto decoded = decode_firmware_data_url(*firmware);
  if (!decoded) {
    if (decoded.error().kind == FirmwareUrlError::Kind::NotBase64Url) {
      log::warn(kModule, "Firmware should be BASE64 encoded");
    } else {
      log::warn(kModule, "Error decoding BASE64 firmware string: {}", decoded.error().detail);
    }
    return CommandStatus::InvalidParameter;
  }
  return burn(as_text(*decoded));
}

CommandResult MaintenanceCommands::simulator_calibrate(CommandContext& context, SimulatorConfiguration& head) {
  const json& params = context.params();
  if (!params.contains("clone")) {
    const auto eeprom = json_helper::get_object_opt(params, "eeprom");
    if (!eeprom) return CommandStatus::MissingParameters;
    log::debug(kModule, "Patch EEPROM: {}", eeprom->dump());
    const auto servos = json_helper::get_array_opt(*eeprom, "servos");
    if (!servos) return CommandStatus::MissingParameters;
    std::vector<std::optional<std::uint16_t>> values;
    for (const auto& element : *servos) {
      if (!element.is_number_integer()) {
        values.emplace_back();
        continue;
      }
      // An offset is stored as 16 bits, read as signed: both forms of those bits are
      // taken, anything wider would reach the head cut (90000 became 24464).
      const auto value = element.get<std::int64_t>();
      if (value < -0x8000 || value > 0xFFFF) {
        log::warn(kModule, "Servo value {} refused: it does not fit 16 bits", value);
        return {CommandStatus::InvalidParameter,
                fmt::format("the servo value {} does not fit 16 bits (-32768 to 65535)", value)};
      }
      values.emplace_back(static_cast<std::uint16_t>(value));
    }
    if (const auto patched = head.memory().patch_eeprom_data(values); !patched) {
      return failed(head_failure(head.serial(), patched.error()));
    }
    head.announce_change();  // the offsets shown follow the agent's image of the EEPROM
    return CommandStatus::Done;
  }

  const auto clone = json_helper::get_str_opt(params, "clone");
  if (!clone) return CommandStatus::MissingParameters;
  std::optional<std::string> base;
  if (*clone == "auto") {
    base = auto_clone_base(clone_candidates(data_.path()), clone_serial_of(head.saved_file_stem()));
    if (!base) return CommandStatus::MissingParameters;
    log::info(kModule, "Clone calibration of {} from {}", head.serial(), *base);
  } else {
    base = clone_base_name(*clone);
    if (!base) {
      log::warn(kModule, "Calibration file name refused: \"{}\"", *clone);
      return CommandStatus::InvalidParameter;
    }
  }
  const auto imager = json_helper::get_u8_opt(params, "head");
  const std::string cal = json_helper::get_str(params, "cal", "flash");
  const std::string extension = imager ? "dh" + std::to_string(*imager) : cal == "eeprom" ? "bke" : "bkf";
  const fs::path path = data_.file(*base + "." + extension);
  log::debug(kModule, "Read calibration data from {}", path.string());
  const auto bytes = read_whole_file(path);
  if (!bytes) {
    log::warn(kModule, "Cannot read {}", path.string());
    return failed("the calibration file " + path.filename().string() + " cannot be read");
  }
  log::debug(kModule, "{} - {} bytes", path.string(), bytes->size());

  const OperationProgress progress(context, head);
  if (cal == "eeprom") {
    const auto written = head.memory().write_complete_eeprom(*bytes, progress.reporter());
    if (!written) log::warn(kModule, "Error writing EEPROM");
    else head.announce_change();
    return progress.finish(written, head.serial());
  }
  const auto written = head.calibration_writer().write_calibration(*bytes, imager, progress.reporter());
  if (!written) {
    log::warn(kModule, "Error cloning calibration data into simulator, head={}",
              imager ? std::to_string(*imager) : std::string("None"));
  } else {
    // The description's calibration is read from the head as it now is.
    head.bring_up_again(context.sender());
  }
  return progress.finish(written, head.serial());
}

}  // namespace bk
