// Frames a connected head sends, handed one by one to the head manager as the event loop
// hands them: a fresh head per input, on a link whose port swallows what the agent sends
// back, so that a whole bring-up or transfer can be played by the input.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>

#include "fuzz_support.h"
#include "simulator/connection.h"
#include "simulator/frames.h"
#include "simulator/link_port.h"
#include "simulator/manager.h"

namespace {

// Never has input: its descriptor is a pipe nobody writes to, so the link's worker
// sleeps until it is woken or stopped.
class SilentPort final : public bk::LinkPort {
 public:
  int fd() const override {
    static const int read_end = [] {
      std::array<int, 2> ends{};
      if (::pipe(ends.data()) != 0) bk::fuzz::fail("pipe", __FILE__, __LINE__);
      return ends[0];
    }();
    return read_end;
  }
  bool write(const bk::Bytes&) override { return true; }
  Read read(bk::Bytes&, bool) override { return Read::Ok; }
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

  auto events = bk::Channel<bk::Event>::make();
  bk::SimulatorManager manager(events, 0, {}, true);
  manager.add("BK1",
              bk::SimulatorConnection::attach(std::make_unique<SilentPort>(), "fuzz",
                                              kLinks[link_kind % kLinks.size()]),
              head_type);
  bk::SimulatorConfiguration* head = manager.find("BK1");
  FUZZ_CHECK(head != nullptr);
  head->state = kStates[state % kStates.size()];
  head->mode = mode;
  head->opener = 100;

  bk::Bytes buffer(input.rest().begin(), input.rest().end());
  for (const auto& frame : bk::split_rx(buffer)) manager.process_message("BK1", frame);
  (void)manager.all_simulators_json();
  return 0;
}
