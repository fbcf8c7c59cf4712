// Vorn: the agent's one camera device. It holds the command link to the device (when
// connected), discovery, the calibration read, firmware transfers, the still images
// downloaded from the device and the host WiFi jobs, and reports everything as Vorn
// events ({"response":"vorn",...}) on the event loop's sender. Every thread it starts
// it also joins: the link's two, the discovery thread, the event thread that receives
// downloaded images, a firmware transfer and the WiFi jobs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/event.h"
#include "vorn/calibration_transfer.h"
#include "vorn/discovery.h"
#include "vorn/task_threads.h"
#include "vorn/vorn_link.h"
#include "vorn/vorn_settings.h"

namespace bk::vorn {

using json = nlohmann::json;

// The analyses run on still images; records of four numbers each, none on failure.
struct ImageAnalysis {
  using Records = std::vector<std::array<std::int32_t, 4>>;
  std::function<std::optional<Records>(std::span<const std::uint8_t> image)> find_angles;
  std::function<std::optional<Records>(std::span<const std::uint8_t> image, std::span<const std::uint8_t> old)>
      diff;
};

class Vorn {
 public:
  // Firmware files larger than this are refused before they are read.
  static constexpr std::uintmax_t kMaxFirmwareSize = 64u << 20;

  Vorn(EventSender events, VornSettings settings, ImageAnalysis analysis,
       std::uint16_t port = kCommandPort);
  ~Vorn();
  Vorn(const Vorn&) = delete;
  Vorn& operator=(const Vorn&) = delete;

  // The link.
  void connect(const std::string& address);
  void close_all();
  void reset_connection();
  // Queues bytes for the device; dropped while there is no link.
  void write_queue(std::string_view bytes);
  // A command with its CR LF.
  void send_command(std::string_view text);

  // Short commands.
  void set_acoustic(bool on);
  void set_acoustic_threshold(std::uint64_t threshold);
  void set_camera(const json& settings);
  void quil(const json& request);
  void set_leds(const json& levels);
  void dot_detect(bool on, std::string_view tag);
  void read_setting(std::string_view name);
  void write_setting(std::string_view name, std::string_view value);
  bool provision_action(std::string_view action, const json& request);

  // Discovery.
  void find_simulators();
  void set_discovery(bool on);

  // Calibration.
  void save_calibration(const json& value);
  bool erase_calibration(std::string_view code);

  // Firmware over the link: announces the file and starts the transfer thread, which
  // reports progress and the result as events. An error when the transfer cannot start.
  [[nodiscard]] std::expected<void, std::string> update_firmware(std::int64_t value,
                                                                 const std::filesystem::path& path);

  // Still images.
  void still_image(const std::string& name, const json& request);
  std::optional<std::string> base64_image(const std::string& name) const;
  void image_angles(const std::string& name);

  // The computer's own WiFi.
  void wifi_scan(const std::string& key);
  void wifi_connect(const std::string& network);

 private:
  void post(json value, bool reset = false) const;
  std::shared_ptr<VornLink> current_link() const;
  void handle_line(VornLink& link, const std::string& line);
  void handle_calibration_chunk(VornLink& link, std::uint32_t chunk, const std::string& data);
  void request_calibration_chunk(VornLink& link, std::uint32_t chunk);
  void transfer(std::shared_ptr<VornLink> link, std::vector<std::uint8_t> firmware);
  void run_events();
  void store_image(const std::string& key, std::span<const std::uint8_t> bytes);
  std::optional<ImageAnalysis::Records> analyse(const std::vector<std::string>& parts,
                                                std::span<const std::uint8_t> bytes) const;

  EventSender events_;
  const VornSettings settings_;
  const ImageAnalysis analysis_;
  const std::uint16_t port_;

  mutable std::mutex link_mutex_;
  std::shared_ptr<VornLink> link_;
  std::string device_address_;  // of the last connect; still images come from there

  std::mutex calibration_mutex_;
  CalibrationRead calibration_;

  mutable std::mutex images_mutex_;
  std::map<std::string, std::vector<std::uint8_t>> images_;

  VornDiscovery discovery_;

  std::atomic<bool> transferring_ = false;
  std::atomic<bool> cancel_transfer_ = false;
  std::thread transfer_;

  ChannelPtr<Event> image_events_ = Channel<Event>::make();
  std::thread event_thread_;
  TaskThreads wifi_jobs_;
};

// Analysis records as the pages get them ("extra"): a list of lists, or null.
json records_json(const std::optional<ImageAnalysis::Records>& records);

}  // namespace bk::vorn
