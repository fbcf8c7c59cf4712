// Bring-up reads that span many frames: the head's flash file, its imagers and their
// flash files; then the calibration they carry is applied.
#include <fstream>
#include <thread>

#include "platform/log.h"
#include "simulator/configuration.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::flash";
constexpr std::uint16_t kV5FlashIndexPage = 0xD000;

// Never replaces a file saved at an earlier bring-up.
void save_once(const std::filesystem::path& path, const Bytes& content, std::string_view what) {
  std::error_code error;
  if (std::filesystem::exists(path, error)) return;
  log::debug(kModule, "Save {} to {}", what, path.string());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

}  // namespace

// Names the files saved for one head. Device id 1234 and serial "1234" both give BK1234, and a
// serial that already starts with BK gets no second prefix.
std::string SimulatorConfiguration::saved_file_stem() const {
  // The head's own number where it reports one; else the number in its serial.
  if (link_ && link_->identification().device_id) {
    return "BK" + std::to_string(*link_->identification().device_id);
  }
  return identity.serial.starts_with("BK") ? identity.serial : "BK" + identity.serial;
}

void SimulatorConfiguration::read_flash_page(std::uint16_t address, std::uint32_t pages,
                                             std::int32_t mode) {
  // Address, page count and mode are stored before the request goes out, so that an answer
  // arriving at once finds them in place. A failed send is logged and leaves them set.
  auto& flash = bringup.flash;
  flash.address = address;
  flash.pages_left = pages;
  flash.mode = mode;
  if (const auto sent = send_command(SimulatorCommand::read_flash_page(address)); !sent) {
    log::debug(kModule, "Error sending read flash page command: {}", sent.error());
  }
}

void SimulatorConfiguration::finish_flash_file() {
  auto& flash = bringup.flash;
  flash.mode.reset();
  bringup.flash_file = std::move(flash.file);
  flash.file.clear();
  log::debug(kModule, "Flash file read - {} bytes", bringup.flash_file.size());
  save_once(data_folder_.file(saved_file_stem() + ".bkf"), bringup.flash_file, "flash file");
  if (is_brask5()) {
    const auto page = send_and_wait(SimulatorCommand::read_flash_page(kV5FlashIndexPage), {0x66});
    if (page && page->size() > 2) data.flash_index = Bytes(page->begin() + 2, page->end());
  }
  read_imagers();
}

void SimulatorConfiguration::read_imagers() {
  // Head types from 16 up have two imagers. They are opened by zero-based index, while the read
  // command below takes their number.
  const int imagers = identity.head_type < 16 ? 1 : 2;
  log::debug(kModule, "read_imagers: num_heads={}", imagers);
  for (int i = 0; i < imagers; ++i) {
    (void)send_and_ack(SimulatorCommands::open_imager_command(static_cast<std::uint8_t>(i), 0x17));
  }
  // The 0x77 answer continues bring-up when its event arrives.
  if (!send_command(SimulatorCommands::read_imagers_command(static_cast<std::uint8_t>(imagers)))) {
    log::warn(kModule, "Failed to send read_imagers_command");
  }
}

void SimulatorConfiguration::read_imager_flash_file(std::uint8_t imager) {
  // imager counts from 1, so it must be 1 or 2 here; the arrays are indexed from 0.
  const Bytes& record = data.imager_info[imager - 1];
  auto& transfer = bringup.imager;
  transfer = {};
  transfer.imager = imager;
  // The start address comes low byte first: 0x00 then 0x10 gives 0x1000. A record too short to
  // hold it gives 0.
  transfer.start = record.size() >= 5 ? static_cast<std::uint16_t>(record[3] | record[4] << 8) : 0;
  // Its acknowledgement asks for the file's header (on_acknowledgement).
  if (!send_command(SimulatorCommands::read_imager_flash_page_command(imager))) {
    // With nothing sent, no acknowledgement will carry bring-up further, so calibration is applied
    // from the files read so far and the head still becomes ready.
    log::warn(kModule, "Failed to send read_imager_flash_page_command");
    transfer = {};
    process_calibration_data();
  }
}

