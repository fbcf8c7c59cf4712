// Vorn: the agent's one camera device. It holds the command link to the device (when
// connected), discovery, the calibration read, the still images downloaded from the
// device and the host WiFi jobs, and reports everything as Vorn events
// ({"response":"vorn",...}) on the event loop's sender. Its operations run to their end
// on the caller's thread and say how they ended, so that the waits on the device, the
// network and files (connecting, firmware, still images and their analysis) happen on
// whatever thread the owner runs them on: the agent runs them on the Vorn's worker. Every
// thread the Vorn starts it also joins: the link's two, the discovery thread and the WiFi
// jobs.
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
#include <stop_token>
#include <string>
#include <string_view>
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

// How an operation ended: nothing, or a sentence for whoever asked saying what went wrong.
using Outcome = std::expected<void, std::string>;

inline constexpr std::string_view kNotConnected = "the Vorn is not connected";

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

  // The link. connect waits until the link is up or has failed (bounded by the link's
  // own connect time-out, or ended by stop); with a link up already it only logs that.
  // connected runs once the link is up, before the calibration is requested, so that
  // the requester hears of the connection before the first "cal" arrives.
  // The link belongs to the client connection that opened it (owner).
  [[nodiscard]] Outcome connect(const std::string& address, std::uint32_t owner, std::stop_token stop,
                                const std::function<void()>& connected);
  void close_all();
  // Closes the link when the closed client connection is the one that opened it.
  void client_closed(std::uint32_t connection);
  void reset_connection();
  // Queues bytes for the device; dropped while there is no link.
  void write_queue(std::string_view bytes);
  // A command with its CR LF; refused when the text holds a line break.
  [[nodiscard]] Outcome send_command(std::string_view text);

  // Short commands: queued on the link, dropped without an error while there is none.
  [[nodiscard]] Outcome set_acoustic(bool on);
  [[nodiscard]] Outcome set_acoustic_threshold(std::uint64_t threshold);
  [[nodiscard]] Outcome set_camera(const json& settings);
  [[nodiscard]] Outcome quil(const json& request);
  [[nodiscard]] Outcome set_leds(const json& levels);
  [[nodiscard]] Outcome dot_detect(bool on, std::string_view tag);
  [[nodiscard]] Outcome read_setting(std::string_view name);
  [[nodiscard]] Outcome write_setting(std::string_view name, std::string_view value);
  // "register" (with "ssid" and "password") and "scan"; other actions are refused.
  [[nodiscard]] Outcome provision_action(std::string_view action, const json& request);

  // Discovery.
  void find_simulators();
  void set_discovery(bool on);

  // Calibration: the upload (then the "savecal" event) and the erase need a link.
  [[nodiscard]] Outcome save_calibration(const json& value);
  [[nodiscard]] Outcome erase_calibration(std::string_view code);

  // Firmware over the link, to its end: the announcement, the frames and the digest,
  // each acknowledged, with progress events and the final "firmware" event (which says
  // how the transfer went). An error, with nothing sent, when it cannot start: no link,
  // or a file that is missing, unreadable or too large.
  [[nodiscard]] Outcome update_firmware(std::int64_t value, const std::filesystem::path& path,
                                        std::stop_token stop);
  // The device takes one transfer at a time, so a request reserves it when it is
  // accepted (false: one is under way already) and the transfer gives the reservation
  // back when it ends, before its final event or error, so that whoever has heard of the
  // end can start the next at once. A reserved transfer that will not run gives it back
  // with release_transfer.
  [[nodiscard]] bool reserve_transfer() { return !transfer_reserved_.exchange(true); }
  void release_transfer() { transfer_reserved_ = false; }

  // Still images: downloaded from the device (or the request's "url"), analysed as the
  // request's "action" asks, stored under name and reported by the "image" event; an
  // error when the download failed.
  [[nodiscard]] Outcome still_image(const std::string& name, const json& request, std::stop_token stop);
  std::optional<std::string> base64_image(const std::string& name) const;
  void image_angles(const std::string& name);

  // The computer's own WiFi, on threads of their own; each posts its one event.
  void wifi_scan(const std::string& key);
  void wifi_connect(const std::string& network);

 private:
  // How a transfer that had started ended: the final acknowledgement (0 when none came)
  // and, when it failed, why.
  struct TransferEnd {
    std::int8_t result = 0;
    std::string reason;
  };

  void post(json value, bool reset = false) const;
  std::shared_ptr<VornLink> current_link() const;
  void handle_line(VornLink& link, const std::string& line);
  void handle_calibration_chunk(VornLink& link, std::uint32_t chunk, const std::string& data);
  void request_calibration_chunk(VornLink& link, std::uint32_t chunk);
  std::expected<TransferEnd, std::string> run_transfer(std::int64_t value, const std::filesystem::path& path,
                                                       std::stop_token stop);
  TransferEnd transfer(VornLink& link, std::span<const std::uint8_t> firmware, std::stop_token stop);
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
  std::uint32_t link_owner_ = 0;  // the client connection whose connect opened the link

  std::mutex calibration_mutex_;
  CalibrationRead calibration_;

  mutable std::mutex images_mutex_;
  std::map<std::string, std::vector<std::uint8_t>> images_;

  std::atomic<bool> transfer_reserved_ = false;

  VornDiscovery discovery_;
  TaskThreads wifi_jobs_;
};

// Analysis records as the pages get them ("extra"): a list of lists, or null.
json records_json(const std::optional<ImageAnalysis::Records>& records);

}  // namespace bk::vorn
