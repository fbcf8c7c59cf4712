// Memory reads and writes, resets and imager programming; firmware and calibration
// cloning are in maintenance_firmware.cpp. A write's failure is logged and answered with
// nothing, as for the other head commands; a read ends with its data or with the reason.
#include "process/commands/maintenance_commands.h"

#include "common/json_helper.h"
#include "platform/log.h"
#include "process/commands/head_adapter.h"
#include "process/commands/head_reasons.h"
#include "process/commands/maintenance_params.h"
#include "process/commands/operation_progress.h"
#include "simulator/manager.h"

namespace bk {

namespace {
constexpr std::string_view kModule = "process::commands::maintenance";
}  // namespace

namespace {

// A read the head cannot serve is refused before any frame; one the head failed ends the
// command with the reason.
CommandResult read_failure(const SimulatorConfiguration& head, const SimulatorError& error) {
  if (error.kind() == SimulatorError::InvalidData) return CommandResult(CommandStatus::InvalidParameter, error.detail());
  return failed(head_failure(head.identity.serial, error));
}

}  // namespace

CommandResult MaintenanceCommands::simulator_read(CommandContext& context, SimulatorConfiguration& head) {
  const json& params = context.params();
  const auto address = json_helper::get_u32_opt(params, "addr");
  if (!address) return CommandStatus::MissingParameters;
  if (const auto count = json_helper::get_u32_opt(params, "count")) {
    if (*count == 0) return CommandStatus::Done;  // nothing to ask the head for
    const auto tag = json_helper::get_u32(params, "tag", 0);
    const auto read = head.memory().read_eeprom(*address, *count, tag);
    if (!read) {
      log::warn(kModule, "Failed to send simulator read_data");
      return read_failure(head, read.error());
    }
    head.broadcast({{"response", "eeprom"}, {"tag", tag}, {"data", *read}});
    return CommandStatus::Done;
  }
  if (!json_helper::get_bool(params, "flash", false)) return CommandStatus::MissingParameters;
  const auto page = head.memory().flash_read(*address);
  if (!page) {
    log::warn(kModule, "Failed to send simulator flash_read");
    return read_failure(head, page.error());
  }
  log::debug(kModule, "Received {} bytes of flash data: {}", page->size(), hex_bytes(*page));
  return CommandStatus::Done;
}

CommandResult MaintenanceCommands::simulator_write(CommandContext& context, SimulatorConfiguration& head) {
  const json& params = context.params();
  const auto address = json_helper::get_u32_opt(params, "addr");
  if (!address) return CommandStatus::MissingParameters;
  if (const auto data = json_helper::get_array_opt(params, "data")) {
    if (const auto written = head.memory().write_data(*address, bytes_of(*data)); !written) {
      log::warn(kModule, "Failed to send simulator write_data");
    } else {
      head.announce_change();  // the servo offsets shown follow the EEPROM image
    }
    return CommandStatus::Done;
  }
  if (const auto flash = json_helper::get_array_opt(params, "flash")) {
    if (const auto written = head.memory().flash_write(static_cast<std::uint16_t>(*address), bytes_of(*flash)); !written) {
      log::warn(kModule, "Failed to send simulator flash: {}", written.error());
    }
    return CommandStatus::Done;
  }
  const auto hex = json_helper::get_str_opt(params, "hex");
  if (!hex) return CommandStatus::MissingParameters;
  const OperationProgress progress(context);
  const auto burnt = head.page_programmer().flash_write_hex(static_cast<std::uint16_t>(*address), *hex,
                                                            progress.reporter());
  if (!burnt) log::warn(kModule, "Failed to send simulator hex data: {}", to_string(burnt.error()));
  return progress.finish(burnt, head.serial());
}

CommandResult MaintenanceCommands::simulator_reset(CommandContext& context, SimulatorConfiguration& head) {
  log::debug(kModule, ">>> sim_reset...");
  const std::uint8_t flags = json_helper::get_u8(context.params(), "flags", 0);
  // Bit 0 is passed twice, as the separate switch and inside the flags: 3 gives (true, 3), 2 gives
  // (false, 2), and no "flags" gives (false, 0).
  if (const auto reset = head.reset_device((flags & 1) != 0, flags); !reset) {
    log::debug(kModule, "reset_device error: {}", to_string(reset.error()));
  }
  return CommandStatus::Done;
}

CommandResult MaintenanceCommands::imager(CommandContext& context, SimulatorConfiguration& head) {
  const json& params = context.params();
  const auto imager = json_helper::get_u8_opt(params, "imager");
  if (!imager) return CommandStatus::MissingParameters;
  const auto logged = [](std::string_view what, auto result) {
    if (!result) log::warn(kModule, "{} failed: {}", what, to_string(result.error()));
  };

  if (const auto hex = json_helper::get_str_opt(params, "hex")) {
    const OperationProgress progress(context);
    const auto burnt = head.page_programmer().burn_imager_firmware(*imager, *hex, progress.reporter());
    if (!burnt) log::debug(kModule, "burn_firmware error: {}", to_string(burnt.error()));
    else head.bring_up_again(context.sender());  // the imager restarted into new firmware
    return progress.finish(burnt, head.serial());
  }
  if (const auto program = json_helper::get_str_opt(params, "program")) {
    if (*program == "start") logged("program_imager_start", head.imagers().program_imager_start(*imager, false));
    else if (*program == "end") logged("program_imager_end", head.imagers().program_imager_end());
    else return CommandStatus::MissingParameters;
    return CommandStatus::Done;
  }
  if (const auto address = json_helper::get_u32_opt(params, "read")) {
    logged("program_imager_read", head.imagers().program_imager_read(static_cast<std::uint16_t>(*address)));
    return CommandStatus::Done;
  }
  if (const auto address = json_helper::get_u32_opt(params, "write")) {
    const auto data = json_helper::get_array_opt(params, "data");
    if (!data) return CommandStatus::MissingParameters;
    const Bytes bytes = bytes_of(*data);
    if (bytes.empty()) return CommandStatus::InvalidParameter;
    logged("program_imager_write", head.imagers().program_imager_write(static_cast<std::uint16_t>(*address), bytes));
    return CommandStatus::Done;
  }
  if (json_helper::get_bool(params, "sig", false)) {
    logged("program_imager_read_signature", head.imagers().program_imager_read_signature(*imager));
    return CommandStatus::Done;
  }
  const auto eeprom = params.find("eeprom");
  if (eeprom != params.end() && eeprom->is_boolean() && eeprom->get<bool>()) {
    const auto read = head.memory().imager_read_eeprom(*imager);
    if (!read) return CommandStatus::Failed;
    context.reply({{"response", "imager"}, {"imager", *imager}, {"op", "read"}, {"eeprom", *read}});
    return std::nullopt;
  }
  if (eeprom != params.end() && eeprom->is_array()) {
    const Bytes values = bytes_of(*eeprom);
    if (!head.memory().imager_write_eeprom(*imager, 0, values)) return CommandStatus::Failed;
    context.reply({{"response", "imager"}, {"imager", *imager}, {"op", "write"}, {"eeprom", values}});
    return std::nullopt;
  }
  return CommandStatus::MissingParameters;
}

void MaintenanceCommands::register_into(CommandTable& table) {
  using Self = MaintenanceCommands;
  const auto any = [&](const char* name, auto method) {
    table.add(name, with_head(heads_, head_member(this, method)));
  };
  any("simread", &Self::simulator_read);
  any("simwrite", &Self::simulator_write);
  any("simreset", &Self::simulator_reset);
  // One write at a time: a second is refused while the first is queued or runs.
  const auto programming = [&](const char* name, auto method) {
    table.add(name, with_head_to_program(heads_, head_member(this, method)));
  };
  programming("simfirmware", &Self::simulator_firmware);
  programming("simcalibrate", &Self::simulator_calibrate);
  any("imager", &Self::imager);
}

}  // namespace bk
