#include "simulator/discovery.h"

#include <libserialport.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "platform/log.h"
#include "simulator/ftdi.h"
#include "simulator/port_claims.h"
#include "common/head_identification.h"

namespace bk {

namespace {

constexpr std::string_view kModule = "simulator::discover";

// Both ids must be known and match as a pair, so a vid from one pair with the pid of the other is
// refused.
bool is_head_bridge(std::optional<std::uint16_t> vid, std::optional<std::uint16_t> pid) {
  if (!vid || !pid) return false;
  return (*vid == 0x10C4 && *pid == 0xEA60) || (*vid == 0x1A86 && *pid == 0x7523);
}

// The call-out twin of a "/tty." device, where the system has one.
std::string call_out_path(const std::string& path,
                          const std::function<bool(const std::string&)>& path_exists) {
  // On macOS, opening the "tty." name can block until carrier detect, while "cu." does not.
  // "/dev/tty.usbserial-1" becomes "/dev/cu.usbserial-1"; a name such as "/dev/ttyUSB0" lacks the
  // dot and stays as it is.
  const auto at = path.find("/tty.");
  if (at == std::string::npos) return path;
  std::string twin = path;
  twin.replace(at, 5, "/cu.");
  return path_exists(twin) ? twin : path;
}

// Always empty, so the preference in search_candidates currently leaves the order unchanged.
std::vector<SimulatorCandidate> wifi_candidates() { return {}; }

}  // namespace

std::vector<SerialPortInfo> list_serial_ports() {
  std::vector<SerialPortInfo> ports;
  sp_port** list = nullptr;
  // A failed listing looks the same to the caller as a system without ports.
  if (sp_list_ports(&list) != SP_OK) return ports;
  // libserialport ends the array with a null pointer.
  for (sp_port** port = list; *port; ++port) {
    SerialPortInfo info;
    info.path = sp_get_port_name(*port);
    switch (sp_get_port_transport(*port)) {
      case SP_TRANSPORT_USB: {
        info.transport = SerialPortInfo::Transport::Usb;
        int vid = 0, pid = 0;
        // When the ids cannot be read they stay empty, and serial_port_candidate then refuses the
        // port.
        if (sp_get_port_usb_vid_pid(*port, &vid, &pid) == SP_OK) {
          info.vid = static_cast<std::uint16_t>(vid);
          info.pid = static_cast<std::uint16_t>(pid);
        }
        break;
      }
      case SP_TRANSPORT_BLUETOOTH:
        info.transport = SerialPortInfo::Transport::Bluetooth;
        break;
      default:
        info.transport = SerialPortInfo::Transport::Native;
        break;
    }
    ports.push_back(std::move(info));
  }
  // This frees the ports along with the list, names included, so everything needed must have been
  // copied into info by now.
  sp_free_port_list(list);
  return ports;
}

std::optional<SimulatorCandidate> serial_port_candidate(
    const SerialPortInfo& port, const std::function<bool(const std::string&)>& path_exists) {
  switch (port.transport) {
    case SerialPortInfo::Transport::Usb:
      log::debug(kModule, "Usb port: {}", port.path);
      // Other USB serial devices are dropped here, before anything is opened or written to.
      if (!is_head_bridge(port.vid, port.pid)) return std::nullopt;
      return SimulatorCandidate{SimulatorPort::usb(call_out_path(port.path, path_exists)), {},
                                port.vid, port.pid, SimulatorConnectionType::Usb};
    case SerialPortInfo::Transport::Native:
      log::debug(kModule, "PCI port or serial port: {}", port.path);
      // A port listed without USB transport has no ids to check, so its name decides:
      // "/dev/tty.usbserial-1" passes, "/dev/ttyS0" does not.
      if (port.path.find(".usbserial-") == std::string::npos) return std::nullopt;
      return SimulatorCandidate{SimulatorPort::usb(call_out_path(port.path, path_exists)), {},
                                std::nullopt, std::nullopt, SimulatorConnectionType::Usb};
    case SerialPortInfo::Transport::Bluetooth:
      break;
  }
  log::debug(kModule, "Unrecognised serial port: {}", port.path);
  return std::nullopt;
}

std::optional<SimulatorCandidate> extra_port_candidate(const std::string& text) {
  // The path is used exactly as given, without the bridge check or the call-out twin that listed
  // ports go through.
  if (text.starts_with("/")) {
    return SimulatorCandidate{SimulatorPort::usb(text), {}, std::nullopt, std::nullopt,
                              SimulatorConnectionType::Usb};
  }
  // The length check refuses a bare "tcp:" with no address; "tcp:bench" gives the address "bench".
  if (text.starts_with("tcp:") && text.size() > 4) {
    return SimulatorCandidate{SimulatorPort::network(text.substr(4)), {}, std::nullopt,
                              std::nullopt, SimulatorConnectionType::WiFi};
  }
  log::warn(kModule, "Extra port \"{}\" is neither a device path nor tcp:ADDRESS", text);
  return std::nullopt;
}

std::vector<SimulatorCandidate> search_candidates(const SearchOptions& options) {
  std::vector<SimulatorCandidate> candidates;
  if (options.only_extra_ports) {
    log::debug(kModule, "Searching the extra ports only");
  } else {
    log::debug(kModule, "Enumerating FTDI devices...");
    candidates = FtdiDiscovery::find_ftdi();
  }
  // One FTDI device is enough to skip the serial ports altogether; the extra ports are still added
  // below.
  if (candidates.empty() && !options.only_extra_ports) {
    log::debug(kModule, "Searching for WiFi connected devices...");
    // Runs on its own thread while the serial ports are listed; get() below waits for it.
    auto wifi_search = std::async(std::launch::async, wifi_candidates);
    log::debug(kModule, "Enumerating USB serial devices...");
    std::vector<SimulatorCandidate> serial;
    // With an error code the check returns false on failure instead of throwing, and the "tty."
    // name is kept.
    const auto exists = [](const std::string& path) {
      std::error_code error;
      return std::filesystem::exists(path, error);
    };
    for (const auto& port : list_serial_ports()) {
      if (auto candidate = serial_port_candidate(port, exists)) serial.push_back(*candidate);
    }
    auto wifi = wifi_search.get();
    log::debug(kModule, "wifi_sim={}", wifi.size());
    if (options.preference == SimulatorConnectionType::WiFi) {
      candidates = std::move(wifi);
      candidates.insert(candidates.end(), serial.begin(), serial.end());
    } else {
      candidates = std::move(serial);
      candidates.insert(candidates.end(), wifi.begin(), wifi.end());
    }
  }
  // The user's own ports come last and are never tried twice.
  for (const auto& text : options.extra_ports) {
    auto candidate = extra_port_candidate(text);
    if (!candidate) continue;
    // Earlier extra ports are already in candidates, so this also catches a port the user named
    // twice.
    const bool listed = std::ranges::any_of(
        candidates, [&](const SimulatorCandidate& c) { return c.port == candidate->port; });
    if (!listed) candidates.push_back(std::move(*candidate));
  }
  // A jig and a head may use the same bridge chip; the port the jig holds is not a head's.
  std::erase_if(candidates, [](const SimulatorCandidate& c) {
    // Done after the extra ports are added, so a port the user named is dropped too if the jig
    // holds it. Candidates of other kinds are kept without asking who holds them.
    if (c.port.kind != SimulatorPort::Kind::Usb || port_holder(c.port.path) != PortHolder::Jig) {
      return false;
    }
    log::debug(kModule, "{} is held by the Vorn test jig", c.port.path);
    return true;
  });
  log::debug(kModule, "Enumerating devices: found {} candidates", candidates.size());
  return candidates;
}

bool may_probe(const SearchOptions& options) {
  return !options.only_extra_ports || !options.extra_ports.empty();
}

std::vector<SimulatorConnection> devices(const SearchOptions& options, std::stop_token stop) {
  std::vector<SimulatorConnection> found;
  for (const auto& candidate : search_candidates(options)) {
    if (options.limit && found.size() >= *options.limit) break;
    if (stop.stop_requested()) {
      log::debug(kModule, "Search stopped before {}", candidate.port.to_string());
      break;
    }
    const std::string& name = candidate.port.kind == SimulatorPort::Kind::Ftdi ? "bk4" : candidate.port.path;
    if (std::ranges::find(options.held_ports, name) != options.held_ports.end()) {
      log::debug(kModule, "{} is held by a known head", name);
      continue;
    }
    auto link = query_device(candidate, options.attempts, options.bootloader_attempts, stop,
                             options.trace_folder);
    if (link) found.push_back(std::move(*link));
  }
  log::debug(kModule, "Discovered {} devices", found.size());
  return found;
}

std::optional<SimulatorConnection> query_device(
    const SimulatorCandidate& candidate, int attempts, int bootloader_attempts, std::stop_token stop,
    const std::optional<std::filesystem::path>& trace_folder) {
  auto link = SimulatorConnection::open(candidate.port, trace_folder);
  if (!link) {
    log::debug(kModule, "query_device error {}", link.error());
    return std::nullopt;
  }
  link->identification().usb_vid = candidate.vid;
  link->identification().usb_pid = candidate.pid;
  const auto [kind, arch] = link->query_device_type(attempts, stop);
  if (kind != device_kind::kUnknown) {
    if (kind == device_kind::kBootloader) link->identification().bootloader_arch = arch;
    return std::move(*link);
  }
  if (bootloader_attempts > 0 && link->query_bootloader(bootloader_attempts, stop) != 0) {
    link->identification().bootloader_arch = link->identification().arch;
    return std::move(*link);
  }
  link->close();
  return std::nullopt;
}

}  // namespace bk
