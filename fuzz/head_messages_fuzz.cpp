// Frames a connected head sends, handed one by one to the head manager as the event loop
// hands them: a head reset for each input, so that a whole bring-up or transfer can be played
// by the input.
#include <unistd.h>

#include <array>
#include <future>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/head_codes.h"
#include "fuzz_support.h"
#include "simulator/connection.h"
#include "simulator/frames.h"
#include "simulator/link_port.h"
#include "simulator/manager.h"

namespace {

// Answers every frame as a willing head would, so that the bring-up steps that wait for
// an answer (acknowledgements, a flash page, an imager signature) go on at once instead
// of waiting out their time-out. Every answer also reaches the head's events, which this
// target drains; it counts its answers so the target can wait for all of them.
class AnsweringPort final : public bk::LinkPort {
 public:
  AnsweringPort() {
    if (::pipe(ends_.data()) != 0) bk::fuzz::fail("pipe", __FILE__, __LINE__);
  }
  ~AnsweringPort() override {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  int fd() const override { return ends_[0]; }
  bool write(const bk::Bytes& frame) override {
    std::lock_guard lock(mutex_);
    answers_.insert(answers_.end(), {0x02, bk::head_code::kAck});
    ++answered_;
    if (frame.size() >= 2 && frame[1] == bk::head_code::kFlash) {
      answers_.push_back(18);
      answers_.push_back(bk::head_code::kFlashPageReply);
      answers_.insert(answers_.end(), 16, 0);
      ++answered_;
    }
    if (frame.size() >= 2 && frame[1] == bk::head_code::kImagerFlash) {
      answers_.insert(answers_.end(), {0x04, bk::head_code::kImagerSignatureReply, 0x1E, 0x93});
      ++answered_;
    }
    const char ready = 1;
    return ::write(ends_[1], &ready, 1) == 1;
  }
  Read read(bk::Bytes& buffer, bool) override {
    char drained[64];
    (void)!::read(ends_[0], drained, sizeof drained);
    std::lock_guard lock(mutex_);
    buffer.insert(buffer.end(), answers_.begin(), answers_.end());
    answers_.clear();
    return Read::Ok;
  }
  // Answer frames sent so far.
  std::size_t answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  std::array<int, 2> ends_{};
  std::mutex mutex_;
  bk::Bytes answers_;
  std::size_t answered_ = 0;
};

constexpr std::array kStates{bk::sim_state::kFound, bk::sim_state::kReadingCalibration,
                             bk::sim_state::kReady};
constexpr std::array kLinks{bk::SimulatorConnectionType::Usb, bk::SimulatorConnectionType::Ftdi,
                            bk::SimulatorConnectionType::WiFi};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bk::fuzz::setup();
  bk::fuzz::Input input(data, size);
  // What the search learnt about the head, and how far a client has brought it up.
  const std::uint8_t head_type = input.byte();
  const std::uint8_t link_kind = input.byte();
  const std::uint8_t state = input.byte();
  const std::uint8_t mode = input.byte() & 1;

  // One head for the whole run: a link's threads cost more to start than most inputs
  // take. Each input starts it afresh from what a search leaves behind.
  // Destroyed at exit before the agent's own statics, so the link threads have ended
  // before what they use goes.
  static const auto events = bk::Channel<bk::Event>::make();
  static std::array<AnsweringPort*, kLinks.size()> ports{};
  // One head per kind of link, named after its place in kLinks.
  static const auto manager = [] {
    auto made = std::make_unique<bk::SimulatorManager>(
        events, bk::fuzz::data_folder(), bk::HeadSettings{.only_extra_ports = true});
    for (std::size_t i = 0; i < kLinks.size(); ++i) {
      auto port = std::make_unique<AnsweringPort>();
      ports[i] = port.get();
      made->add("BK" + std::to_string(i), bk::SimulatorConnection::attach(std::move(port), "fuzz", kLinks[i]), 0);
    }
    return made;
  }();
  static std::array<std::size_t, kLinks.size()> drained{};
  const std::size_t link = link_kind % kLinks.size();
  const std::string serial = "BK" + std::to_string(link);
  bk::SimulatorConfiguration* head = manager->find(serial);
  FUZZ_CHECK(head != nullptr);
  bk::Bytes buffer(input.rest().begin(), input.rest().end());
  // The head is its worker's: the input is set up and played there, as the agent does.
  std::promise<void> played;
  FUZZ_CHECK(head->post([&](std::stop_token) {
    head->identity = bk::HeadIdentity{};
    head->identity.serial = serial;
    head->identity.head_type = head_type;
    head->targets = bk::TargetState{};
    head->data = bk::HeadCalibrationData{};
    head->forget_bring_up();
    head->state = kStates[state % kStates.size()];
    head->mode = mode;
    head->opener = 100;
    for (const auto& frame : bk::split_rx(buffer)) {
      if (frame.size() >= 2) head->process_message(frame);
    }
    played.set_value();
  }));
  played.get_future().wait();
  (void)manager->all_simulators_json();
  // Every answer of this input comes back as an event from the head's reader thread; wait
  // for them, so that no event made during one input is freed during the next. Otherwise
  // libFuzzer sees mallocs and frees out of balance and runs a full leak check after
  // nearly every input (a quarter of the speed). The wait is short: answers a purge threw
  // away never come.
  const std::size_t answered = ports[link]->answered();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (drained[link] < answered && std::chrono::steady_clock::now() < deadline) {
    const auto event = events->recv_for(std::chrono::milliseconds(5));
    if (event && std::holds_alternative<bk::SimulatorEventMessage>(event->message)) ++drained[link];
  }
  drained[link] = answered;
  while (events->try_recv()) {
  }
  return 0;
}
