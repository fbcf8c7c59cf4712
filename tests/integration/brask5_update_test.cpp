// A v5 head's firmware update end to end: the agent lets go of the head's port, the
// emulated head's ROM bootloader takes the manifest's partitions, and the head comes
// back in its application on a reopened link. The same emulated ROM is first flashed by
// the standard tool, esptool-js (tests/esptool, installed by scripts/setup), which keeps
// the emulator honest: what the agent's programmer meets is what a real chip answers.

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "heads_fixture.h"
#include "program_path.h"
#include "simulator/rom_protocol.h"
#include "temp_dir.h"

namespace bk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Firmware-like content: runs of code-like bytes with some noise, so that it
// compresses the way real images do (not all zeros).
Bytes image(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = (i % 64) < 40 ? static_cast<std::uint8_t>("movw r1, r2; call 0x1234; ret; "[i % 32]) : static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Brask5Update : public Heads {
 protected:
  void SetUp() override {
    Heads::SetUp();
    std::filesystem::create_directories(folder_);
    write_bytes(folder_ / "boot.bin", boot_);
    write_bytes(folder_ / "app.bin", app_);
    test::write_file(folder_ / "manifest.json", R"({"partitions": [
        {"name": "bootloader", "offset": "0x1000", "file": "boot.bin"},
        {"name": "app", "offset": 65536, "file": "app.bin"}]})");
  }

  // Starts a v5m6 head (unless one runs) and the agent serving ui_; the head's serial.
  std::string start(std::vector<std::string> head_args = {}) {
    if (head_ == nullptr) head_ = &add_head("v5m6", std::move(head_args));
    start_agent({"--ui", ui_.path().string()});
    const std::string serial = only_head();
    connect_head(client(), serial);
    return serial;
  }

  // The progress messages of the update up to its completion.
  std::vector<json> update(const std::string& serial) {
    EXPECT_TRUE(client().send(json({{"cmd", "simfirmware"}, {"sim", serial}, {"auto", true}}).dump()));
    std::vector<json> seen;
    const auto done = client().wait_for([&](const json& v) {
      // The command's own answer may overtake the last progress (another thread).
      if (v.value("response", "") == "agenterror") error_ = v;
      if (v.value("response", "") != "progress") return false;
      seen.push_back(v);
      return v.value("complete", false);
    }, 90s);
    EXPECT_TRUE(done.has_value()) << agent().log();
    return seen;
  }

  // The command's error answer, seen during the update or after it.
  std::optional<json> update_error() {
    if (!error_) error_ = client().wait_for_response("agenterror", 10s);
    return error_;
  }

  std::string rom_md5(unsigned offset, std::size_t size) {
    return head_->control_answer("rom md5 " + std::to_string(offset) + " " + std::to_string(size));
  }

  // The programmer's lines of the agent's log, for a failure message.
  std::string programmer_log() {
    std::istringstream in(agent().log());
    std::string line, lines;
    while (std::getline(in, line)) {
      if (line.find("programm") != std::string::npos) lines += line + "\n";
    }
    return lines;
  }

  // The head answers its application again, over the link the agent reopened.
  void expect_head_back(const std::string& serial) {
    EXPECT_EQ(head_->control_answer("rom state").rfind("application", 0), 0u);
    ASSERT_TRUE(client().send(json({{"cmd", "simstatus"}, {"sim", serial}}).dump()));
    EXPECT_TRUE(client().wait_for_response("simstatus", 10s).has_value()) << "the head link was not reopened";
  }

  TempDir ui_;
  std::filesystem::path folder_ = ui_.path() / "firmware" / "brask5" / "1.2.0";
  Bytes boot_ = image(3000, 1);
  Bytes app_ = image(200 * 1024 + 17, 2);
  HeadEmulator* head_ = nullptr;
  std::optional<json> error_;
};

TEST_F(Brask5Update, CompressedAndPlainUpdatesWriteEveryPartition) {
  const std::string serial = start();
  for (const bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    ASSERT_TRUE(head_->control(compressed ? "rom compressed on" : "rom compressed off"));
    app_ = image(app_.size(), compressed ? 2 : 3);  // each run writes something new
    write_bytes(folder_ / "app.bin", app_);
    const auto progress = update(serial);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), json({{"response", "progress"}, {"complete", true}, {"error", 0}})) << agent().log();
    std::size_t app_blocks = 0;
    for (const auto& v : progress) {
      if (v.value("phase", "") == "program" && v.value("partition", "") == "app") app_blocks = v["total"];
    }
    // 200 KiB + 17 bytes take 201 plain blocks; compressed they take fewer.
    if (compressed) {
      EXPECT_LT(app_blocks, 201u);
    } else {
      EXPECT_EQ(app_blocks, 201u);
    }
    // The ROM's own digest of what it stored is the files'.
    EXPECT_EQ(rom_md5(0x1000, boot_.size()), rom::md5_hex(boot_));
    EXPECT_EQ(rom_md5(0x10000, app_.size()), rom::md5_hex(app_));
    // Brought up again from its new firmware, and every client told.
    const auto listed = client().wait_for([&](const json& v) {
      return v.value("response", "") == "simulators" && v["simulators"].size() == 1 &&
             v["simulators"][0]["serial"] == serial && v["simulators"][0]["state"] == 4;
    }, 30s);
    EXPECT_TRUE(listed.has_value()) << "the updated head was not read again";
    expect_head_back(serial);
  }
}