void SimulatorConfiguration::finish_imager_flash_file() {
  auto& transfer = bringup.imager;
  const std::uint8_t imager = *transfer.imager;
  save_once(data_folder_.file(saved_file_stem() + ".dh" + std::to_string(imager)), transfer.file,
            "imager flash file");
  bringup.imager_files[imager - 1] = std::move(transfer.file);
  transfer = {};
  const Bytes& second = data.imager_info[1];
  if (imager == 1 && identity.head_type >= 16 && second.size() > 2 && second[2] == 0xC3) {
    return read_imager_flash_file(2);
  }
  read_imager_signature(imager);
  process_calibration_data();
}

// The signature is only logged, so a missing reply does not hold up bring-up. The pause at the end
// is taken in either case.
void SimulatorConfiguration::read_imager_signature(std::uint8_t imager) {
  const auto reply = send_and_wait(
      SimulatorCommands::read_imager_signature_command(static_cast<std::uint8_t>(imager - 1)), {0xE0});
  if (!reply) log::warn(kModule, "Failed to send read_imager_signature_command");
  else log::debug(kModule, "Imager signature: {}", hex_bytes(*reply));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void SimulatorConfiguration::process_calibration_data() {
  // Calibration is in place before the state turns to ready and the event fires, so whoever reacts
  // to the event finds the finished data.
  set_calibration();
  (void)send_and_ack(SimulatorCommand::special_flags(1));
  state = sim_state::kReady;
  fire_calibrated_simulator_event();
}

void SimulatorConfiguration::set_calibration() {
  AppliedCalibration applied =
      apply_calibration(identity.serial, bringup.flash_file, bringup.imager_files[0],
                        bringup.imager_files[1], identity.unit_type, identity.head_type);
  // apply_calibration takes the head type known so far and returns the one to use from here on,
  // which is stored back into identity.
  identity.head_type = applied.head_type;
  data.calibration = std::move(applied.calibration);
  data.imager_data[0] = bringup.imager_files[0];
  data.imager_data[1] = bringup.imager_files[1];
}

void SimulatorConfiguration::set_default_eeprom_data() {
  // The head's own image holds its servo offsets and usage counters: kept, so that
  // "simcalibrate" with "cal": "eeprom" can put it back.
  save_once(data_folder_.file(saved_file_stem() + ".bke"), data.eeprom_image, "EEPROM image");
  Bytes image(256, 0);
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < image.size(); ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
  image.back() = static_cast<std::uint8_t>(0xAA - sum);
  log::debug(kModule, "Set default_data: {}", hex_bytes(image));
  for (std::uint16_t at = 0; at < image.size(); at += 128) {
    const Bytes chunk(image.begin() + at, image.begin() + at + 128);
    if (auto frame = SimulatorCommand::write_eeprom(at, chunk)) (void)send_and_ack(std::move(*frame));
  }
  data.eeprom_image = std::move(image);
}

void SimulatorConfiguration::read_data(std::uint32_t address, std::uint32_t count, std::uint32_t tag) {
  // Replaces the record of any earlier client read; its collected bytes start out empty.
  bringup.client_read = EepromRequest{tag, address, count, {}};
  request_client_eeprom_block();
}

void SimulatorConfiguration::request_client_eeprom_block() {
  auto& request = *bringup.client_read;
  if (request.count == 0) return;
  // Asks for what follows the bytes collected so far, 128 at most. For 300 bytes from 0x100 the
  // requests are 128 at 0x100, 128 at 0x180 and 44 at 0x200. collected must not grow past count,
  // since the unsigned subtraction would wrap.
  const auto n = static_cast<std::uint8_t>(
      std::min<std::uint32_t>(request.count - static_cast<std::uint32_t>(request.collected.size()), 128));
  const std::uint32_t address = request.address + static_cast<std::uint32_t>(request.collected.size());
  log::debug(kModule, "Read #{}: {} bytes of {} from address {:x}", request.tag, n, request.count, address);
  if (const auto sent = send_command(
          SimulatorCommands::read_data_command(static_cast<std::uint16_t>(address), n));
      !sent) {
    log::debug(kModule, "Error sending EEPROM read: {}", sent.error());
  }
}

}  // namespace bk
