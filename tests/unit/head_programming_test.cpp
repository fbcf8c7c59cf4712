// A v4 head reset into its bootloader by the link's control lines, which a
// pseudo-terminal cannot carry: the emulated head's model sits behind an in-memory port
// whose line changes restart it.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "head_model.h"
#include "common/head_codes.h"
#include "intel_hex.h"
#include "simulator/configuration.h"
#include "simulator/link_port.h"
#include "temp_dir.h"

namespace bk {
namespace {

// The head's side: the model answers every frame; the bootloader line restarts it.
headsim::HeadConfig v4_config() {
  headsim::HeadConfig config;
  config.model = headsim::Model::V4;
  return config;
}

struct ModelLine {
  std::mutex mutex;
  headsim::HeadModel model{v4_config()};
  Bytes incoming;
  std::vector<bool> line_changes;
  std::vector<Bytes> frames;
  // Stands in for the page size the bootloader's information answer gives.
  std::optional<std::uint8_t> page_size;
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~ModelLine() { ::close(fd); }
};

class ModelPort final : public LinkPort {
 public:
  explicit ModelPort(std::shared_ptr<ModelLine> line) : line_(std::move(line)) {}
  int fd() const override { return line_->fd; }
  bool write(const Bytes& frame) override {
    {
      std::lock_guard lock(line_->mutex);
      line_->frames.push_back(frame);
      auto reply = line_->model.answer(frame);
      if (!reply) return true;
      if (line_->page_size && reply->size() > 3 && (*reply)[1] == head_code::kBootloaderStatusReply) {
        (*reply)[3] = *line_->page_size;
      }
      line_->incoming.insert(line_->incoming.end(), reply->begin(), reply->end());
    }
    const std::uint64_t one = 1;
    return ::write(line_->fd, &one, sizeof one) == sizeof one;
  }
  Read read(Bytes& buffer, bool) override {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(line_->fd, &count, sizeof count);
    std::lock_guard lock(line_->mutex);
    buffer.insert(buffer.end(), line_->incoming.begin(), line_->incoming.end());
    line_->incoming.clear();
    return Read::Ok;
  }
  void bootloader(bool on) override {
    std::lock_guard lock(line_->mutex);
    line_->line_changes.push_back(on);
    line_->model.set_bootloader(on);
  }

 private:
  std::shared_ptr<ModelLine> line_;
};

std::unique_ptr<SimulatorConfiguration> v4_head(const std::shared_ptr<ModelLine>& line) {
  auto link = SimulatorConnection::attach(std::make_unique<ModelPort>(line), "memory",
                                          SimulatorConnectionType::Usb);
  link.identification().model = 4;
  // Programming saves nothing; the head still gets a folder of its own.
  static const test::TempDir data;
  return std::make_unique<SimulatorConfiguration>("BK1", std::move(link), Channel<Event>::make(), 0x11,
                                                  DataFolder(data.path()));
}

Bytes test_firmware() {
  Bytes firmware(200);
  for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  return firmware;
}

TEST(HeadProgramming, V4ResetByControlLinesBurnsAndLeavesTheBootloader) {
  auto line = std::make_shared<ModelLine>();
  auto owned = v4_head(line);
  SimulatorConfiguration& head = *owned;
  ASSERT_TRUE(head.is_brask4());

  const Bytes firmware = test_firmware();
  const auto burnt = head.page_programmer().burn_firmware(test::hex_image(0x1000, firmware), ProgressReporter{});
  ASSERT_TRUE(burnt.has_value()) << to_string(burnt.error());

  std::lock_guard lock(line->mutex);
  EXPECT_EQ(line->line_changes, (std::vector<bool>{true, false}));
  EXPECT_FALSE(line->model.in_bootloader());
  EXPECT_EQ(line->model.dump(headsim::Memory::Firmware, 0x1000, firmware.size()), firmware);
  for (const auto& frame : line->frames) {
    EXPECT_NE(frame[1], 0x99) << "a line-reset head was sent a restart frame: " << hex_bytes(frame);
  }
}

// A page frame's length is one byte: a bootloader whose pages do not fit one (or that
// has none) gets no page at all, and the burn fails instead of writing garbage.
TEST(HeadProgramming, PageSizeThatNoFrameCanCarryIsRefused) {
  for (const std::uint8_t page_size : {0, 252}) {
    SCOPED_TRACE(static_cast<int>(page_size));
    auto line = std::make_shared<ModelLine>();
    line->page_size = page_size;
    auto head = v4_head(line);
    const auto burnt = head->page_programmer().burn_firmware(test::hex_image(0x1000, test_firmware()), ProgressReporter{});
    EXPECT_FALSE(burnt.has_value());
    std::lock_guard lock(line->mutex);
    for (const auto& frame : line->frames) {
      // The status request shares the page frames' code; pages are longer.
      EXPECT_FALSE(frame.size() > 2 && frame[1] == head_code::kBootloaderStatus) << "a page was sent: " << hex_bytes(frame);
    }
    EXPECT_FALSE(line->model.in_bootloader()) << "the head was left in its bootloader";
  }
}

}  // namespace
}  // namespace bk
