// Programmer: owns the v5 head's serial port while its ROM bootloader writes firmware
// partitions into the head's flash. A worker thread moves bytes between the port and a
// queue of received packets and carries out line and speed changes; the caller builds
// requests, hands them to the worker and waits for the answers. Both sides sleep until
// something arrives (the worker in poll(2) on the port and a wake-up, the caller on a
// condition variable), so an answer is taken the moment it comes. Progress lines are
// printed on standard output for whoever watches the run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/channel.h"
#include "platform/sockets.h"
#include "simulator/frames.h"
#include "simulator/progress.h"

namespace bk {

// The port as the worker drives it. The serial device implements it; tests hand in a
// port of their own that plays the ROM and records the line changes.
class ProgrammerPort {
 public:
  virtual ~ProgrammerPort() = default;
  // The descriptor that poll(2) reports readable when bytes have come (or the line ended).
  virtual int fd() const = 0;
  // Up to size bytes of what has come, without waiting; 0 when nothing (or the line ended).
  virtual std::size_t read(std::uint8_t* buffer, std::size_t size) = 0;
  virtual bool write(const Bytes& bytes) = 0;
  // false when the line could not be changed.
  virtual bool set_rts(bool on) = 0;
  virtual bool set_dtr(bool on) = 0;
  // Closes the port and opens it again at another speed.
  virtual bool reopen(std::uint32_t baud) = 0;
  virtual bool discard_input() = 0;
};

// The serial device at 115200 8N1. A device without modem lines (a pseudo-terminal)
// logs the line changes it cannot make instead of failing them.
[[nodiscard]] std::expected<std::unique_ptr<ProgrammerPort>, std::string> open_programmer_port(
    const std::string& path);

// What the caller asks of the worker, in order.
struct ProgrammerControl {
  enum class Kind { Write, EnterBootloader, SetBaudRate, AssertRts, Restart, Stop };
  Kind kind = Kind::Stop;
  Bytes bytes;             // Write
  std::uint32_t rate = 0;  // SetBaudRate

  static ProgrammerControl write(Bytes bytes) { return {Kind::Write, std::move(bytes), 0}; }
  static ProgrammerControl set_baud_rate(std::uint32_t rate) { return {Kind::SetBaudRate, {}, rate}; }
  static ProgrammerControl of(Kind kind) { return {kind, {}, 0}; }
};

// Why a programming run, or a part of it, failed. Callers decide by the kind; the detail
// is what the log says about it.
struct ProgramFailure {
  enum class Kind {
    PortUnavailable,  // the serial port could not be opened
    NoFlashId,        // the flash chip's id could not be read
    NotAPartition,    // a partition entry that is not an object
    BadOffset,        // a missing or unreadable offset
    FileUnreadable,   // the partition's file cannot be read
    NoBlockAnswer,    // a data block went unanswered
    NoMd5Answer,      // the ROM gave no digest: it is no longer listening
    Md5Mismatch,      // the flash holds something else than the file
  };
  Kind kind;
  // The partition (counted from 1) that failed, 0 when the failure was not one's.
  std::uint32_t partition = 0;
  std::string detail;
};

// How a programming run ended.
using ProgramOutcome = std::expected<void, ProgramFailure>;

class Programmer {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Programmer>, ProgramFailure> open(const std::string& port_name);
  explicit Programmer(std::unique_ptr<ProgrammerPort> port);
  // Stops the worker (if still running) and joins it.
  ~Programmer();
  Programmer(const Programmer&) = delete;
  Programmer& operator=(const Programmer&) = delete;

  void close() { send(ProgrammerControl::of(ProgrammerControl::Kind::Stop)); }
  void send(ProgrammerControl control);
  // The oldest queued response to `code` within the timeout; other packets are dropped.
  [[nodiscard]] std::optional<Bytes> wait_response(std::uint8_t code, std::chrono::milliseconds timeout);
  [[nodiscard]] std::optional<Bytes> read_register(std::uint32_t address);
  [[nodiscard]] std::optional<Bytes> write_register(std::uint32_t address, std::uint32_t value);

  // Writes each of config["partitions"] ({"name", "offset", "file"}) into the head's
  // flash and checks its MD5; the head is restarted at the end, also after a failure.
  // The outcome is the first failure; a partition without an MD5 answer ends the run.
  [[nodiscard]] ProgramOutcome program_firmware(const nlohmann::json& config, const ProgressReporter& progress);

  // The partition offset rules: a non-negative integer as it is, another number 0, "0x"
  // text as hexadecimal, other text decimal.
  // A failure is BadOffset.
  [[nodiscard]] static std::expected<std::uint32_t, ProgramFailure> parse_offset(const nlohmann::json& partition);
  // Bytes written to the port so far (for the benchmark's bytes on the wire).
  std::uint64_t bytes_written() const { return bytes_written_; }
  // Requests written so far (for the benchmark's round-trip floor).
  std::uint64_t requests_written() const { return requests_written_; }

 private:
  void worker(std::stop_token stop);
  void output_packet(Bytes packet);
  bool run_control(const ProgrammerControl& control);
  std::optional<std::uint32_t> read_flash_id();
  ProgramOutcome write_partition(const nlohmann::json& partition, std::uint32_t number,
                                 const ProgressReporter& progress);

  std::unique_ptr<ProgrammerPort> port_;
  std::mutex queue_mutex_;
  std::condition_variable response_arrived_;
  std::deque<Bytes> responses_;
  // The worker has ended (its port failed, or it was stopped): no answer can come any more.
  bool worker_ended_ = false;
  ChannelPtr<ProgrammerControl> controls_;
  // Counts the controls queued (an eventfd semaphore): the worker takes one per wake-up.
  net::UniqueFd control_queued_;
  std::atomic<std::uint64_t> bytes_written_{0};
  std::atomic<std::uint64_t> requests_written_{0};
  std::jthread worker_;
};

}  // namespace bk
