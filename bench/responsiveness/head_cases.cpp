// The head scenarios: firmware for a v4 and a v5 head, calibration writes and a status
// request to a head that went silent, each on a bkheadsim pseudo-terminal.
#include <filesystem>
#include <fstream>

#include "../firmware_images.h"
#include "cases.h"
#include "intel_hex.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A head of the model, the agent searching its port, and the head's serial once found.
std::expected<std::string, std::string> agent_with_head(Stage& stage, const std::string& model,
                                                        std::vector<std::string> agent_args = {}) {
  if (auto head = add_head(stage, model); !head) return std::unexpected(head.error());
  if (auto started = start_agent(stage, std::move(agent_args)); !started) return std::unexpected(started.error());
  return only_head(stage);
}

Staged v4_burn() {
  auto stage = std::make_unique<Stage>();
  const auto serial = agent_with_head(*stage, "v4");
  if (!serial) return std::unexpected(serial.error());
  // The whole application area, 480 pages of 128 bytes, written and read back.
  Bytes image(0xF000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  stage->command = {{"cmd", "simfirmware"}, {"sim", *serial}, {"hex", bk::test::hex_image(0, image)}};
  stage->completion = progress_complete();
  // A v4 head enters its bootloader by its reset lines, which a pseudo-terminal lacks:
  // the emulator is told to restart into it as they would make it (during the agent's
  // one-second wait after the reset).
  stage->after_sending = [head = stage->heads.front().get()] { (void)head->control("bootloader on"); };
  return stage;
}

Staged v5_update() {
  auto stage = std::make_unique<Stage>();
  stage->ui = std::make_unique<bk::test::TempDir>();
  const fs::path folder = stage->ui->path() / "firmware" / "brask5" / "1.2.0";
  fs::create_directories(folder);
  write_bytes(folder / "boot.bin", firmware_like_image(3000, 1));
  write_bytes(folder / "app.bin", firmware_like_image(200 * 1024 + 17, 2));
  bk::test::write_file(folder / "manifest.json", R"({"partitions": [
      {"name": "bootloader", "offset": "0x1000", "file": "boot.bin"},
      {"name": "app", "offset": "0x10000", "file": "app.bin"}]})");
  const auto serial = agent_with_head(*stage, "v5m6", {"--ui", stage->ui->path().string()});
  if (!serial) return std::unexpected(serial.error());
  if (auto connected = connect_ready(*stage, *serial); !connected) return std::unexpected(connected.error());
  stage->command = {{"cmd", "simfirmware"}, {"sim", *serial}, {"auto", true}};
  stage->completion = progress_complete();
  return stage;
}

// The main calibration file bring-up saved, cloned back into the head's flash.
Staged calibration_clone() {
  auto stage = std::make_unique<Stage>();
  const auto serial = agent_with_head(*stage, "v4");
  if (!serial) return std::unexpected(serial.error());
  if (auto ready = bring_up(*stage, *serial); !ready) return std::unexpected(ready.error());
  std::string saved;
  for (const auto& entry : fs::directory_iterator(stage->agent->data().path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("BK") && name.ends_with(".bkf")) saved = entry.path().stem().string();
  }
  if (saved.empty()) return std::unexpected(std::string("bring-up saved no calibration file"));
  stage->command = {{"cmd", "simcalibrate"}, {"sim", *serial}, {"clone", saved}};
  stage->completion = progress_complete();
  return stage;
}

// A whole 512-byte EEPROM image from a file.
Staged eeprom_write() {
  auto stage = std::make_unique<Stage>();
  const auto serial = agent_with_head(*stage, "v4");
  if (!serial) return std::unexpected(serial.error());
  if (auto connected = connect_ready(*stage, *serial); !connected) return std::unexpected(connected.error());
  write_bytes(stage->agent->data() / "BK7.bke", firmware_like_image(512, 7));
  stage->command = {{"cmd", "simcalibrate"}, {"sim", *serial}, {"clone", "7"}, {"cal", "eeprom"}};
  stage->completion = progress_complete();
  return stage;
}

Staged silent_status() {
  auto stage = std::make_unique<Stage>();
  const auto serial = agent_with_head(*stage, "v5m6");
  if (!serial) return std::unexpected(serial.error());
  if (auto connected = connect_ready(*stage, *serial); !connected) return std::unexpected(connected.error());
  if (!stage->heads.front()->control("reply 96 none")) {
    return std::unexpected(std::string("the emulator refused to go silent"));
  }
  stage->command = {{"cmd", "simstatus"}, {"sim", *serial}};
  // The status answer or an error; today a silent head gets neither, only a log line.
  stage->completion.final_message = [](const json& v) {
    const std::string response = v.value("response", "");
    return response == "simstatus" || response == "agenterror";
  };
  stage->completion.may_answer_nothing = true;
  return stage;
}

}  // namespace

std::vector<Case> head_cases() {
  return {
      {"v4-burn", "simfirmware hex, 480 pages, v4 head", v4_burn},
      {"v5-update", "simfirmware auto, 203 KiB, v5 ROM", v5_update},
      {"calibration-clone", "simcalibrate clone BK{n}.bkf", calibration_clone},
      {"eeprom-write", "simcalibrate clone .bke, 512 B", eeprom_write},
      {"silent-status", "simstatus, head silent", silent_status},
  };
}

}  // namespace bench
