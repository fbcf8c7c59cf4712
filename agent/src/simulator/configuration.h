// SimulatorConfiguration: one head the agent knows, with its link, its reader thread and
// what identification and bring-up learnt about it. Lives in the manager's table and is
// used from the event loop's thread; only its reader thread and streaming timer run
// beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/event.h"
#include "common/head_identity.h"
#include "platform/data_folder.h"
#include "simulator/bringup.h"
#include "simulator/commands.h"
#include "simulator/description.h"
#include "simulator/connection.h"
#include "simulator/reply_slot.h"
#include "simulator/oled.h"
#include "simulator/play_timer.h"
#include "simulator/progress.h"
#include "simulator/simulator_error.h"
#include "simulator/targets.h"
#include "simulator/wait_clock.h"

namespace bk {

using json = nlohmann::json;

namespace sim_state {
inline constexpr std::uint8_t kFound = 1;
inline constexpr std::uint8_t kReadingCalibration = 2;
inline constexpr std::uint8_t kReadingFlash = 3;
inline constexpr std::uint8_t kReady = 4;
inline constexpr std::uint8_t kFailed = 0x80;
}  // namespace sim_state

class SimulatorConfiguration {
 public:
  // A head in state "found", described by its link's identification record, saving its
  // calibration files in data_folder. The clock times its reply waits, its stream and its
  // top-up rule.
  SimulatorConfiguration(std::string serial, SimulatorConnection link, EventSender events,
                         std::uint8_t head_type, DataFolder data_folder,
                         WaitClockPtr clock = steady_wait_clock());
  ~SimulatorConfiguration();
  SimulatorConfiguration(const SimulatorConfiguration&) = delete;
  SimulatorConfiguration& operator=(const SimulatorConfiguration&) = delete;

  const std::string& serial() const { return identity.serial; }
  bool has_link() const { return link_.has_value(); }
  const std::optional<SimulatorConnection>& link() const { return link_; }

  // Starts the reader thread that turns the head's frames into events; once per link.
  void start_reader();
  // Forgets whatever the head sent so far.
  void purge() {
    if (link_) link_->purge();
  }
  // Closes and forgets the link; the reader ends with it.
  void close_link();

  // Remembers the code and queues the frame; "Not connected" without a link.
  [[nodiscard]] std::expected<void, std::string> send_command(Bytes frame);
  // Sends and waits (bounded) for a reply with one of the codes. CommsError when the
  // frame cannot be sent, the link has ended or no reply came in time.
  [[nodiscard]] SimulatorResult<SimulatorData> send_and_wait(
      Bytes frame, std::vector<std::uint8_t> codes,
      std::chrono::milliseconds timeout = kReplyTimeout);
  // send_and_wait for the acknowledgement 0x55.
  [[nodiscard]] SimulatorResult<SimulatorData> send_and_ack(Bytes frame);

  // Target presentation (targets.cpp).
  [[nodiscard]] SimulatorResult<> prime(const std::vector<SimulatorServoPoint>& points,
                                        bool move_to_start, std::uint8_t restart_mask,
                                        double frame_rate);
  // Fails with "Target already launched" or the name of a SimulatorError.
  [[nodiscard]] std::expected<void, std::string> launch(std::uint8_t mask, bool switch_trajectory,
                                                        std::optional<std::uint32_t> from);
  void play(std::uint8_t selection);
  [[nodiscard]] SimulatorResult<> send_target_data(bool explicit_count, std::uint8_t count,
                                                   std::uint8_t slot_mask, bool schedule);
  [[nodiscard]] SimulatorResult<> send_partial_target_data(std::uint8_t slot_mask);
  // After an error reply to a data frame: back to where that frame started.
  void restore_target_state();
  [[nodiscard]] SimulatorResult<> stop(std::uint8_t mask);
  [[nodiscard]] SimulatorResult<> hit(const std::vector<std::uint8_t>& slot_indexes);
  [[nodiscard]] SimulatorResult<> blink(const std::vector<std::uint8_t>& slot_indexes,
                                        std::uint32_t count);
  [[nodiscard]] SimulatorResult<> stop_servos();
  [[nodiscard]] SimulatorResult<SimulatorData> point(const std::vector<SimulatorServoPoint>& points);
  [[nodiscard]] SimulatorResult<> laser(std::uint8_t first, std::uint8_t second);
  [[nodiscard]] SimulatorResult<> control_led(bool on);
  [[nodiscard]] SimulatorResult<> control_redgreen_led(std::uint8_t red, std::uint8_t green);
  [[nodiscard]] SimulatorResult<> control_power_led();
  [[nodiscard]] SimulatorResult<> oled(const OledFunction& steps);
  [[nodiscard]] SimulatorResult<> acoustic_release(bool on);
  [[nodiscard]] SimulatorResult<> set_acoustic_release_threshold(std::uint8_t level);
  [[nodiscard]] SimulatorResult<> send_quil(std::span<const std::uint8_t> data);
  // Which events the head reports; each switch 0 off, 1 on, 2 unchanged.
  [[nodiscard]] SimulatorResult<> events(std::uint8_t shots1, std::uint8_t shots2, std::uint8_t s3,
                                         std::uint8_t s4, std::uint8_t s5, std::uint8_t s6,
                                         std::uint8_t acoustic, std::uint8_t power,
                                         std::uint8_t extended);
  // Imager settings (imager_ops.cpp). set_imager takes imager 1 or 2; write_imager_data
  // the imager index from 0.
  [[nodiscard]] std::expected<void, std::string> set_imager(std::uint8_t imager,
                                                            std::optional<std::uint8_t> gain,
                                                            std::optional<std::uint8_t> exposure);
  [[nodiscard]] SimulatorResult<> write_imager_data(std::uint8_t index, std::uint8_t reg,
                                                    std::uint8_t value);
  [[nodiscard]] SimulatorResult<SimulatorData> read_imager(std::uint8_t imager, bool all);

