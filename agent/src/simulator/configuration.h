// SimulatorConfiguration: one head the agent knows — its link and reader thread, who it
// is and how far bring-up got, and the frame I/O every operation goes through. Its flows
// are collaborators it owns, each holding only the state it uses: FlashReader
// (bring-up's flash reads), MemoryAccess (the memories clients read and write),
// PageProgrammer, CalibrationWriter, ImagerOperations and Brask5Updater. Lives in the
// manager's table; the head and its collaborators are touched only by the head's own
// operations and frames, which run one at a time on the head's worker; its reader thread
// and streaming timer reach it only through the reply slot and posted events, and the
// event loop reads only the summary the worker publishes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/device_worker.h"
#include "common/event.h"
#include "common/head_identity.h"
#include "platform/data_folder.h"
#include "simulator/brask5_updater.h"
#include "simulator/calibration_writer.h"
#include "simulator/commands.h"
#include "simulator/connection.h"
#include "simulator/description.h"
#include "simulator/flash_reader.h"
#include "simulator/imager_operations.h"
#include "simulator/memory_access.h"
#include "simulator/oled.h"
#include "simulator/page_programmer.h"
#include "simulator/play_timer.h"
#include "simulator/progress.h"
#include "simulator/reply_slot.h"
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

// What the event loop may read of a head while the head's worker runs its operations:
// published by the worker after each operation or frame.
struct HeadSummary {
  std::uint8_t state = sim_state::kFound;
  std::uint32_t opener = 0;
  bool has_link = false;
  // The link's receive side ended (the head went away).
  bool link_ended = false;
  std::string link_name;
  SimulatorConnectionType connection_type = SimulatorConnectionType::Default;
  std::string port;
  bool programming = false;
  // The head description clients see.
  json description;
};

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
  // Where the head's memories are saved.
  const DataFolder& data_folder() const { return data_folder_; }

  // Queues an operation on the head's worker; false once the head is stopping.
  [[nodiscard]] bool post(DeviceWorker::Task task) { return worker_.post(std::move(task)); }
  DeviceWorker& worker() { return worker_; }
  // A copy of what the worker published last (any thread).
  HeadSummary summary() const;
  // Publishes the head's summary now (on the head's worker, before telling the loop of
  // a change it will read).
  void publish_summary();
  // Firmware or calibration being written, set on the loop when such work is queued so a
  // second is refused at once, cleared by the worker when it ends.
  // The claim's number, none while another claim holds the head.
  std::optional<std::uint64_t> begin_programming() {
    const std::uint64_t claim = ++programming_claims_;
    std::uint64_t free = 0;
    if (!programming_.compare_exchange_strong(free, claim)) return std::nullopt;
    return claim;
  }
  // Ends that claim only: a later one is not its to end.
  void end_programming(std::uint64_t claim) { programming_.compare_exchange_strong(claim, 0); }
  // The claim that holds the head now (0: none).
  std::uint64_t programming_claim() const { return programming_; }
  // Every reply wait from now on ends by this deadline (a bounded close); none lifts it.
  void set_reply_deadline(std::optional<WaitClock::time_point> deadline) { reply_deadline_ = deadline; }
  const WaitClockPtr& clock() const { return clock_; }
  // Why an operation was cut short.
  enum class Interruption : std::uint8_t { None, AgentStopping, HeadClosing };
  // Ends the operation that runs at its next step: its wait ends now and its later
  // sends fail at once, until clear_interrupt (the head's close does that first). Any thread.
  void interrupt(Interruption why = Interruption::HeadClosing);
  void clear_interrupt() { interruption_ = Interruption::None; }
  // interrupt, and the worker runs what is queued with the stop requested. Any thread.
  void begin_stop();
  // A fixed wait the head's protocol asks for (a restart, a settle before the next
  // frame), on the head's clock; it ends early when the operation is interrupted.
  void settle(std::chrono::milliseconds duration);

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
  // Puts a new link to the same head in place of the current one, with a reader.
  void replace_link(SimulatorConnection link);

  // Remembers the code and queues the frame; NotConnected ("Not connected") without a link.
  [[nodiscard]] SimulatorResult<> send_command(Bytes frame);
  // Sends and waits (bounded) for a reply with one of the codes. CommsError when the
  // frame cannot be sent, the link has ended or no reply came in time.
  [[nodiscard]] SimulatorResult<SimulatorData> send_and_wait(
      Bytes frame, std::vector<std::uint8_t> codes,
      std::chrono::milliseconds timeout = kReplyTimeout);
  // send_and_wait for the acknowledgement 0x55.
  [[nodiscard]] SimulatorResult<SimulatorData> send_and_ack(Bytes frame);
  // An acknowledged frame: an error reply or no reply is CommsError.
  [[nodiscard]] SimulatorResult<> send_expecting_ack(Bytes frame);
  // Queues the frame and gives the head `settle` before its acknowledgement is awaited.
  // Any reply counts as the answer; CommsError when none came in time.
  [[nodiscard]] SimulatorResult<> send_and_settle(Bytes frame, std::chrono::milliseconds settle_time);

  // Target presentation (targets.cpp).
  [[nodiscard]] SimulatorResult<> prime(const std::vector<SimulatorServoPoint>& points,
                                        bool move_to_start, std::uint8_t restart_mask,
                                        double frame_rate);
  // AlreadyLaunched ("Target already launched") for a slot that flies already.
  [[nodiscard]] SimulatorResult<> launch(std::uint8_t mask, bool switch_trajectory,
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

  // Into or out of the bootloader (bootloader_reset.cpp). client_flags: the restart byte
  // a client asked for; flows pass none and get 1 (bootloader) or 0.
  [[nodiscard]] SimulatorResult<> reset_device(bool bootloader,
                                               std::optional<std::uint8_t> client_flags = {});

  // The flows that span many frames.
  FlashReader& flash_reader() { return flash_reader_; }
  MemoryAccess& memory() { return memory_; }
  PageProgrammer& page_programmer() { return page_programmer_; }
  CalibrationWriter& calibration_writer() { return calibration_writer_; }
  ImagerOperations& imagers() { return imagers_; }
  Brask5Updater& brask5_updater() { return brask5_updater_; }

  // A frame the head sent (messages.cpp).
  void process_message(const SimulatorData& frame);
  // Forgets what bring-up and the transfers in flight collected and the last command
  // code: the head as a search left it.
  void forget_bring_up();

  // After a write that changed what the head is or holds (its firmware, its calibration):
  // forgets what bring-up read and brings the head up again, so that its description is
  // read from the head as it is now; the bring-up's end tells every client, as a connect's
  // does. A head nobody connected gets the requester as its opener, as a connect would.
  void bring_up_again(std::uint32_t requester);
  // Publishes the summary and has every client sent the head list: a write changed the
  // description (an EEPROM write the agent's image follows).
  void announce_change();

  // Posts a value for every client (a SimulatorBroadcast).
  void broadcast(json value) const;
  // Posts the event that has the event loop tell every client the head is calibrated.
  void fire_calibrated_simulator_event();
  // Posts a play event for this head when its clock reaches the deadline, from the
  // head's streaming timer.
  void schedule_play(std::uint8_t selection, WaitClock::time_point deadline);

  HeadIdentity identity;
  TargetState targets;
  HeadCalibrationData data;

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
  bool swap = false;
  std::chrono::system_clock::time_point created = std::chrono::system_clock::now();

 private:
  // The bring-up read of the main EEPROM, 128 bytes at a time.
  struct EepromCursor {
    bool reading = false;
    std::uint16_t offset = 0;
  };
  // What the shot events leave for the next one.
  struct ShotRecord {
    std::uint8_t error_mask = 0;
    std::deque<double> times[2];
  };

  // Bring-up and the other frames from the head (messages.cpp).
  void on_status_data(const SimulatorData& frame);
  void on_eeprom_data(const SimulatorData& frame);
  void request_eeprom_block(std::uint16_t offset);
  void on_event(const SimulatorData& frame);
  void on_shot_event(const SimulatorData& frame);
  void on_buffer_empty(std::uint8_t flags);
  void on_hardware_status(const SimulatorData& frame);
  void on_gun_adapter_data(const SimulatorData& frame);
  void on_error_response();
  void on_error_reply(const SimulatorData& reply);
  // A wait that ended because the head's link did (what an unplug looks like).
  static SimulatorError link_ended();
  // The error of an operation cut short, if it was.
  std::optional<SimulatorError> interrupted() const;

  std::optional<SimulatorConnection> link_;
  EventSender events_;
  DataFolder data_folder_;
  WaitClockPtr clock_;
  std::shared_ptr<ReplySlot> reply_slot_;
  // Set when the agent itself closes the link, so that an ended link is not an unplug.
  std::shared_ptr<std::atomic<bool>> reader_closing_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread reader_;
  PlayTimer play_timer_;
  std::uint8_t last_command_ = 0;
  std::uint8_t event_mask_ = 0;
  EepromCursor eeprom_read_;
  ShotRecord shots_;

  FlashReader flash_reader_{*this};
  MemoryAccess memory_{*this};
  PageProgrammer page_programmer_{*this};
  CalibrationWriter calibration_writer_{*this};
  ImagerOperations imagers_{*this};
  Brask5Updater brask5_updater_{*this};

  std::optional<WaitClock::time_point> reply_deadline_;
  std::atomic<Interruption> interruption_ = Interruption::None;
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
  std::atomic<std::uint64_t> programming_ = 0;
  std::atomic<std::uint64_t> programming_claims_ = 0;
  mutable std::mutex summary_mutex_;
  HeadSummary summary_;
  // Last: stopped and joined before anything its operations use goes.
  DeviceWorker worker_;
};

}  // namespace bk
