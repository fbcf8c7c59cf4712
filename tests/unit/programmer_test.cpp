// The v5 programmer against the emulated ROM bootloader in memory: the port records the
// line changes a pseudo-terminal cannot carry, and every request the ROM received is
// looked at afterwards.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "rom_bootloader.h"
#include "simulator/brask5_updater.h"
#include "simulator/programmer.h"
#include "simulator/rom_protocol.h"
#include "temp_dir.h"

namespace bk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct RomLine {
  std::mutex mutex;
  headsim::RomBootloader rom;
  Bytes incoming;
  // Grows over the whole run and is not consumed, so requests() can go through it again for
  // another code.
  Bytes written;
  std::vector<std::string> events;  // line changes and speed switches, in order
  // When false, RTS changes fail and leave no event; DTR changes and reopen() still succeed.
  bool lines_work = true;
};

// The worker polls the port's descriptor: an eventfd here, readable while answers wait.
class RomPort final : public ProgrammerPort {
 public:
  explicit RomPort(std::shared_ptr<RomLine> line)
      : line_(std::move(line)), readable_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~RomPort() override { ::close(readable_); }
  int fd() const override { return readable_; }
  std::size_t read(std::uint8_t* buffer, std::size_t size) override {
    std::lock_guard lock(line_->mutex);
    const std::size_t n = std::min(size, line_->incoming.size());
    std::copy_n(line_->incoming.begin(), n, buffer);
    line_->incoming.erase(line_->incoming.begin(), line_->incoming.begin() + static_cast<std::ptrdiff_t>(n));
    if (line_->incoming.empty()) {
      std::uint64_t count = 0;
      (void)::read(readable_, &count, sizeof count);
    }
    return n;
  }
  bool write(const Bytes& bytes) override {
    std::lock_guard lock(line_->mutex);
    line_->written.insert(line_->written.end(), bytes.begin(), bytes.end());
    const Bytes answer = line_->rom.receive(bytes);
    line_->incoming.insert(line_->incoming.end(), answer.begin(), answer.end());
    if (!line_->incoming.empty()) {
      const std::uint64_t one = 1;
      (void)::write(readable_, &one, sizeof one);
    }
    return true;
  }
  bool set_rts(bool on) override { return record(on ? "RTS on" : "RTS off"); }
  bool set_dtr(bool on) override { return record(on ? "DTR on" : "DTR off"); }
  bool reopen(std::uint32_t baud) override { return record("reopen " + std::to_string(baud)); }
  bool discard_input() override { return true; }

 private:
  bool record(std::string event) {
    std::lock_guard lock(line_->mutex);
    if (!line_->lines_work && event.starts_with("RTS")) return false;
    line_->events.push_back(std::move(event));
    return true;
  }
  std::shared_ptr<RomLine> line_;
  int readable_;
};

// The request packets the ROM received, by code.
std::vector<Bytes> requests(RomLine& line, std::uint8_t code) {
  std::lock_guard lock(line.mutex);
  // A new extractor for each call starts at the first written byte and carries nothing over from
  // an earlier call.
  rom::FrameExtractor frames;
  std::vector<Bytes> picked;
  for (auto& packet : frames.feed(line.written)) {
    // The request header has 8 bytes with the code in the second. The size test comes first, so
    // packet[1] is not read from a packet too short to have it.
    if (packet.size() >= 8 && packet[1] == code) picked.push_back(std::move(packet));
  }
  return picked;
}

