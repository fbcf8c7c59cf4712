// Which serial ports a head search opens, and the ports a user may add.
#include <gtest/gtest.h>

#include "simulator/discovery.h"
#include "simulator/extra_ports.h"

namespace bk {
namespace {

using Transport = SerialPortInfo::Transport;

// `name` becomes part of the test's name, so it must be unique and may hold only letters, digits
// and underscores.
struct FilterCase {
  const char* name;
  SerialPortInfo port;
  std::optional<std::string> opened;  // the path a candidate opens, none when dropped
};

// Decides runs once for each FilterCase in the list below.
class SerialPortFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(SerialPortFilter, Decides) {
  const auto& c = GetParam();
  // Stands in for the file system so the result does not depend on the host. Only the twin of port
  // 1420 exists, which is why port 99 keeps its tty name.
  const auto exists = [](const std::string& path) { return path == "/dev/cu.usbserial-1420"; };
  const auto candidate = serial_port_candidate(c.port, exists);
  // After this check both sides are present or both absent, so *c.opened is valid once the early
  // return is passed.
  ASSERT_EQ(candidate.has_value(), c.opened.has_value());
  if (!candidate) return;
  EXPECT_EQ(candidate->port, SimulatorPort::usb(*c.opened));
  EXPECT_EQ(candidate->connection_type, SimulatorConnectionType::Usb);
  // The vendor id is carried over for USB ports only. A port accepted by its name has none.
  EXPECT_EQ(candidate->vid, c.port.transport == Transport::Usb ? c.port.vid : std::nullopt);
}

// USB ports are judged by their ids and dropped without them; native ports pass only by a
// usbserial name. On macOS the cu. device opens without waiting for a carrier signal, unlike its
// tty. twin.
INSTANTIATE_TEST_SUITE_P(
    Ports, SerialPortFilter,
    testing::Values(
        FilterCase{"cp210x", {"/dev/ttyUSB0", Transport::Usb, 0x10C4, 0xEA60}, "/dev/ttyUSB0"},
        FilterCase{"ch340", {"/dev/ttyUSB1", Transport::Usb, 0x1A86, 0x7523}, "/dev/ttyUSB1"},
        FilterCase{"ftdi_serial_is_not_a_candidate", {"/dev/ttyUSB2", Transport::Usb, 0x0403, 0xD8B2}, {}},
        FilterCase{"usb_without_ids", {"/dev/ttyACM0", Transport::Usb, {}, {}}, {}},
        FilterCase{"usbserial_name_uses_call_out_twin",
                   {"/dev/tty.usbserial-1420", Transport::Native, {}, {}}, "/dev/cu.usbserial-1420"},
        FilterCase{"usbserial_without_twin_keeps_its_name",
                   {"/dev/tty.usbserial-99", Transport::Native, {}, {}}, "/dev/tty.usbserial-99"},
        FilterCase{"plain_serial", {"/dev/ttyS0", Transport::Native, {}, {}}, {}},
        FilterCase{"bluetooth", {"/dev/rfcomm0", Transport::Bluetooth, {}, {}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A device path is taken as a USB port with no vendor id, and "tcp:" is cut off to leave the host
// of a network head.
TEST(ExtraPorts, DevicePathsAndNetworkHeads) {
  const auto device = extra_port_candidate("/dev/pts/7");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->port, SimulatorPort::usb("/dev/pts/7"));
  EXPECT_EQ(device->connection_type, SimulatorConnectionType::Usb);
  EXPECT_FALSE(device->vid);

  const auto network = extra_port_candidate("tcp:127.0.0.2");
  ASSERT_TRUE(network);
  EXPECT_EQ(network->port, SimulatorPort::network("127.0.0.2"));

  // Neither a device path nor a tcp: entry, so it is refused. The next one has the prefix but no
  // host.
  EXPECT_FALSE(extra_port_candidate("ttyUSB0"));
  EXPECT_FALSE(extra_port_candidate("tcp:"));
}

// Whatever the host has plugged in, such a search lists the extra ports alone, in order,
// once each.
TEST(ExtraPorts, OnlyExtraPortsSearchListsNothingElse) {
  SearchOptions options;
  options.only_extra_ports = true;
  // Four entries give two candidates: the bare "ttyUSB0" is refused and the second "/dev/pts/7" is
  // a duplicate.
  options.extra_ports = {"/dev/pts/7", "tcp:127.0.0.2", "ttyUSB0", "/dev/pts/7"};
  const auto candidates = search_candidates(options);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].port, SimulatorPort::usb("/dev/pts/7"));
  EXPECT_EQ(candidates[1].port, SimulatorPort::network("127.0.0.2"));
}

TEST(ExtraPorts, ConfiguredPortsComeBeforeTheNamedOnes) {
  struct Case {
    std::optional<nlohmann::json> config;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> named = {"/dev/pts/9"};
  const std::vector<Case> cases = {
      {nlohmann::json::parse(R"({"extra_ports": ["/dev/pts/1", 3, "tcp:10.0.0.1"]})"),
       {"/dev/pts/1", "tcp:10.0.0.1", "/dev/pts/9"}},
      {nlohmann::json::parse(R"({"extra_ports": "/dev/pts/1"})"), {"/dev/pts/9"}},
      {nlohmann::json::parse(R"(["/dev/pts/1"])"), {"/dev/pts/9"}},
      {std::nullopt, {"/dev/pts/9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config->dump() : "no config");
    EXPECT_EQ(extra_ports_from(c.config, named), c.expected);
  }
}

TEST(ExtraPorts, OnlyExtraPortsFromTheCommandLineOrConfig) {
  struct Case {
    bool flag;
    std::optional<nlohmann::json> config;
    bool only;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, false},
      {false, nlohmann::json::parse(R"({"search_only_extra_ports": true})"), true},
      {false, nlohmann::json::parse(R"({"search_only_extra_ports": false})"), false},
      {false, nlohmann::json::parse(R"({"search_only_extra_ports": "yes"})"), false},
      {false, nlohmann::json::parse("[]"), false},
      {true, std::nullopt, true},
      {true, nlohmann::json::parse(R"({"search_only_extra_ports": false})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config->dump() : "no config");
    EXPECT_EQ(search_only_extra_ports(c.flag, c.config), c.only);
  }
}

}  // namespace
}  // namespace bk
