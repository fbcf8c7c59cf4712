// The host WiFi jobs of the Vorn: each runs on a thread of its own and reports one event.
#include "platform/log.h"
#include "vorn/host_wifi.h"
#include "vorn/vorn.h"

namespace bk::vorn {
namespace {

constexpr std::string_view kModule = "vorn::wifi";

}  // namespace

void Vorn::wifi_scan(const std::string& key) {
  wifi_jobs_.start([this, key](std::stop_token) {
    json event = {{"action", "wifiscan"}, {"key", key}, {"networks", nullptr}};
    if (const auto networks = scan_host_networks()) {
      json list = json::array();
      for (const auto& network : *networks) {
        list.push_back({{"ssid", network.ssid},
                        {"channel", network.channel},
                        {"rssi", network.rssi},
                        {"security", network.security}});
      }
      event["networks"] = std::move(list);
    } else {
      log::warn(kModule, "WiFi scan failed: {}", networks.error());
      event["error"] = networks.error();
    }
    post(std::move(event));
  });
}

void Vorn::wifi_connect(const std::string& network) {
  // The password is the settings' own; it is never logged or sent to a page.
  wifi_jobs_.start([this, network, password = settings_.ap_password](std::stop_token stop) {
    json event = {{"action", "wificonnect"}, {"connected", nullptr}};
    const auto joined = join_host_network(network, password, kHostJoinWait, stop);
    if (joined) {
      log::info(kModule, "wifi_connect: res={}", joined->connected);
      event["connected"] = joined->connected;
      if (!joined->connected) {
        log::warn(kModule, "wifi_connect: {}", joined->reason);
        event["reason"] = joined->reason;
      }
    } else {
      log::warn(kModule, "wifi_connect: res={}", joined.error());
      event["error"] = joined.error();
    }
    post(std::move(event));
  });
}

}  // namespace bk::vorn