std::uint32_t word(const Bytes& packet, std::size_t at) {
  // Little-endian: 00 04 00 00 gives 1024. The caller must know that four bytes exist from at on.
  // The top byte is cast before its shift because as an int a value from 0x80 up would run into
  // the sign bit.
  return packet[at] | packet[at + 1] << 8 | packet[at + 2] << 16 | static_cast<std::uint32_t>(packet[at + 3]) << 24;
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes counting(std::size_t size) {
  Bytes bytes(size);
  // Gives 1, 14, 27 and so on modulo 256. As 13 is odd, the pattern repeats only after 256 bytes,
  // so data shifted by a few bytes does not match.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return bytes;
}

class ProgrammerRun : public ::testing::Test {
 protected:
  ProgramOutcome run(bool compressed, const json& partitions) {
    // Set before the programmer exists, while nothing else can be using the ROM, so no lock is
    // taken.
    line_->rom.faults().compressed = compressed;
    Programmer programmer(std::make_unique<RomPort>(line_));
    return programmer.program_firmware({{"partitions", partitions}}, ProgressReporter{});
  }
  std::shared_ptr<RomLine> line_ = std::make_shared<RomLine>();
  test::TempDir dir_;
};

TEST_F(ProgrammerRun, PlainBlocksArePaddedAndCheckedOverTheFileSize) {
  struct File {
    const char* name;
    std::size_t size;
    std::uint32_t offset;
    std::uint32_t blocks;
  };
  const File files[] = {{"a.bin", 1025, 0x10000, 2}, {"b.bin", 1024, 0x20000, 1}, {"c.bin", 0, 0x30000, 0}};
  json partitions = json::array();
  for (const auto& file : files) {
    write_file(dir_ / file.name, counting(file.size));
    partitions.push_back({{"name", file.name}, {"offset", file.offset}, {"file", (dir_ / file.name).string()}});
  }
  const auto outcome = run(false, partitions);
  EXPECT_TRUE(outcome.has_value()) << outcome.error().detail;

  const auto begins = requests(*line_, rom::kFlashBegin);
  const auto md5s = requests(*line_, rom::kFlashMd5);
  ASSERT_EQ(begins.size(), 3u);
  ASSERT_EQ(md5s.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(word(begins[i], 8), files[i].size) << files[i].name;
    EXPECT_EQ(word(begins[i], 12), files[i].blocks) << files[i].name;
    EXPECT_EQ(word(begins[i], 16), 1024u);
    EXPECT_EQ(word(begins[i], 20), files[i].offset);
    EXPECT_EQ(word(md5s[i], 8), files[i].offset);
    EXPECT_EQ(word(md5s[i], 12), files[i].size) << "the check must cover the file, not its padding";
  }
  const auto blocks = requests(*line_, rom::kFlashData);
  ASSERT_EQ(blocks.size(), 3u);
  // The second block of the 1025-byte file: one byte of data, then erased flash.
  const Bytes& last = blocks[1];
  EXPECT_EQ(word(last, 8), 1024u);
  EXPECT_EQ(word(last, 12), 1u);
  EXPECT_EQ(last[24], counting(1025)[1024]);
  EXPECT_EQ(Bytes(last.begin() + 25, last.end()), Bytes(1023, 0xFF));
  EXPECT_EQ(last[4], rom::block_checksum(std::span(last).subspan(24)));
  EXPECT_EQ(requests(*line_, rom::kFlashDeflBegin).size(), 3u) << "compression is tried first";
}

TEST_F(ProgrammerRun, CompressedWhenTheRomTakesItAndLinesInOrder) {
  write_file(dir_ / "app.bin", counting(10000));
  const auto outcome = run(true, json::array({{{"name", "app"}, {"offset", "0x10000"}, {"file", (dir_ / "app.bin").string()}}}));
  EXPECT_TRUE(outcome.has_value()) << outcome.error().detail;
  EXPECT_TRUE(requests(*line_, rom::kFlashData).empty());
  EXPECT_FALSE(requests(*line_, rom::kFlashDeflData).empty());
  EXPECT_EQ(line_->rom.flash().md5_hex(0x10000, 10000), rom::md5_hex(counting(10000)));
  std::lock_guard lock(line_->mutex);
  const std::vector<std::string> expected{
      "RTS on", "DTR off", "RTS off", "DTR on", "DTR off",  // into the ROM bootloader
      "reopen 460800",                                      // the speed switch
      "RTS on",                                             // asserted before the restart
      "RTS on", "DTR off", "DTR on", "DTR off",             // restart
  };
  EXPECT_EQ(line_->events, expected);
}

// The ROM answers a SYNC eight times: the run reports one sync, and the register reads
// after it get their own answers, not a SYNC left in flight.
TEST_F(ProgrammerRun, EightSyncAnswersAreTakenAndTheReadsStayInStep) {
  write_file(dir_ / "app.bin", counting(3000));
  testing::internal::CaptureStdout();
  const auto outcome = run(true, json::array({{{"name", "app"}, {"offset", 0x10000}, {"file", (dir_ / "app.bin").string()}}}));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(outcome.has_value()) << outcome.error().detail;
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = printed.find(text); at != std::string::npos; at = printed.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("SYNC [01, 08, 04, 00, 07, 07, 12, 20, 00, 00, 00, 00]"), 1u) << printed;
  EXPECT_EQ(count("CHIP_DETECT_MAGIC_REG_ADDR: [01, 0a, 04, 00, c6, 07, 00, 00, 00, 00, 00, 00]"), 1u) << printed;
  EXPECT_EQ(count("MAC=7cdfa1123456\n"), 1u) << printed;
  EXPECT_EQ(count("flash_id=0x164020\n"), 1u) << printed;
  EXPECT_EQ(count("Success: MD5 Match OK"), 1u) << printed;
}

