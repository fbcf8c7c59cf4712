// The head protocol's wire tables as literal bytes: every frame the agent builds, every
// reply and event it decodes, and what the head emulator answers and sends, are held to
// the same literals. Agent and emulator share their codes (common/head_codes.h), so a
// wrong shared code would pass a test of the one against the other; it fails here.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/head_codes.h"
#include "common/head_identification.h"
#include "common/head_replies.h"
#include "head_events.h"
#include "head_model.h"
#include "simulator/commands.h"
#include "simulator/configuration.h"
#include "simulator/link_port.h"
#include "temp_dir.h"

namespace bk {
namespace {

using namespace std::chrono_literals;

// n zero bytes after the given ones.
Bytes with_zeros(Bytes bytes, std::size_t n) {
  bytes.insert(bytes.end(), n, 0x00);
  return bytes;
}

std::string hex(const Bytes& bytes) { return hex_bytes(bytes); }

struct FrameRow {
  const char* label;
  std::optional<Bytes> built;
  Bytes wire;
};

TEST(WireTable, EveryCommandFrameTheAgentBuilds) {
  const std::array<std::uint8_t, 3> three{0x11, 0x22, 0x33};
  const std::array<std::uint8_t, 16> sixteen{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::array<std::uint8_t, 2> two{0xAB, 0xCD};
  Bytes connect = with_zeros({0x44, 0x9F, 0x03, 0x00, 'n', 'e', 't'}, 29);
  connect.insert(connect.end(), {'p', 'w'});
  connect.insert(connect.end(), 30, 0x00);
  Bytes quil = with_zeros({0x0F, 0x97, 0x04}, 9);
  quil.insert(quil.end(), three.begin(), three.end());
  const std::vector<FrameRow> rows = {
      {"flash file information", SimulatorCommand::read_flash_file_info(), {0x02, 0x80}},
      {"flash page", SimulatorCommand::read_flash_page(0xD080), {0x04, 0x80, 0x80, 0xD0}},
      {"flash write", SimulatorCommand::write_flash(0x0102, three), {0x07, 0x80, 0x02, 0x01, 0x11, 0x22, 0x33}},
      {"point both heads", SimulatorCommand::point_both(0x1234, 0x0567, true, 0x2345, 0x0678, false),
       {0x0A, 0x81, 0x34, 0x12, 0x67, 0x85, 0x45, 0x23, 0x78, 0x06}},
      {"events, extended", SimulatorCommand::enable_events(1, 2, true, 3), {0x05, 0x8A, 0x01, 0x02, 0x03}},
      {"events, short", SimulatorCommand::enable_events(1, 2, false, 3), {0x04, 0x8A, 0x01, 0x02}},
      {"events", SimulatorCommand::events(0x0F, 0x0F), {0x04, 0x8A, 0x0F, 0x0F}},
      {"control byte", SimulatorCommand::set_control(0x4C), {0x03, 0x8D, 0x4C}},
      {"laser", SimulatorCommand::control_laser(1), {0x03, 0x8D, 0x05}},
      {"lasers, second only", SimulatorCommand::control_lasers(2, 1), {0x03, 0x8D, 0x0A}},
      {"lasers, first only", SimulatorCommand::control_lasers(1, 2), {0x03, 0x8D, 0x05}},
      {"lasers, neither", SimulatorCommand::control_lasers(2, 2), {0x03, 0x8D, 0x00}},
      {"LED on", SimulatorCommand::set_led_command(true), {0x03, 0x8D, 0x50}},
      {"LED off", SimulatorCommand::set_led_command(false), {0x03, 0x8D, 0x40}},
      {"red on, green off", SimulatorCommand::set_redgreen_led_command(1, 0), {0x03, 0x8D, 0xD0}},
      {"power LED", SimulatorCommand::set_power_led_command(), {0x04, 0x8D, 0xC0, 0x01}},
      {"identification", SimulatorCommand::request_status(), {0x02, 0x84}},
      {"EEPROM block", SimulatorCommand::read_eeprom(0x0180), {0x04, 0x88, 0x80, 0x01}},
      {"servo offsets", SimulatorCommand::read_servo_offsets(), {0x04, 0x88, 0x00, 0x00}},
      {"EEPROM write", SimulatorCommand::write_eeprom(0x0064, two), {0x06, 0x89, 0x64, 0x00, 0xAB, 0xCD}},
      {"addressed write, 32-bit address", SimulatorCommand::write_data(0x98, 0x001C, two),
       {0x08, 0x98, 0x1C, 0x00, 0x00, 0x00, 0xAB, 0xCD}},
      {"open imager", SimulatorCommand::open_imager(2, 1), {0x05, 0x86, 0x02, 0x01, 0x00}},
      {"imager query", SimulatorCommand::query_imagers(1, 2), {0x04, 0x87, 0x01, 0x02}},
      {"imager flash start, programming", SimulatorCommand::program_imager_start(2, true), {0x03, 0x8E, 0x01}},
      {"imager flash start, a client's", SimulatorCommand::program_imager_start(1, false), {0x03, 0x8E, 0x80}},
      {"imager flash end", SimulatorCommand::program_imager_end(), {0x02, 0x8E}},
      {"imager flash read", SimulatorCommand::program_imager_read(0x0810), {0x04, 0x8E, 0x10, 0x08}},
      {"imager signature", SimulatorCommand::program_imager_read_signature(2), {0x06, 0x8E, 0x01, 0x00, 0x00, 0x00}},
      {"imager flash write", SimulatorCommand::program_imager_write(0x0800, sixteen),
       {0x14, 0x8E, 0x00, 0x08, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"firmware page read", SimulatorCommand::read_firmware(true, 0x1080), {0x04, 0x8F, 0x80, 0x10}},
      {"firmware read, no page", SimulatorCommand::read_firmware(false, 0), {0x02, 0x8F}},
      {"bootloader information", SimulatorCommand::request_bootloader_status(), {0x02, 0x8F}},
      {"imager EEPROM read", SimulatorCommand::imager_eeprom_read(2), {0x03, 0x90, 0x02}},
      {"imager EEPROM write", SimulatorCommand::imager_eeprom_write(1, 4, two), {0x06, 0x91, 0x01, 0x04, 0xAB, 0xCD}},
      {"special flags", SimulatorCommand::special_flags(1), {0x03, 0x94, 0x01}},
      {"hardware status", SimulatorCommand::request_hardware_status(false, 0), {0x02, 0x96}},
      {"hardware status with argument", SimulatorCommand::request_hardware_status(true, 7), {0x03, 0x96, 0x07}},
      {"gun adapter", SimulatorCommand::quil_command(three), quil},
      {"gun motion", SimulatorCommand::gun_motion(1), {0x03, 0x9A, 0x01}},
      {"clear trajectory", SimulatorCommand::clear_trajectory(1, 0x0190), {0x05, 0xA0, 0x01, 0x90, 0x01}},
      {"launch", SimulatorCommand::launch(3), {0x03, 0xA2, 0x03}},
      {"WiFi connection", SimulatorCommand::connection_query_command(), {0x02, 0x9F}},
      {"WiFi scan", SimulatorCommand::wifi_scan_command(), {0x03, 0x9F, 0x01}},
      {"WiFi network", SimulatorCommand::wifi_info_command(4), {0x04, 0x9F, 0x02, 0x04}},
      {"WiFi connect", SimulatorCommand::wifi_connect_command("net", "pw"), connect},
      {"target start", SimulatorCommands::init_target_command(), {0x02, 0x8C}},
      {"servos stop", SimulatorCommands::stop_servos_command(), {0x02, 0x83}},
      {"targets stop", SimulatorCommands::stop_targets_command(0x0F), {0x03, 0x85, 0x0F}},
      {"long EEPROM read", SimulatorCommands::read_data_command(0x0100, 0x2C),
       {0x08, 0x88, 0x00, 0x01, 0x00, 0x00, 0x2C, 0x00}},
      {"acoustic threshold", SimulatorCommands::set_acoustic_release_threshold_command(5), {0x03, 0x8B, 0x05}},
      {"imager registers", SimulatorCommands::write_imager_data_command(1, 0x20, 0x30), {0x05, 0x86, 0x01, 0x20, 0x30}},
      {"open imager (v4 set)", SimulatorCommands::open_imager_command(1, 2), {0x05, 0x86, 0x01, 0x02, 0x00}},
      {"imagers, one", SimulatorCommands::read_imagers_command(1), {0x04, 0x87, 0x01, 0x02}},
      {"imagers, both", SimulatorCommands::read_imagers_command(2), {0x04, 0x87, 0x03, 0x02}},
      {"imager read end", SimulatorCommands::read_imager_end(), {0x02, 0x8E}},
      {"imager flash page", SimulatorCommands::read_imager_flash_page_command(2), {0x03, 0x8E, 0x01}},
      {"imager flash address", SimulatorCommands::read_imager_flash_addr_command(0x0820), {0x04, 0x8E, 0x20, 0x08}},
      {"imager signature (v4 set)", SimulatorCommands::read_imager_signature_command(1), {0x06, 0x8E, 0x01, 0x00, 0x00, 0x00}},
      {"both points, head 2 first",
       SimulatorCommands::sim_point_command({{0x1000, 0x0200, 1, true}, {0x3000, 0x0400, 2, false}}, 1),
       {0x0A, 0x81, 0x00, 0x30, 0x00, 0x04, 0x00, 0x10, 0x00, 0x82}},
      {"imager value a", SimulatorCommands::imager_command(1, 0x10, true, 0x33, false, 0), {0x05, 0x86, 0x01, 0x11, 0x33}},
      {"imager value b", SimulatorCommands::imager_command(2, 0x10, false, 0, true, 0x44), {0x05, 0x86, 0x02, 0x12, 0x44}},
      {"restart into the bootloader", SimulatorCommands::restart_command(1), {0x03, 0x99, 0x01}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(row.built.has_value());
    EXPECT_EQ(hex(*row.built), hex(row.wire));
  }
}

// A reply the emulator gives to a request, as literal bytes.
struct ReplyRow {
  const char* label;
  headsim::Model model;
  Bytes request;
  Bytes reply;
};

// The index record of the emulator's main calibration file: 98 bytes with two heads.
const std::vector<ReplyRow> kReplies = {
    {"identification, v5 model 6", headsim::Model::V5M6, {0x02, 0x84},
     {0x0E, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x03, 0x11, 0x06}},
    {"hardware status", headsim::Model::V5M6, {0x02, 0x96}, {0x07, 0xCC, 0x50, 0x01, 0x02, 0x03, 0x04}},
    {"flash file information", headsim::Model::V5M6, {0x02, 0x80},
     {0x09, 0x60, 0x00, 0xD0, 0x80, 0xD0, 0x62, 0x00, 0x80}},
    {"imager query", headsim::Model::V5M6, {0x04, 0x87, 0x03, 0x02},
     {0x13, 0x77, 0x03, 0x01, 0x01, 0xC3, 0x00, 0x08, 0x21, 0x00, 0x00, 0x02, 0x01, 0xC3, 0x00, 0x08, 0x21, 0x00, 0x00}},
    {"imager flash start", headsim::Model::V5M6, {0x03, 0x8E, 0x00}, {0x02, 0x55}},
    {"imager signature", headsim::Model::V5M6, {0x06, 0x8E, 0x00, 0x00, 0x00, 0x00}, {0x05, 0xE0, 0x1E, 0x92, 0x05}},
    {"acoustic threshold", headsim::Model::V5M6, {0x03, 0x8B, 0x05}, {0x03, 0xBB, 0x40}},
    {"trajectory upload", headsim::Model::V5M6, {0x06, 0xA1, 0x01, 0x00, 0x10, 0x20}, {0x02, 0x11}},
    {"targets stop", headsim::Model::V5M6, {0x03, 0x85, 0x0F}, {0x02, 0x55}},
    {"WiFi connection, not on WiFi", headsim::Model::V5M6, {0x02, 0x9F}, {0x03, 0xCF, 0x00}},
    {"bootloader information asked of the application", headsim::Model::V5M6, {0x02, 0x8F}, {0x02, 0xFF}},
    {"bootloader information", headsim::Model::Bootloader, {0x02, 0x8F},
     {0x08, 0xF0, 0x03, 0x80, 0x00, 0x10, 0xF0, 0x1E}},
};

TEST(WireTable, TheEmulatorAnswersWithTheLiteralReplies) {
  for (const auto& row : kReplies) {
    SCOPED_TRACE(row.label);
    headsim::HeadConfig config;
    config.model = row.model;
    headsim::HeadModel head(config);
    const auto answer = head.answer(row.request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(hex(*answer), hex(row.reply));
  }
  // An EEPROM block: 128 bytes under 82 88, the servo offsets 9000 and 7200 first.
  headsim::HeadModel head{headsim::HeadConfig{}};
  const auto block = head.answer({0x04, 0x88, 0x00, 0x00});
  ASSERT_TRUE(block.has_value());
  ASSERT_EQ(block->size(), 0x82u);
  EXPECT_EQ(hex(Bytes(block->begin(), block->begin() + 6)), "82 88 28 23 20 1C");
}

const Bytes& reply(const char* label) {
  for (const auto& row : kReplies) {
    if (std::string(row.label) == label) return row.reply;
  }
  static const Bytes none;
  ADD_FAILURE() << "no reply row " << label;
  return none;
}

TEST(WireTable, TheAgentDecodesTheLiteralReplies) {
  const DeviceTypeReply identified = decode_device_query(reply("identification, v5 model 6"));
  EXPECT_EQ(identified.kind, device_kind::kV5Model6);
  EXPECT_EQ(identified.firmware, 0x40);
  EXPECT_FALSE(identified.error_reply);

  EXPECT_EQ(decode_hardware_status(reply("hardware status")),
            (HardwareStatus{HardwareStatus::Form::Full, 80, 1, 2, 3, 4}));
  EXPECT_EQ(decode_flash_file_info(reply("flash file information")), (FlashFileInfo{0xD000, 0xD080, 98, 128}));
  const auto imagers = decode_imager_info(reply("imager query"));
  ASSERT_TRUE(imagers.has_value());
  EXPECT_EQ(imagers->flags, 3);
  EXPECT_EQ(hex(imagers->records[1]), "02 01 C3 00 08 21 00 00");
  EXPECT_EQ(decode_acoustic_peak(reply("acoustic threshold")), 64);
  EXPECT_EQ(decode_wifi_address(reply("WiFi connection, not on WiFi")), std::nullopt);
  EXPECT_EQ(decode_wifi_address(Bytes{0x07, 0xCF, 0x01, 10, 0, 0, 5}), "10.0.0.5");

  const DeviceTypeReply refused = decode_device_query(reply("bootloader information asked of the application"));
  EXPECT_TRUE(refused.error_reply);
  const BootloaderStatus bootloader = decode_bootloader_status(reply("bootloader information"));
  EXPECT_EQ(bootloader.version, 3);
  EXPECT_EQ(bootloader.arch, 0x1E);
  // A head that switched itself off answers FE; both are error replies whatever was asked.
  EXPECT_TRUE(head_code::is_error_reply(0xFF));
  EXPECT_TRUE(head_code::is_error_reply(0xFE));
  EXPECT_FALSE(head_code::is_error_reply(0x55));
}

// The frames a head sends by itself, as the emulator builds them, and what a connected
// head tells its clients when one comes.
struct EventRow {
  const char* label;
  std::optional<Bytes> emulated;  // none: the emulator never sends it
  Bytes wire;
  nlohmann::json told;  // the broadcast's members checked
};

class NoLine final : public LinkPort {
 public:
  NoLine() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~NoLine() override { ::close(fd_); }
  int fd() const override { return fd_; }
  bool write(const Bytes&) override { return true; }
  Read read(Bytes&, bool) override { return Read::Ok; }

 private:
  const int fd_;
};

TEST(WireTable, HeadEventsAsTheEmulatorSendsThemAndTheAgentReadsThem) {
  Bytes shot = {0x1A, 0xAA, 0x01, 0x00, 0x07, 0x04, 0x07, 0x00, 0x00, 0x00,
                0x15, 0xCB, 0x2C, 0x2E, 0xC8, 0x00, 0x00, 0x00};
  shot = with_zeros(shot, 8);
  Bytes buttons = with_zeros({0x1B, 0xAA, 0x00, 0x00, 0x00, 0x04}, 20);
  buttons.push_back(0x30);
  const std::vector<EventRow> rows = {
      {"shot on imager 1", headsim::shot_event(1, 7, true), shot,
       {{"response", "shot"}, {"frame", 7}, {"imager1", {{"frame", 7}, {"head", 1}, {"maxx", 302}, {"maxy", 203},
                                                         {"minx", 300}, {"miny", 200}}}}},
      {"buttons", headsim::buttons_event(3, true), buttons, {{"response", "buttons"}, {"state", 3}}},
      {"power off", headsim::power_event(false), {0x07, 0xAA, 0x80, 0x00, 0x00, 0x00, 0x00},
       {{"response", "power"}, {"on", false}}},
      {"acoustic release", headsim::acoustic_event(), {0x04, 0xAA, 0x40, 0x00}, {{"response", "acoustic"}}},
      {"gun motion", headsim::motion_event({1000, 100, -50, 0, 0, 0}),
       with_zeros({0x12, 0xAB, 0x03, 0xE8, 0x00, 0x64, 0xFF, 0xCE}, 10),
       {{"response", "motion"}, {"serial", "BK1"}}},
      {"gun adapter's own data", std::nullopt, {0x05, 0xAB, 0x01, 0x02, 0x03},
       {{"response", "quil"}, {"serial", "BK1"}, {"payload", {1, 2, 3}}}},
      {"hardware status report", encode_hardware_status({HardwareStatus::Form::Full, 80, 1, 2, 3, 4}),
       {0x07, 0xCC, 0x50, 0x01, 0x02, 0x03, 0x04}, {{"response", "status"}, {"battery", 80}}},
  };
  test::TempDir data;
  EventSender events = Channel<Event>::make();
  auto link = SimulatorConnection::attach(std::make_unique<NoLine>(), "none", SimulatorConnectionType::Usb);
  SimulatorConfiguration head("BK1", std::move(link), events, 0x11, DataFolder(data.path()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.emulated) {
      EXPECT_EQ(hex(*row.emulated), hex(row.wire));
    }
    while (events->try_recv()) {
    }
    head.process_message(row.wire);
    std::optional<nlohmann::json> told;
    while (auto event = events->try_recv()) {
      const auto* message = std::get_if<InternalMessage>(&event->message);
      if (message && message->kind == InternalKind::SimulatorBroadcast &&
          message->value.value("response", "") == row.told["response"]) {
        told = message->value;
      }
    }
    ASSERT_TRUE(told.has_value()) << "nothing told for " << hex(row.wire);
    for (const auto& [key, value] : row.told.items()) EXPECT_EQ((*told)[key], value) << key << " in " << *told;
  }
}

}  // namespace
}  // namespace bk