  // Memories (memory_writes.cpp). Writes wait for each acknowledgement; the checksum
  // rules of the EEPROM images are kept by the operations that rewrite them.
  [[nodiscard]] std::expected<void, std::string> write_data(std::uint32_t address,
                                                            std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<SimulatorData, std::string> flash_read(std::uint16_t address);
  [[nodiscard]] std::expected<void, std::string> flash_write(std::uint16_t address,
                                                             std::span<const std::uint8_t> bytes);
  [[nodiscard]] SimulatorResult<> write_complete_eeprom(const Bytes& image,
                                                        const ProgressReporter& progress);
  // Element k replaces EEPROM bytes 2k and 2k+1; absent elements leave theirs.
  [[nodiscard]] SimulatorResult<> patch_eeprom_data(
      const std::vector<std::optional<std::uint16_t>>& values);
  [[nodiscard]] SimulatorResult<Bytes> imager_read_eeprom(std::uint8_t imager);
  [[nodiscard]] SimulatorResult<> imager_write_eeprom(std::uint8_t imager, std::uint8_t offset,
                                                      std::span<const std::uint8_t> bytes);

  // Programming (programming.cpp, page_flows.cpp). client_flags: the restart byte a
  // client asked for; flows pass none and get 1 (bootloader) or 0.
  [[nodiscard]] SimulatorResult<> reset_device(bool bootloader,
                                               std::optional<std::uint8_t> client_flags = {});
  [[nodiscard]] SimulatorResult<> burn_firmware(std::string_view hex, const ProgressReporter& progress);
  [[nodiscard]] SimulatorResult<> flash_write_hex(std::uint16_t verify_from, std::string_view hex,
                                                  const ProgressReporter& progress);
  [[nodiscard]] SimulatorResult<> burn_imager_firmware(std::uint8_t imager, std::string_view hex,
                                                       const ProgressReporter& progress);
  // The v5 head's firmware from a manifest's partitions, through its ROM bootloader;
  // the head's link is closed meanwhile and opened again after (brask5_update.cpp).
  [[nodiscard]] SimulatorResult<> update_brask5_firmware(const std::filesystem::path& manifest,
                                                         const ProgressReporter& progress);
  // flag false: the imager is chosen for reading only.
  [[nodiscard]] SimulatorResult<> program_imager_start(std::uint8_t imager, bool flag);
  [[nodiscard]] SimulatorResult<> program_imager_end();
  [[nodiscard]] SimulatorResult<SimulatorData> program_imager_read(std::uint16_t address);
  [[nodiscard]] SimulatorResult<> program_imager_write(std::uint16_t address,
                                                       std::span<const std::uint8_t> data);
  [[nodiscard]] SimulatorResult<SimulatorData> program_imager_read_signature(std::uint8_t imager);

  // A "BKC" main or "BKI" imager calibration file into the head's flash
  // (calibration_write.cpp); imager names the imager of a "BKI" file.
  [[nodiscard]] SimulatorResult<> write_calibration(const Bytes& file,
                                                    std::optional<std::uint8_t> imager,
                                                    const ProgressReporter& progress);

  // A frame the head sent (messages.cpp).
  void process_message(const SimulatorData& frame);
  // A client's EEPROM read; the data arrive later as an "eeprom" broadcast.
  void read_data(std::uint32_t address, std::uint32_t count, std::uint32_t tag);

  // Posts a value for every client (a SimulatorBroadcast).
  void broadcast(json value) const;
  // Posts a play event for this head when its clock reaches the deadline, from the
  // head's streaming timer.
  void schedule_play(std::uint8_t selection, WaitClock::time_point deadline);

  HeadIdentity identity;
  TargetState targets;
  HeadCalibrationData data;
  BringUpState bringup;

  // Model predicates.
  bool is_tolva() const;
  bool is_probably_tolva() const;
  bool is_brask5() const { return identity.unit_type == 5 || identity.unit_type == 6; }
  bool is_brask4() const { return identity.unit_type == 4 && identity.head_type != 0xF0; }
  bool is_brask4_mk2() const { return identity.unit_type == 'B'; }

  // The head description clients see.
  json to_json() const;
  // "BK{n}", the name of the files saved from this head's memories.
  std::string saved_file_stem() const;

  // A reply wait longer than this means the head is gone.
  static constexpr std::chrono::milliseconds kReplyTimeout{3000};

  std::uint8_t state = sim_state::kFound;
  std::uint32_t opener = 0;
  // Where the link was opened; kept after a disconnect, so that a search finding that
  // port again gives the head its old name back.
  std::string port;
  std::uint8_t mode = 0;
  std::uint8_t last_command = 0;
  std::uint8_t event_mask = 0;
  bool swap = false;
  std::chrono::system_clock::time_point created = std::chrono::system_clock::now();

 private:
  // Bring-up and the other frames from the head (messages.cpp, flash_read.cpp).
  void on_status_data(const SimulatorData& frame);
  void on_eeprom_data(const SimulatorData& frame);
  void on_client_eeprom_data(const Bytes& block);
  void on_flash_file_info(const SimulatorData& frame);
  void on_flash_page(const SimulatorData& frame);
  void on_imager_info(const SimulatorData& frame);
  void on_acknowledgement();
  void on_imager_flash_data(const SimulatorData& frame);
  void on_event(const SimulatorData& frame);
  void on_shot_event(const SimulatorData& frame);
  void on_buffer_empty(std::uint8_t flags);
  void on_hardware_status(const SimulatorData& frame);
  void on_gun_adapter_data(const SimulatorData& frame);
  void on_error_response();
  void request_eeprom_block(std::uint16_t offset);
  void request_client_eeprom_block();
  void read_flash_page(std::uint16_t address, std::uint32_t pages, std::int32_t mode);
  void finish_flash_file();
  void read_imagers();
  void read_imager_flash_file(std::uint8_t imager);
  void finish_imager_flash_file();
  void read_imager_signature(std::uint8_t imager);
  void process_calibration_data();
  void set_calibration();
  void set_default_eeprom_data();
  void fire_calibrated_simulator_event();

  void on_error_reply(const SimulatorData& reply);
  // An acknowledged frame: an error reply or no reply is CommsError.
  [[nodiscard]] SimulatorResult<> send_expecting_ack(Bytes frame);
  // The page flows (page_flows.cpp); a failure names the page (from 1) it stopped at.
  struct PageFailure {
    SimulatorError error;
    std::uint32_t page;
  };
  [[nodiscard]] std::expected<void, PageFailure> write_firmware_pages(
      const std::vector<Bytes>& pages, const ProgressReporter& progress);
  [[nodiscard]] std::expected<void, PageFailure> verify_firmware_pages(
      const std::vector<Bytes>& pages, std::uint32_t start_address, const ProgressReporter& progress);
  // Writes, verifies and reports the end of a page flow; `finish` runs between the
  // last page and the final progress message, whatever happened.
  [[nodiscard]] SimulatorResult<> run_page_flow(const std::vector<Bytes>& pages,
                                                std::uint32_t verify_from,
                                                const ProgressReporter& progress,
                                                const std::function<void()>& finish);
  [[nodiscard]] SimulatorResult<> burn_brask5_firmware();
  [[nodiscard]] SimulatorResult<> write_imager_flash_pages(std::uint16_t start, const Bytes& data,
                                                           const ProgressReporter& progress);
  [[nodiscard]] std::expected<void, PageFailure> verify_imager_flash_pages(
      std::uint16_t start, const Bytes& data, const ProgressReporter& progress);
  [[nodiscard]] SimulatorResult<> write_main_calibration(const Bytes& file,
                                                         const ProgressReporter& progress);
  [[nodiscard]] SimulatorResult<> write_imager_calibration(const Bytes& file, std::uint8_t imager,
                                                           const ProgressReporter& progress);
  // Puts a new link to the same head in place of the current one.
  void replace_link(SimulatorConnection link);
  // Opens the head's serial port again after a programmer let it go, and lights its LED.
  void reopen_usb_link(const std::string& path, SimulatorIdentification identification);

  std::optional<SimulatorConnection> link_;
  EventSender events_;
  DataFolder data_folder_;
  WaitClockPtr clock_;
  std::shared_ptr<ReplySlot> reply_slot_;
  // Set when the agent itself closes the link, so that an ended link is not an unplug.
  std::shared_ptr<std::atomic<bool>> reader_closing_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread reader_;
  PlayTimer play_timer_;
};

}  // namespace bk