// esptool-js without its flasher stub, as far as a ROM lets it go: it connects (eight
// SYNC answers with a non-zero value: no stub running), detects an ESP32-S2, reads the
// MAC and the flash id, changes speed, writes an image compressed and plain, asks the ROM
// for their MD5 and leaves flash mode. Then the agent updates the same emulated head.
TEST_F(Brask5Update, StandardFlashingToolAndTheAgentBothFlashTheEmulatedRom) {
  const auto node = find_program("node");
  ASSERT_TRUE(node.has_value()) << "node is not installed: run scripts/setup";
  const std::filesystem::path tool = BK_ESPTOOL_DIR;
  ASSERT_TRUE(std::filesystem::exists(tool / "node_modules" / "esptool-js" / "package.json"))
      << "esptool-js is not installed in " << tool << ": run scripts/setup";
  head_ = &add_head("v5m6");
  const Bytes firmware = image(256 * 1024, 7);
  const auto firmware_path = ui_.path() / "esptool.bin";
  write_bytes(firmware_path, firmware);

  TempDir output;
  ChildProcess run(*node, {(tool / "flash_rom.mjs").string(), head_->device(), firmware_path.string(), "0x10000"},
                   output.path());
  ASSERT_EQ(run.wait_for(90s), 0) << run.out() << run.err();
  std::istringstream lines(run.out());
  std::map<std::string, std::string> said;
  for (std::string line; std::getline(lines, line);) {
    if (const auto colon = line.find(": "); colon != std::string::npos) said[line.substr(0, colon)] = line.substr(colon + 2);
  }
  EXPECT_EQ(said["chip"], "ESP32-S2") << run.out();
  EXPECT_EQ(said["stub detected"], "false") << "a SYNC value of 0 says a stub runs";
  EXPECT_EQ(said["autodetection retried"], "false") << "GET_SECURITY_INFO was not answered as an ESP32-S2 does";
  EXPECT_EQ(said["mac"], "7c:df:a1:12:34:56");
  EXPECT_EQ(said["baud"], "460800");
  EXPECT_EQ(said["flash id"], "164020");
  EXPECT_EQ(said["flash size"], "4MB");
  EXPECT_NE(said["written"].find("Wrote 262144 bytes ("), std::string::npos) << said["written"];
  EXPECT_EQ(said["md5"], rom::md5_hex(firmware));
  EXPECT_EQ(said["verified"], "true");
  EXPECT_EQ(said["plain verified"], "true");
  EXPECT_EQ(rom_md5(0x110000, firmware.size()), rom::md5_hex(firmware));
  EXPECT_EQ(said["left flash mode"], "true");
  EXPECT_EQ(rom_md5(0x10000, firmware.size()), rom::md5_hex(firmware));
  EXPECT_EQ(head_->control_answer("rom state").rfind("application", 0), 0u) << "FLASH_END runs the application";

  const std::string serial = start();
  const auto progress = update(serial);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), json({{"response", "progress"}, {"complete", true}, {"error", 0}})) << agent().log();
  EXPECT_EQ(rom_md5(0x1000, boot_.size()), rom::md5_hex(boot_));
  EXPECT_EQ(rom_md5(0x10000, app_.size()), rom::md5_hex(app_));
  expect_head_back(serial);
}

// An erase that takes longer than the fixed 10 s wait, as a large partition's does on a
// real flash chip: the wait grows with the partition as esptool's does.
TEST_F(Brask5Update, SlowEraseOfALargePartitionIsWaitedFor) {
  app_ = image(512 * 1024, 4);
  write_bytes(folder_ / "app.bin", app_);
  // 24 s a MiB: 12 s for the app's 512 KiB, 0.1 s for the bootloader's 3000 bytes.
  const std::string serial = start();
  ASSERT_TRUE(head_->control("rom erase-time 24000"));
  const auto progress = update(serial);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), json({{"response", "progress"}, {"complete", true}, {"error", 0}})) << programmer_log();
  std::size_t app_blocks = 0;
  for (const auto& v : progress) {
    if (v.value("phase", "") == "program" && v.value("partition", "") == "app") app_blocks = v["total"];
  }
  // An erase answer taken for missing would have made the run fall back to 512 plain blocks.
  EXPECT_GT(app_blocks, 0u);
  EXPECT_LT(app_blocks, 512u) << "the compressed begin's late answer was not waited for";
  EXPECT_EQ(rom_md5(0x1000, boot_.size()), rom::md5_hex(boot_));
  EXPECT_EQ(rom_md5(0x10000, app_.size()), rom::md5_hex(app_));
  expect_head_back(serial);
}

TEST_F(Brask5Update, Md5MismatchIsAFailureAndTheHeadComesBack) {
  const std::string serial = start();
  ASSERT_TRUE(head_->control("rom corrupt-block 0"));
  const auto progress = update(serial);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["error"], 1) << "the damaged first partition was not named";
  const auto answer = update_error();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["msg"], "unknown error");
  EXPECT_NE(agent().log().find("MD5 MISMATCH"), std::string::npos) << programmer_log();
  expect_head_back(serial);
}

TEST_F(Brask5Update, SilentBootloaderEndsAndTheLinkIsReopened) {
  const std::string serial = start();
  ASSERT_TRUE(head_->control("rom silent on"));
  const auto progress = update(serial);
  ASSERT_FALSE(progress.empty());
  EXPECT_NE(progress.back()["error"], 0);
  EXPECT_TRUE(update_error().has_value());
  ASSERT_TRUE(head_->control("rom silent off"));
  expect_head_back(serial);
}

TEST_F(Brask5Update, WithoutAManifestNothingIsWritten) {
  const std::string serial = start();
  std::filesystem::remove(folder_ / "manifest.json");
  EXPECT_FALSE(answer_of(client(), {{"cmd", "simfirmware"}, {"sim", serial}, {"auto", true}}).has_value());
  EXPECT_NE(agent().log().find("Auto update - no firmware available"), std::string::npos);
  EXPECT_EQ(head_->control_answer("rom state").rfind("application", 0), 0u);
}

}  // namespace
}  // namespace bk::test
