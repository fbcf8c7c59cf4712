#include "emulator.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "control.h"
#include "control_socket.h"
#include "delayed_output.h"
#include "line_input.h"
#include "poll_set.h"
#include "pty_link.h"
#include "rom_bootloader.h"
#include "tcp_link.h"
#include "trace_replay.h"

namespace bk::headsim {

namespace {

class Emulator {
 public:
  explicit Emulator(const Options& options) : options_(options), model_(options.head) {}
  ~Emulator() {
    if (record_ != nullptr) std::fclose(record_);
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (replay_timer_fd_ >= 0) ::close(replay_timer_fd_);
  }

  // Everything that can fail is set up before the device line is printed, so whoever
  // reads that line can use the control socket at once.
  bool start() {
    auto received = [this](const std::uint8_t* data, std::size_t size) { on_bytes(data, size); };
    auto disconnected = [this] { input_.line_closed(); };
    if (options_.tcp_address.empty()) {
      auto link = PtyLink::open(received, disconnected);
      if (!link) return fail("pseudo-terminal: " + link.error());
      link_ = std::move(*link);
    } else {
      auto link = TcpLink::listen(options_.tcp_address, received, disconnected);
      if (!link) return fail("--tcp: " + link.error());
      link_ = std::move(*link);
    }
    if (!options_.control_path.empty()) {
      auto control = ControlSocket::listen(options_.control_path,
                                           [this](const std::string& line) { return execute(line); });
      if (!control) return fail("--control: " + control.error());
      control_ = std::move(*control);
    }
    if (!options_.record_path.empty()) {
      record_ = std::fopen(options_.record_path.c_str(), "a");
      if (record_ == nullptr) return fail("--record: " + options_.record_path + ": " + std::strerror(errno));
    }
    if (!options_.replay_path.empty() && !start_replay()) return false;
    // Signals arrive as readable data, so a stop runs in the loop like everything else.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    signal_fd_ = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) return fail(std::string("signalfd: ") + std::strerror(errno));
    ::signal(SIGPIPE, SIG_IGN);

    std::printf("%s\n", link_->device().c_str());
    std::fflush(stdout);
    return true;
  }

  int loop() {
    while (!stopping_) {
      PollSet set;
      link_->watch(set);
      if (control_) control_->watch(set);
      if (stdin_open_) set.add(STDIN_FILENO, POLLIN, [this](short) { read_stdin(); });
      set.add(signal_fd_, POLLIN, [this](short) { stopping_ = true; });
      if (busy_rom_.holding()) set.add(busy_rom_.fd(), POLLIN, [this](short) { transmit_rom(busy_rom_.release()); });
      if (replay_) {
        arm_replay_timer();
        set.add(replay_timer_fd_, POLLIN, [this](short) { send_due_frames(); });
      }
      if (!set.wait([this] { return stopping_; })) {
        fail(std::string("poll: ") + std::strerror(errno));
        return 1;
      }
    }
    return 0;
  }

 private:
  bool fail(const std::string& text) {
    std::fprintf(stderr, "bkheadsim: %s\n", text.c_str());
    return false;
  }

