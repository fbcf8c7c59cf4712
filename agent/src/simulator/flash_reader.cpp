#include "simulator/flash_reader.h"

#include <thread>

#include "common/head_replies.h"
#include "platform/log.h"
#include "simulator/configuration.h"
#include "simulator/saved_files.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::flash";
// The answers are logged with the other frames from the head.
constexpr std::string_view kMessagesModule = "simulator::messages";
constexpr std::uint16_t kV5FlashIndexPage = 0xD000;

}  // namespace

void FlashReader::start() {
  if (const auto sent = head_.send_command(SimulatorCommand::read_flash_file_info()); !sent) {
    log::debug(kMessagesModule, "Error sending flash file info request: {}", sent.error());
  }
}

void FlashReader::forget() {
  layout_ = {};
  flash_ = {};
  imager_ = {};
  flash_file_.clear();
  for (auto& file : imager_files_) file.clear();
}

void FlashReader::on_flash_file_info(const SimulatorData& f) {
  head_.state = sim_state::kReadingFlash;
  if (const auto info = decode_flash_file_info(f)) {
    layout_ = {info->index_address, info->data_address, info->data_length, info->page_size};
    log::debug(kMessagesModule, "Flash file info: indexAddr={} dataAddr={} pageSize={}", layout_.index_address,
               layout_.data_address, layout_.page_size);
  } else {
    log::debug(kMessagesModule, "Flash file info: expected data length 7, got {}", f.size() - 2);
    layout_.page_size = 0;
  }
  const auto& status_flags = head_.data.status_flags;
  if ((status_flags && (*status_flags & 0x10)) || layout_.page_size == 0) {
    // No flash file to read: a read still running from an earlier answer ends here, so
    // that a late page is not counted against a page size of 0.
    flash_.mode.reset();
    return process_calibration_data();
  }
  read_flash_page(layout_.index_address, 1, -1);
}

void FlashReader::on_flash_page(const SimulatorData& f) {
  if (!flash_.mode) return;  // a page someone else asked for
  const Bytes page(f.begin() + 2, f.end());
  if (*flash_.mode < 0) {
    flash_.file.assign(layout_.data_length, 0);
    const std::uint32_t pages = (layout_.data_length + layout_.page_size - 1u) / layout_.page_size;
    if (pages == 0) return finish_flash_file();
    return read_flash_page(layout_.data_address, pages, 0);
  }
  const std::size_t at = static_cast<std::size_t>(*flash_.mode) * layout_.page_size;
  for (std::size_t i = 0; i < page.size() && at + i < flash_.file.size(); ++i) {
    flash_.file[at + i] = page[i];
  }
  log::debug(kMessagesModule, "Flash page {} addr {} data_length {}, flash size {}", *flash_.mode, flash_.address,
             layout_.data_length, flash_.file.size());
  if (flash_.pages_left > 1) {
    return read_flash_page(static_cast<std::uint16_t>(flash_.address + layout_.page_size), flash_.pages_left - 1,
                           *flash_.mode + 1);
  }
  finish_flash_file();
}

void FlashReader::read_flash_page(std::uint16_t address, std::uint32_t pages, std::int32_t mode) {
  flash_.address = address;
  flash_.pages_left = pages;
  flash_.mode = mode;
  if (const auto sent = head_.send_command(SimulatorCommand::read_flash_page(address)); !sent) {
    log::debug(kModule, "Error sending read flash page command: {}", sent.error());
  }
}

void FlashReader::finish_flash_file() {
  flash_.mode.reset();
  flash_file_ = std::move(flash_.file);
  flash_.file.clear();
  log::debug(kModule, "Flash file read - {} bytes", flash_file_.size());
  save_once(head_.data_folder().file(head_.saved_file_stem() + ".bkf"), flash_file_, BackupKind::FlashFile,
            "flash file");
  if (head_.is_brask5()) {
    const auto page = head_.send_and_wait(SimulatorCommand::read_flash_page(kV5FlashIndexPage), {0x66});
    if (page && page->size() > 2) head_.data.flash_index = Bytes(page->begin() + 2, page->end());
  }
  read_imagers();
}

void FlashReader::read_imagers() {
  const int imagers = head_.identity.head_type < 16 ? 1 : 2;
  log::debug(kModule, "read_imagers: num_heads={}", imagers);
  for (int i = 0; i < imagers; ++i) {
    (void)head_.send_and_ack(SimulatorCommands::open_imager_command(static_cast<std::uint8_t>(i), 0x17));
  }
  // The 0x77 answer continues bring-up when its event arrives.
  if (!head_.send_command(SimulatorCommands::read_imagers_command(static_cast<std::uint8_t>(imagers)))) {
    log::warn(kModule, "Failed to send read_imagers_command");
  }
}

