#include "emulator.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "command_link.h"
#include "vorn_control.h"
#include "control_socket.h"
#include "discovery_answer.h"
#include "discovery_socket.h"
#include "image_server.h"
#include "poll_set.h"
#include "sockets.h"
#include "vorn_device.h"
#include "wall_image.h"

namespace bk::vornsim {

namespace {

// None means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bytes for a log line: printable ASCII as it is, the rest as \xHH; a firmware frame's
// worth is cut short.
std::string printable(std::string_view bytes) {
  constexpr std::size_t kShown = 120;
  std::string text;
  for (const char c : bytes.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, as \x5C, so an escape in the log cannot be mistaken for the
    // same characters received.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    }
  }
  if (bytes.size() > kShown) text += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

// A pipe, socket or terminal on standard input belongs to someone driving the device,
// who ends it by closing; /dev/null or a file of commands leaves it running.
bool stdin_end_stops() {
  struct stat info{};
  if (::fstat(STDIN_FILENO, &info) != 0) return false;
  return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || ::isatty(STDIN_FILENO);
}

const char* verdict_text(FirmwareRecord::Verdict verdict) {
  switch (verdict) {
    case FirmwareRecord::Verdict::Ok: return "ok";
    case FirmwareRecord::Verdict::Bad: return "bad";
    case FirmwareRecord::Verdict::None: break;
  }
  return "none";
}

class Emulator {
 public:
  Emulator(const Options& options, std::string calibration) : options_(options), device_(std::move(calibration)) {}
  ~Emulator() {
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (led_timer_ >= 0) ::close(led_timer_);
  }

  // Everything that can fail is set up before "ready", so whoever reads it can use every
  // socket at once.
  bool start() {
    std::string jpeg;
    if (options_.image_path.empty()) {
      auto generated = wall_image_jpeg();
      if (!generated) return fail(generated.error());
      jpeg = std::move(*generated);
    } else {
      auto file = read_whole_file(options_.image_path);
      if (!file) return fail("--image: cannot read " + options_.image_path);
      jpeg = std::move(*file);
    }

    auto link = CommandLink::listen(
        options_.address, [this](std::string_view bytes) { on_bytes(bytes); },
        [this] {
          // Runs for a close by either side, including the emulator's own drop. A grace still
          // running belongs to the agent that left, so it is stopped too.
          device_.link_closed();
          disarm_led_timer();
          log("link closed");
        });
    if (!link) return fail("command link: " + link.error());
    link_ = std::move(*link);

    auto discovery = DiscoverySocket::listen([this](std::string_view datagram) -> std::optional<std::string> {
      // Asked for each datagram, so a silence switched on by a control command takes effect at
      // once.
      if (faults_.silent()) return std::nullopt;
      return discovery_answer(datagram, options_.address, options_.answer);
    });
    if (!discovery) return fail("discovery: " + discovery.error());
    discovery_ = std::move(*discovery);

    auto images = ImageServer::listen(options_.address, options_.http_port, std::move(jpeg));
    if (!images) return fail("--http-port: " + images.error());
    images_ = std::move(*images);

    if (!options_.control_path.empty()) {
      auto control = headsim::ControlSocket::listen(options_.control_path,
                                                    [this](const std::string& line) { return execute(line); });
      if (!control) return fail("--control: " + control.error());
      control_ = std::move(*control);
    }

    led_timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (led_timer_ < 0) return fail(os_error("timerfd_create"));
    // Signals arrive as readable data, so a stop runs in the loop like everything else.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    // signalfd delivers just those signals that are blocked; without the mask set above, SIGTERM
    // would end the process by its default action.
    signal_fd_ = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) return fail(os_error("signalfd"));
    ::signal(SIGPIPE, SIG_IGN);
    stdin_end_stops_ = stdin_end_stops();

    std::printf("ready\n");
    // Standard output to a pipe is fully buffered, so without the flush the reader would go on
    // waiting for "ready".
    std::fflush(stdout);
    return true;
  }

  int loop() {
    while (!stopping_) {
      // Built anew each round because the interest changes: link_ swaps between listener and
      // client, and standard input drops out at its end. Left in, it would be readable at once
      // each time and the loop would spin.
      headsim::PollSet set;
      link_->watch(set);
      discovery_->watch(set);
      images_->watch(set);
      if (control_) control_->watch(set);
      if (stdin_open_) set.add(STDIN_FILENO, POLLIN, [this](short) { read_stdin(); });
      set.add(led_timer_, POLLIN, [this](short) { on_led_grace_over(); });
      set.add(signal_fd_, POLLIN, [this](short) { stopping_ = true; });
      if (!set.wait([this] { return stopping_; })) {
        fail(os_error("poll"));
        return 1;
      }
    }
    return 0;
  }

 private:
  // Prints the message and returns false, so start can report and leave in one statement; on_bytes
  // and loop use it for the message alone.
  bool fail(const std::string& text) {
    std::fprintf(stderr, "bkvornsim: %s\n", text.c_str());
    return false;
  }

  void log(const std::string& text) const {
    if (options_.verbose) std::fprintf(stderr, "%s\n", text.c_str());
  }

  void on_bytes(std::string_view bytes) {
    log("rx " + printable(bytes));
    // A change of the counter across receive shows that a line was dropped; several dropped in one
    // call give one message.
    const std::size_t dropped = device_.dropped_lines();
    const DeviceOutput output = device_.receive(bytes);
    if (device_.dropped_lines() != dropped) {
      fail("dropped a command line longer than " + std::to_string(kMaxLineLength) + " bytes");
    }
    // Delivery may hang up, and the closed callback then runs link_closed and disarms the timer
    // before waiting_for_led_digits is asked.
    deliver(output);
    // The grace runs from the last bytes that came.
    if (device_.waiting_for_led_digits()) {
      arm_led_timer();
    } else {
      disarm_led_timer();
    }
  }

  void on_led_grace_over() {
    std::uint64_t expirations = 0;
    // The descriptor does not block, so this read fails if bytes handled earlier in the same round
    // re-armed or disarmed the timer. The grace then counts from those bytes, and the stale expiry
    // is ignored.
    if (::read(led_timer_, &expirations, sizeof expirations) != sizeof expirations) return;
    deliver(device_.led_grace_over());
  }

  void arm_led_timer() {
    itimerspec grace{};
    // tv_nsec must stay below 1,000,000,000, so kLedGrace has to be under one second. it_interval
    // is zero, which makes the timer fire once; setting it again while it runs starts the grace
    // over.
    grace.it_value.tv_nsec = std::chrono::nanoseconds(kLedGrace).count();
    ::timerfd_settime(led_timer_, 0, &grace, nullptr);
  }
  void disarm_led_timer() {
    // A zero it_value disarms the timer and clears an expiry not yet read.
    const itimerspec off{};
    ::timerfd_settime(led_timer_, 0, &off, nullptr);
  }

  void deliver(const DeviceOutput& output) {
    // Lines go first, since drop closes the connection and discards whatever is still queued.
    for (const auto& line : output.lines) send_line(line, true);
    if (output.hang_up) {
      log("hanging up after the firmware frames asked for");
      link_->drop();
    }
  }

  bool send_line(const std::string& line, bool is_answer) {
    const auto shaped = faults_.shape(line, is_answer);
    // A withheld line counts as success, so send_now answers "ok" while the device is silent.
    if (!shaped) {
      log("silent, not sent: " + line);
      return true;
    }
    log("tx " + *shaped);
    return link_->send(*shaped + "\n");
  }

  std::string execute(const std::string& line) {
    // Commands that follow quit in the same input are refused rather than run.
    if (stopping_) return "error: stopping";
    auto command = parse_control_line(line);
    if (!command) return "error: " + command.error();
    // The type held by the variant picks the overload, so a new command type without a perform of
    // its own fails to compile.
    return std::visit([this](const auto& c) { return perform(c); }, *command);
  }

  static constexpr const char* kNoAgent = "error: no agent is connected";

  std::string perform(const DropCommand&) {
    if (!link_->connected()) return kNoAgent;
    link_->drop();
    return "ok";
  }
  std::string perform(const DropAfterFramesCommand& c) {
    device_.drop_after_frames(c.frames);
    return "ok";
  }
  std::string perform(const SilentCommand& c) {
    faults_.set_silent(c.on);
    return "ok";
  }
  std::string perform(const CorruptLineCommand&) {
    faults_.corrupt_next_line();
    return "ok";
  }
  std::string perform(const CorruptFirmwareCommand&) {
    device_.corrupt_next_frame();
    return "ok";
  }
  std::string perform(const EventCommand& c) { return send_now(c.json); }
  std::string perform(const AckCommand& c) { return send_now(nlohmann::json{{"ack", c.value}}.dump()); }
  std::string perform(const HoldImagesCommand& c) {
    images_->hold(c.on);
    return "ok";
  }
  std::string perform(const ImagesQuery&) {
    return "held " + std::to_string(images_->held()) + " answered " + std::to_string(images_->answered());
  }
  std::string perform(const FirmwareQuery&) {
    const FirmwareRecord record = device_.firmware();
    return "size " + std::to_string(record.size) + " sha1 " + record.sha1_hex + " " + verdict_text(record.verdict);
  }
  std::string perform(const TransferQuery&) { return device_.transfer_state(); }
  std::string perform(const CalibrationQuery&) { return device_.calibration(); }
  std::string perform(const QuitCommand&) {
    stopping_ = true;
    return "ok";
  }

  std::string send_now(const std::string& line) {
    // Checked first because send returns false both without an agent and on a failed connection,
    // and the two get different answers.
    if (!link_->connected()) return kNoAgent;
    return send_line(line, false) ? "ok" : "error: the agent's connection failed";
  }

  // Standard input takes the same commands. Errors go to standard error, other answers
  // than "ok" to standard output after "ready".
  void read_stdin() {
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // A read error other than the two above is treated like the end of input.
    if (got <= 0) {
      stdin_open_ = false;
      if (stdin_end_stops_) stopping_ = true;
      return;
    }
    stdin_lines_.append(buffer, static_cast<std::size_t>(got));
    headsim::run_stdin_lines(stdin_lines_, [this](const std::string& line) { return execute(line); });
  }

  const Options& options_;
  VornDevice device_;
  OutgoingFaults faults_;
  std::unique_ptr<CommandLink> link_;
  std::unique_ptr<DiscoverySocket> discovery_;
  std::unique_ptr<ImageServer> images_;
  std::unique_ptr<headsim::ControlSocket> control_;
  int led_timer_ = -1;
  int signal_fd_ = -1;
  headsim::LineBuffer stdin_lines_;
  bool stdin_open_ = true;
  bool stdin_end_stops_ = false;
  bool stopping_ = false;
};

}  // namespace

int run(const Options& options) {
  std::string calibration = sample_calibration();
  if (!options.calibration_path.empty()) {
    const auto file = read_whole_file(options.calibration_path);
    if (!file) {
      std::fprintf(stderr, "bkvornsim: --calibration: cannot read %s\n", options.calibration_path.c_str());
      return 1;
    }
    // The file's text is escaped here; the sample is escaped already, and doing it again would
    // double its backslashes.
    calibration = escaped_json_text(*file);
  }
  Emulator emulator(options, std::move(calibration));
  if (!emulator.start()) return 1;
  return emulator.loop();
}

}  // namespace bk::vornsim
