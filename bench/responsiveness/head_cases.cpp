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

enum class Connection {
  Found,     // as the search left it, link open
  Ready,     // "simconnect" with "ready"
  BroughtUp  // "simconnect" and its whole bring-up
};

// Readies the command for the head's serial; the completion is a finished progress
// unless it says otherwise.
using Prepare = std::function<std::expected<void, std::string>(Stage&, const std::string& serial)>;

// A head of the model, the agent searching its port, the head found and connected as
// asked, then the command prepared.
Staged head_case(std::unique_ptr<Stage> stage, const std::string& model, Connection connection,
                 const Prepare& prepare, std::vector<std::string> agent_args = {}) {
  if (auto head = add_head(*stage, model); !head) return std::unexpected(head.error());
  if (auto started = start_agent(*stage, std::move(agent_args)); !started) return std::unexpected(started.error());
  const auto serial = only_head(*stage);
  if (!serial) return std::unexpected(serial.error());
  std::expected<void, std::string> connected;
  if (connection == Connection::Ready) connected = connect_ready(*stage, *serial);
  if (connection == Connection::BroughtUp) connected = bring_up(*stage, *serial);
  if (!connected) return std::unexpected(connected.error());
  stage->completion = progress_complete();
  if (auto prepared = prepare(*stage, *serial); !prepared) return std::unexpected(prepared.error());
  return stage;
}

}  // namespace

Staged v4_burn() {
  return head_case(std::make_unique<Stage>(), "v4", Connection::Found,
                   [](Stage& stage, const std::string& serial) -> std::expected<void, std::string> {
    // The whole application area, 480 pages of 128 bytes, written and read back.
    Bytes image(0xF000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
    stage.command = {{"cmd", "simfirmware"}, {"sim", serial}, {"hex", bk::test::hex_image(0, image)}};
    // A v4 head enters its bootloader by its reset lines, which a pseudo-terminal lacks:
    // the emulator is told to restart into it as they would make it (during the
    // agent's one-second wait after the reset).
    stage.after_sending = [head = stage.heads.front().get()] { (void)head->control("bootloader on"); };
    return {};
  });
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
  const std::string ui = stage->ui->path().string();
  return head_case(std::move(stage), "v5m6", Connection::Ready,
                   [](Stage& staged, const std::string& serial) -> std::expected<void, std::string> {
    staged.command = {{"cmd", "simfirmware"}, {"sim", serial}, {"auto", true}};
    return {};
  }, {"--ui", ui});
}

// The main calibration file bring-up saved, cloned back into the head's flash.
Staged calibration_clone() {
  return head_case(std::make_unique<Stage>(), "v4", Connection::BroughtUp,
                   [](Stage& stage, const std::string& serial) -> std::expected<void, std::string> {
    std::string saved;
    for (const auto& entry : fs::directory_iterator(stage.agent->data().path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("BK") && name.ends_with(".bkf")) saved = entry.path().stem().string();
    }
    if (saved.empty()) return std::unexpected(std::string("bring-up saved no calibration file"));
    stage.command = {{"cmd", "simcalibrate"}, {"sim", serial}, {"clone", saved}};
    return {};
  });
}

// A whole 512-byte EEPROM image from a file.
Staged eeprom_write() {
  return head_case(std::make_unique<Stage>(), "v4", Connection::Ready,
                   [](Stage& stage, const std::string& serial) -> std::expected<void, std::string> {
    write_bytes(stage.agent->data() / "BK7.bke", firmware_like_image(512, 7));
    stage.command = {{"cmd", "simcalibrate"}, {"sim", serial}, {"clone", "7"}, {"cal", "eeprom"}};
    return {};
  });
}

Staged silent_status() {
  return head_case(std::make_unique<Stage>(), "v5m6", Connection::Ready,
                   [](Stage& stage, const std::string& serial) -> std::expected<void, std::string> {
    if (!stage.heads.front()->control("reply 96 none")) {
      return std::unexpected(std::string("the emulator refused to go silent"));
    }
    stage.command = {{"cmd", "simstatus"}, {"sim", serial}};
    // The status answer or the agenterror saying the head did not answer in time.
    stage.completion.final_message = [](const json& v) {
      const std::string response = v.value("response", "");
      return response == "simstatus" || response == "agenterror";
    };
    stage.completion.failed = nullptr;
    return {};
  });
}

}  // namespace bench