  bool start_replay() {
    std::ifstream in(options_.replay_path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return fail("--replay: cannot read " + options_.replay_path);
    auto trace = parse_trace(text.str());
    if (!trace) return fail("--replay: " + options_.replay_path + ": " + trace.error());
    replay_.emplace(*trace, TraceReplay::Clock::now());
    replay_timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (replay_timer_fd_ < 0) return fail(std::string("timerfd: ") + std::strerror(errno));
    return true;
  }

  // The timer goes off when the next recorded frame of the head's own is due (the
  // steady clock is CLOCK_MONOTONIC); disarmed while none waits.
  void arm_replay_timer() {
    itimerspec when{};
    if (const auto due = replay_->next_due()) {
      const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch());
      when.it_value.tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
      when.it_value.tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
      // Zero would disarm it: a frame due at the clock's start is simply due now.
      if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(replay_timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr);
  }

  void send_due_frames() {
    std::uint64_t expirations = 0;
    [[maybe_unused]] const auto got = ::read(replay_timer_fd_, &expirations, sizeof expirations);
    for (const auto& frame : replay_->take_due(TraceReplay::Clock::now())) transmit(frame);
  }

  std::optional<Bytes> answer(const Bytes& frame) {
    if (!replay_) return model_.answer(frame);
    const auto answers = replay_->answer(frame, TraceReplay::Clock::now());
    if (!answers) {
      std::fprintf(stderr, "bkheadsim: the trace holds no frame like %s\n", hex_bytes(frame).c_str());
      return std::nullopt;
    }
    if (answers->empty()) return std::nullopt;
    Bytes all;
    for (const auto& reply : *answers) all.insert(all.end(), reply.begin(), reply.end());
    return all;
  }

  bool has_rom() const {
    if (replay_) return false;
    const Model model = options_.head.model;
    return model == Model::V5M5 || model == Model::V5M6 || model == Model::V5M6Id;
  }

  void on_bytes(const std::uint8_t* data, std::size_t size) {
    auto routed = input_.take(data, size, has_rom() && !model_.in_bootloader());
    for (const auto& frame : routed.frames) {
      const std::string text = hex_bytes(frame);
      if (record_ != nullptr) {
        std::fprintf(record_, "%s\n", text.c_str());
        std::fflush(record_);
      }
      if (options_.verbose) std::fprintf(stderr, "%srx %s\n", stamp().c_str(), text.c_str());
      if (const auto reply = answer(frame)) transmit(*reply);
    }
    if (routed.entered_rom) rom_.restart();
    if (routed.rom_bytes.empty()) return;
    if (options_.verbose) std::fprintf(stderr, "%srom rx %s\n", stamp().c_str(), hex_bytes(routed.rom_bytes).c_str());
    const Bytes answer = rom_.receive(routed.rom_bytes);
    // A busy chip (a slow erase) answers late, and whatever it answers after waits behind.
    const auto busy = rom_.take_busy_time();
    if (busy.count() > 0 || busy_rom_.holding()) busy_rom_.hold(answer, busy);
    else transmit_rom(answer);
    if (rom_.take_exit()) input_.set_rom(false);
  }

  void transmit_rom(const Bytes& answer) {
    if (!answer.empty()) transmit(answer);
  }

  // With --timestamps, verbose lines start with the steady clock in microseconds, so
  // that the timing of what the agent sends can be measured here.
  std::string stamp() const {
    if (!options_.timestamps) return {};
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + " ";
  }

  bool transmit(const Bytes& bytes) {
    if (options_.verbose) std::fprintf(stderr, "%stx %s\n", stamp().c_str(), hex_bytes(bytes).c_str());
    return link_->send(bytes);
  }

  std::string execute(const std::string& line) {
    if (stopping_) return "error: stopping";
    auto command = parse_control_line(line);
    if (!command) return "error: " + command.error();
    return std::visit([this](auto& c) { return perform(c); }, *command);
  }

  std::string perform(const SendCommand& c) {
    return transmit(c.bytes) ? "ok" : "error: nobody is connected to take the bytes";
  }
  std::string perform(ReplyCommand& c) {
    model_.override_reply(c.code, std::move(c.reply));
    return "ok";
  }
  std::string perform(const DefaultReplyCommand& c) {
    model_.clear_override(c.code);
    return "ok";
  }
  std::string perform(const FailCommand& c) {
    model_.refuse_next(c.code);
    return "ok";
  }
  std::string perform(const EventCommand& c) { return perform(SendCommand{model_.event(c.event)}); }
  std::string perform(const FailPageCommand& c) {
    model_.faults().fail_writes(c.code, c.address);
    return "ok";
  }
  std::string perform(const MutePageCommand& c) {
    model_.faults().mute_writes(c.code, c.address);
    return "ok";
  }
  std::string perform(const CorruptPageCommand& c) {
    model_.faults().corrupt_reads(c.code, c.address);
    return "ok";
  }
  std::string perform(const ClearFaultsCommand&) {
    model_.faults().clear();
    rom_.faults().clear();
    return "ok";
  }
  std::string perform(const BootloaderCommand& c) {
    model_.set_bootloader(c.on);
    return "ok";
  }
  // The bytes are the answer itself, in place of "ok".
  std::string perform(const DumpCommand& c) { return hex_bytes(model_.dump(c.memory, c.address, c.count)); }

  static constexpr const char* kNoRom = "error: only the v5 heads have a ROM bootloader";
  std::string perform(const RomModeCommand& c) {
    if (!has_rom()) return kNoRom;
    if (c.on && !input_.in_rom()) rom_.restart();
    input_.set_rom(c.on);
    return "ok";
  }
  std::string perform(const RomCorruptBlockCommand& c) {
    if (!has_rom()) return kNoRom;
    rom_.faults().corrupt_blocks.insert(c.sequence);
    return "ok";
  }
  std::string perform(const RomDropCommand& c) {
    if (!has_rom()) return kNoRom;
    ++rom_.faults().drops[c.code];
    return "ok";
  }
  std::string perform(const RomSilentCommand& c) {
    if (!has_rom()) return kNoRom;
    rom_.faults().silent = c.on;
    return "ok";
  }
  std::string perform(const RomEraseTimeCommand& c) {
    if (!has_rom()) return kNoRom;
    rom_.faults().erase_time = c.time;
    return "ok";
  }
  std::string perform(const RomCompressedCommand& c) {
    if (!has_rom()) return kNoRom;
    rom_.faults().compressed = c.on;
    return "ok";
  }
  std::string perform(const RomMd5Command& c) {
    if (!has_rom()) return kNoRom;
    return rom_.flash().md5_hex(c.address, c.size);
  }
  std::string perform(const RomStateCommand&) {
    if (!has_rom()) return kNoRom;
    return std::string(input_.in_rom() ? "rom " : "application ") + std::to_string(rom_.baud_rate());
  }
  std::string perform(const VanishCommand&) {
    link_->vanish();
    stopping_ = true;
    return "ok";
  }
  std::string perform(const QuitCommand&) {
    stopping_ = true;
    return "ok";
  }

  // Standard input takes the same commands. Errors go to standard error; what a dump
  // answers goes to standard output after the device line; "ok" goes nowhere.
  void read_stdin() {
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
      stdin_open_ = false;  // at its end the head runs on, driven by the socket
      return;
    }
    stdin_lines_.append(buffer, static_cast<std::size_t>(got));
    run_stdin_lines(stdin_lines_, [this](const std::string& line) { return execute(line); });
  }

  const Options& options_;
  HeadModel model_;
  LineInput input_;
  RomBootloader rom_;
  DelayedOutput busy_rom_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<ControlSocket> control_;
  std::FILE* record_ = nullptr;
  std::optional<TraceReplay> replay_;
  int replay_timer_fd_ = -1;
  int signal_fd_ = -1;
  LineBuffer stdin_lines_;
  bool stdin_open_ = true;
  bool stopping_ = false;
};

}  // namespace

int run(const Options& options) {
  Emulator emulator(options);
  if (!emulator.start()) return 1;
  return emulator.loop();
}

}  // namespace bk::headsim