// As esptool does for a ROM: the compressed begin announces the erase of whole blocks
// (the MD5 still covers the file), and no FLASH_DEFL_END follows, since on it the ROM
// would leave for the application before the digest.
TEST_F(ProgrammerRun, CompressedEraseIsAnnouncedInWholeBlocksAndNotEnded) {
  const std::pair<std::size_t, std::uint32_t> sizes[] = {{1, 1024}, {1024, 1024}, {1025, 2048}, {10000, 10240}};
  json partitions = json::array();
  std::uint32_t offset = 0x10000;
  for (const auto& [size, erased] : sizes) {
    const std::string name = std::to_string(size) + ".bin";
    write_file(dir_ / name, counting(size));
    partitions.push_back({{"name", name}, {"offset", offset}, {"file", (dir_ / name).string()}});
    offset += 0x10000;
  }
  const auto outcome = run(true, partitions);
  EXPECT_TRUE(outcome.has_value()) << outcome.error().detail;
  const auto begins = requests(*line_, rom::kFlashDeflBegin);
  const auto md5s = requests(*line_, rom::kFlashMd5);
  ASSERT_EQ(begins.size(), std::size(sizes));
  ASSERT_EQ(md5s.size(), std::size(sizes));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(word(begins[i], 8), sizes[i].second) << sizes[i].first << " bytes";
    EXPECT_EQ(word(md5s[i], 12), sizes[i].first) << "the check covers the file";
    EXPECT_EQ(line_->rom.flash().md5_hex(0x10000 * static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(sizes[i].first)),
              rom::md5_hex(counting(sizes[i].first)));
  }
  EXPECT_TRUE(requests(*line_, rom::kFlashDeflEnd).empty());
}

TEST_F(ProgrammerRun, FailingLineEndsTheWorkerAndRequestsTimeOut) {
  line_->lines_work = false;
  Programmer programmer(std::make_unique<RomPort>(line_));
  programmer.send(ProgrammerControl::of(ProgrammerControl::Kind::EnterBootloader));
  // Queued behind a control that fails at its first RTS change, so the worker should be gone
  // before it gets to this request.
  programmer.send(ProgrammerControl::write(rom::sync_command()));
  EXPECT_FALSE(programmer.wait_response(rom::kSync, 300ms).has_value());
  // A missing response alone could also mean a lost answer; that no sync request was written shows
  // it never went out.
  EXPECT_TRUE(requests(*line_, rom::kSync).empty()) << "the worker went on after a failed line change";
}