void FlashReader::on_imager_info(const SimulatorData& f) {
  if (head_.state != sim_state::kReadingFlash) return;  // a client's query, not bring-up
  const auto info = decode_imager_info(f);
  if (!info) {
    log::debug(kMessagesModule, "Imager information of {} bytes dropped", f.size());
    return;
  }
  auto& imager_info = head_.data.imager_info;
  for (std::size_t i = 0; i < 2; ++i) {
    if (info->flags & (1u << i)) imager_info[i] = info->records[i];
  }
  const auto byte_of = [&](int imager, std::size_t at) -> std::uint8_t {
    const Bytes& record = imager_info[imager];
    return record.size() > at ? record[at] : 0;
  };
  auto& head_type = head_.identity.head_type;
  const auto implied = static_cast<std::uint8_t>((byte_of(0, 1) & 0x0F) + 16 * byte_of(1, 1));
  if (implied != head_type) {
    log::warn(kMessagesModule, "Head type mismatch: main board - {}, heads: {}", head_type, implied);
    head_type = implied;
  }
  if (byte_of(0, 2) == 0xC3) return read_imager_flash_file(1);
  if (head_type >= 16 && byte_of(1, 2) == 0xC3) return read_imager_flash_file(2);
  process_calibration_data();
}

void FlashReader::read_imager_flash_file(std::uint8_t imager) {
  const Bytes& record = head_.data.imager_info[imager - 1];
  imager_ = {};
  imager_.imager = imager;
  imager_.start = record.size() >= 5 ? static_cast<std::uint16_t>(record[3] | record[4] << 8) : 0;
  // Its acknowledgement asks for the file's header (on_acknowledgement).
  if (!head_.send_command(SimulatorCommands::read_imager_flash_page_command(imager))) {
    log::warn(kModule, "Failed to send read_imager_flash_page_command");
    imager_ = {};
    process_calibration_data();
  }
}

void FlashReader::on_acknowledgement() {
  if (!imager_.imager || imager_.header_requested) return;
  imager_.header_requested = true;
  if (const auto sent = head_.send_command(SimulatorCommands::read_imager_flash_addr_command(imager_.start));
      !sent) {
    log::warn(kMessagesModule, "Failed to send read_imager_flash_addr_command");
  }
}

void FlashReader::on_imager_flash_data(const SimulatorData& f) {
  auto& imager = imager_;
  if (!imager.imager || !imager.header_requested) return;
  const Bytes chunk(f.begin() + 2, f.end());
  if (!imager.length) {
    if (chunk.size() < 3) return finish_imager_flash_file();
    imager.length = static_cast<std::uint16_t>(chunk[0] | chunk[1] << 8);
    imager.chunk = 0;
    imager.file.clear();
  } else {
    if (imager.chunk == 0 && !(chunk.size() >= 3 && chunk[0] == 'B' && chunk[1] == 'K' &&
                               chunk[2] == 'I')) {
      log::warn(kMessagesModule, "Invalid imager flash file");
      return finish_imager_flash_file();
    }
    imager.file.insert(imager.file.end(), chunk.begin(), chunk.end());
    ++imager.chunk;
  }
  if (imager.file.size() >= *imager.length) {
    imager.file.resize(*imager.length);
    return finish_imager_flash_file();
  }
  const auto address = static_cast<std::uint16_t>(imager.start + 16 + 16 * imager.chunk);
  if (const auto sent = head_.send_command(SimulatorCommands::read_imager_flash_addr_command(address));
      !sent) {
    log::warn(kMessagesModule, "Failed to send read_imager_flash_addr_command");
  }
}

void FlashReader::finish_imager_flash_file() {
  const std::uint8_t imager = *imager_.imager;
  save_once(head_.data_folder().file(head_.saved_file_stem() + ".dh" + std::to_string(imager)), imager_.file,
            BackupKind::ImagerFile, "imager flash file");
  imager_files_[imager - 1] = std::move(imager_.file);
  imager_ = {};
  const Bytes& second = head_.data.imager_info[1];
  if (imager == 1 && head_.identity.head_type >= 16 && second.size() > 2 && second[2] == 0xC3) {
    return read_imager_flash_file(2);
  }
  read_imager_signature(imager);
  process_calibration_data();
}

void FlashReader::read_imager_signature(std::uint8_t imager) {
  const auto reply = head_.send_and_wait(
      SimulatorCommands::read_imager_signature_command(static_cast<std::uint8_t>(imager - 1)), {0xE0});
  if (!reply) log::warn(kModule, "Failed to send read_imager_signature_command");
  else log::debug(kModule, "Imager signature: {}", hex_bytes(*reply));
  // The imager takes this long before its next request.
  head_.settle(std::chrono::milliseconds(100));
}

void FlashReader::process_calibration_data() {
  set_calibration();
  (void)head_.send_and_ack(SimulatorCommand::special_flags(1));
  head_.state = sim_state::kReady;
  head_.fire_calibrated_simulator_event();
}

void FlashReader::set_calibration() {
  auto& identity = head_.identity;
  AppliedCalibration applied = apply_calibration(identity.serial, flash_file_, imager_files_[0], imager_files_[1],
                                                 identity.unit_type, identity.head_type);
  identity.head_type = applied.head_type;
  head_.data.calibration = std::move(applied.calibration);
  head_.data.imager_data[0] = imager_files_[0];
  head_.data.imager_data[1] = imager_files_[1];
}

}  // namespace bk
