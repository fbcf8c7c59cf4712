// bkheadsim: a simulator head in software, for trying the agent and for the tests. It
// prints the device to open (a pseudo-terminal path or tcp:ADDRESS) as its first line.
#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "emulator.h"
#include "head_model.h"

namespace {

// Numbers are decimal or 0x-hex; a leading 0 would silently mean octal, so it is refused.
const CLI::Validator kNumber(
    [](std::string& text) -> std::string {
      // A lone "0" passes because it has one character, and "0x40" because 'x' is no digit; "010"
      // is refused. The cast keeps isdigit defined for bytes that are negative as plain char.
      if (text.size() > 1 && text[0] == '0' && std::isdigit(static_cast<unsigned char>(text[1]))) {
        return "write " + text + " without its leading 0, or as 0x-hex";
      }
      // To CLI11 an empty string means the text is accepted; a non-empty one is the error it
      // reports.
      return {};
    },
    "NUMBER");

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"bkheadsim: emulates a simulator head on a pseudo-terminal or TCP"};
  bk::headsim::Options options;
  std::string model_name = "v5m6";
  // These start from the HeadConfig defaults and must be set before the options are added, since
  // capture_default_str copies the current value into the help. They are wider than their fields
  // so that a value such as 0x1FF reaches the range check whole.
  unsigned firmware = options.head.firmware;
  unsigned bootloader_version = options.head.bootloader_version;
  unsigned head_type = options.head.head_type;
  unsigned arch = options.head.arch;
  std::string wifi_address;
  bool uncalibrated = false;

  // The accepted names come from the table parse_model searches, so a name that passes here has a
  // model.
  app.add_option("--model", model_name, "what the head answers to the identification request")
      ->type_name("NAME")
      ->check(CLI::IsMember(bk::headsim::model_names()))
      ->capture_default_str();
  app.add_option("--tcp", options.tcp_address, "listen on ADDRESS:8112 instead of a pseudo-terminal")
      ->type_name("ADDRESS");
  app.add_option("--control", options.control_path, "also take control commands on this Unix socket")
      ->type_name("PATH");
  app.add_option("--record", options.record_path, "append every received frame to FILE as a hex line")
      ->type_name("FILE");
  app.add_option("--replay", options.replay_path,
                 "answer as the head recorded in TRACE (bkagent --record-heads) did, instead of the model")
      ->type_name("TRACE")
      ->check(CLI::ExistingFile);
  app.add_flag("-v,--verbose", options.verbose, "log received frames and replies to standard error");
  app.add_flag("--timestamps", options.timestamps,
               "start verbose lines with the steady clock in microseconds");
  // Both bytes are allowed for every model at this point, as --model may follow on the command
  // line; the one-byte limit is checked after parsing.
  app.add_option("--firmware", firmware, "firmware version (one byte; two on the tolva)")
      ->check(kNumber & CLI::Range(0, 0xFFFF))
      ->capture_default_str();
  app.add_option("--bootloader-version", bootloader_version, "bootloader version, in the identification and the bootloader information")
      ->check(kNumber & CLI::Range(0, 0xFF))
      ->capture_default_str();
  // From 16 up the head has two imagers, below that one: 0x11 gives two, 0x01 one.
  app.add_option("--head-type", head_type, "head type byte (0x11: two heads)")
      ->check(kNumber & CLI::Range(0, 0xFF))
      ->capture_default_str();
  app.add_option("--device-id", options.head.device_id, "device id the v5m6id model reports")
      ->check(kNumber)
      ->capture_default_str();
  app.add_option("--arch", arch, "architecture byte of the bootloader information")
      ->check(kNumber & CLI::Range(0, 0xFF))
      ->capture_default_str();
  app.add_option("--wifi-addr", wifi_address, "report being on WiFi with this IPv4 address")
      ->type_name("A.B.C.D");
  app.add_flag("--uncalibrated", uncalibrated,
               "no calibration files in the flash and the imagers (the EEPROM stays intact)");
  app.add_flag("--status-block", options.head.status_block,
               "v5m5 only: identify with the 70-byte full status block (\"BKS5\")");
  app.set_version_flag("--version", std::string("bkheadsim ") + BKAGENT_VERSION);
  // The macro returns from main on a parse error and also after --help or --version, so what
  // follows sees only checked values.
  CLI11_PARSE(app, argc, argv);

  options.head.model = *bk::headsim::parse_model(model_name);
  // The other models identify with the low byte alone: 0x140 would be reported as 0x40.
  if (firmware > 0xFF && options.head.model != bk::headsim::Model::Tolva) {
    std::fprintf(stderr, "bkheadsim: --firmware: only the tolva has a two-byte version\n");
    return 2;
  }
  // On a v5m6 the flag would replace the reply that carries its model byte; the v4 and tolva
  // replies ignore it.
  if (options.head.status_block && options.head.model != bk::headsim::Model::V5M5) {
    std::fprintf(stderr, "bkheadsim: --status-block: only the v5m5 identifies with its status block\n");
    return 2;
  }
  options.head.calibrated = !uncalibrated;
  // The range checks above have bounded these values, so the casts drop no bits.
  options.head.firmware = static_cast<std::uint16_t>(firmware);
  options.head.bootloader_version = static_cast<std::uint8_t>(bootloader_version);
  options.head.head_type = static_cast<std::uint8_t>(head_type);
  options.head.arch = static_cast<std::uint8_t>(arch);
  if (!wifi_address.empty()) {
    std::array<std::uint8_t, 4> address{};
    if (::inet_pton(AF_INET, wifi_address.c_str(), address.data()) != 1) {
      std::fprintf(stderr, "bkheadsim: --wifi-addr: not an IPv4 address: %s\n", wifi_address.c_str());
      return 2;
    }
    options.head.wifi_address = address;
  }
  return bk::headsim::run(options);
}