// How a run fails decides what comes next: a missing digest means the ROM stopped
// listening, so the run ends there; any other partition's failure lets the next one be
// written. Only a flash that holds something else than its file is a verify failure of
// the head; the detail is the text the log shows.
struct FailureCase {
  const char* name;
  std::function<void(headsim::RomFaults&)> fault;
  // The partitions' entries, given the paths of two files that exist.
  std::function<json(const std::string&, const std::string&)> partitions;
  ProgramFailure::Kind kind;
  std::uint32_t partition;
  const char* detail_start;
  std::size_t partitions_begun;
  SimulatorError::Kind head_error;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

json two_partitions(const std::string& a, const std::string& b) {
  return json::array({{{"name", "a"}, {"offset", 0x10000}, {"file", a}},
                      {{"name", "b"}, {"offset", 0x20000}, {"file", b}}});
}

const FailureCase kFailureCases[] = {
    {"Md5Mismatch", [](headsim::RomFaults& f) { f.corrupt_blocks.insert(0); }, two_partitions,
     ProgramFailure::Kind::Md5Mismatch, 1, "MD5 MISMATCH: device_md5=", 2, SimulatorError::VerifyError},
    {"NoMd5Answer", [](headsim::RomFaults& f) { f.drops[rom::kFlashMd5] = 1; }, two_partitions,
     ProgramFailure::Kind::NoMd5Answer, 1, "Failed to get MD5", 1, SimulatorError::CommsError},
    {"NoBlockAnswer", [](headsim::RomFaults& f) { f.drops[rom::kFlashDeflData] = 1; }, two_partitions,
     ProgramFailure::Kind::NoBlockAnswer, 1, "No answer to flash data block 0", 2, SimulatorError::CommsError},
    {"NoFlashId", [](headsim::RomFaults& f) { f.drops[rom::kWriteReg] = 1; }, two_partitions,
     ProgramFailure::Kind::NoFlashId, 0, "the flash id could not be read", 0, SimulatorError::CommsError},
    {"FileUnreadable", [](headsim::RomFaults&) {},
     [](const std::string& a, const std::string& b) { return two_partitions(a, b + ".missing"); },
     ProgramFailure::Kind::FileUnreadable, 2, "Error opening ", 1, SimulatorError::CommsError},
    {"BadOffset", [](headsim::RomFaults&) {},
     [](const std::string& a, const std::string& b) {
       json partitions = two_partitions(a, b);
       partitions[0]["offset"] = "10k";
       return partitions;
     },
     ProgramFailure::Kind::BadOffset, 1, "Error parsing offset value", 1, SimulatorError::CommsError},
    {"NotAPartition", [](headsim::RomFaults&) {},
     [](const std::string& a, const std::string& b) {
       json partitions = two_partitions(a, b);
       partitions[0] = 42;
       return partitions;
     },
     ProgramFailure::Kind::NotAPartition, 1, "not a partition", 1, SimulatorError::CommsError},
};

class ProgrammerFailure : public ProgrammerRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProgrammerFailure, KindPartitionAndWhetherTheRunGoesOn) {
  const FailureCase& c = GetParam();
  write_file(dir_ / "a.bin", counting(3000));
  write_file(dir_ / "b.bin", counting(2000));
  {
    std::lock_guard lock(line_->mutex);
    c.fault(line_->rom.faults());
  }
  const auto outcome = run(true, c.partitions((dir_ / "a.bin").string(), (dir_ / "b.bin").string()));
  ASSERT_FALSE(outcome.has_value());
  const ProgramFailure& failure = outcome.error();
  EXPECT_EQ(failure.kind, c.kind) << failure.detail;
  EXPECT_EQ(failure.partition, c.partition) << failure.detail;
  EXPECT_TRUE(failure.detail.starts_with(c.detail_start)) << failure.detail;
  EXPECT_EQ(requests(*line_, rom::kFlashDeflBegin).size(), c.partitions_begun);
  EXPECT_EQ(simulator_error_of(failure), c.head_error);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ProgrammerFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bk
