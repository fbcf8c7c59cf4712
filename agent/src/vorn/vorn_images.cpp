// Still images from the Vorn: each is downloaded by the web client, which hands the bytes
// back on a channel of the request's own, then analysed when asked, stored by name and
// reported.
#include <fmt/format.h>

#include "client/webclient.h"
#include "common/base64.h"
#include "common/json_helper.h"
#include "platform/log.h"
#include "vorn/vorn.h"

namespace bk::vorn {
namespace {

constexpr std::string_view kModule = "vorn::images";
constexpr std::string_view kKeyStart = "stillimage:";

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result has at least one element.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The first match wins. A part that is just the prefix gives an empty string, while no such part
// gives nullopt.
std::optional<std::string> part_after(const std::vector<std::string>& parts, std::string_view prefix) {
  for (const auto& part : parts) {
    if (part.starts_with(prefix)) return part.substr(prefix.size());
  }
  return std::nullopt;
}

// A JPEG stream starts with its start-of-image marker and the next marker's first byte.
bool looks_like_jpeg(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

}  // namespace

// Null means there is no analysis result; an empty list means an analysis that returned no
// records. One record of 1, 2, 3, 4 becomes [[1,2,3,4]].
json records_json(const std::optional<ImageAnalysis::Records>& records) {
  if (!records) return nullptr;
  json list = json::array();
  for (const auto& record : *records) list.push_back(record);
  return list;
}

Outcome Vorn::still_image(const std::string& name, const json& request, std::stop_token stop) {
  const auto text = [&](const char* member) { return json_helper::get_str(request, member, ""); };
  const std::string key =
      fmt::format("stillimage:{};action:{};format:jpeg;other:{}", name, text("action"), text("other"));
  std::string url = text("url");
  if (url.empty()) {
    std::lock_guard lock(link_mutex_);
    if (device_address_.empty()) {
      log::warn(kModule, "Still image {}: no VORN address", name);
      return std::unexpected(std::string(R"(no Vorn address is known: connect first, or give a "url")"));
    }
    url = fmt::format("http://{}/centre.jpg", device_address_);
  }
  // The web client posts exactly one event for the download: its bytes or its error.
  const auto answer = Channel<Event>::make();
  WebClient::download(url, std::nullopt, key, 0, answer);
  const std::stop_callback wake(stop, [&answer] { answer->close(); });
  const auto event = answer->recv();
  if (!event) return std::unexpected(std::string(kStopping));
  if (const auto* image = std::get_if<ImageDataMessage>(&event->message)) {
    log::debug(kModule, "ImageDataEvent[{}] {} bytes", key, image->data.size());
    if (!looks_like_jpeg(image->data)) {
      log::warn(kModule, "Still image {} not stored: the answer is not a JPEG image", name);
      return std::unexpected(fmt::format("the answer from {} is not a JPEG image", url));
    }
    store_image(key, image->data);
    return {};
  }
  std::string error = "no answer";
  if (const auto* failure = std::get_if<ForwardMessage>(&event->message)) {
    error = json_helper::get_str(failure->value, "error", error);
    if (const auto status = json_helper::get_u32(failure->value, "status_code", 0); status != 0) {
      error += fmt::format(" (HTTP {})", status);
    }
  }
  log::warn(kModule, "Still image {} not downloaded: {}", name, error);
  return std::unexpected(fmt::format("the still image could not be downloaded from {}: {}", url, error));
}

std::optional<std::string> Vorn::base64_image(const std::string& name) const {
  std::lock_guard lock(images_mutex_);
  const auto found = images_.find(name);
  if (found == images_.end()) return std::nullopt;
  return "data:image/jpeg;base64," + base64_encode(found->second);
}

void Vorn::image_angles(const std::string& name) {
  std::vector<std::uint8_t> image;
  bool found = false;
  {
    std::lock_guard lock(images_mutex_);
    if (const auto stored = images_.find(name); stored != images_.end()) {
      // Copied so that the analysis runs without holding images_mutex_, which store_image needs.
      image = stored->second;
      found = true;
    }
  }
  std::optional<ImageAnalysis::Records> result;
  if (found) result = analyse({"action:angles"}, image);
  post({{"action", "angles"}, {"image", name}, {"extra", records_json(result)}});
}

std::optional<ImageAnalysis::Records> Vorn::analyse(const std::vector<std::string>& parts,
                                                    std::span<const std::uint8_t> bytes) const {
  const auto action = part_after(parts, "action:");
  // A missing action is nullopt, which equals neither name, so it falls through to no result.
  if (action == "angles") {
    if (!analysis_.find_angles) {
      log::info(kModule, "Image analysis is not available in this build");
      return std::nullopt;
    }
    return analysis_.find_angles(bytes);
  }
  if (action == "diff") {
    if (!analysis_.diff) {
      log::info(kModule, "Image analysis is not available in this build");
      return std::nullopt;
    }
    std::vector<std::uint8_t> old;
    {
      std::lock_guard lock(images_mutex_);
      const auto stored = images_.find(part_after(parts, "other:").value_or(""));
      if (stored == images_.end()) return std::nullopt;
      old = stored->second;
    }
    return analysis_.diff(bytes, old);
  }
  return std::nullopt;
}

void Vorn::store_image(const std::string& key, std::span<const std::uint8_t> bytes) {
  // A key needs something after the 11-character start; "stillimage:cam;action:diff" gives the
  // name "cam".
  if (key.size() <= kKeyStart.size() || !key.starts_with(kKeyStart)) return;
  const auto parts = split(key, ';');
  const std::string name = parts.front().substr(kKeyStart.size());
  // Analysed before the store below, so a diff whose other is this same name compares the new
  // bytes with the previous image.
  const auto extra = analyse(parts, bytes);
  // Only JPEG downloads are kept whole; the device's other format carries each image twice.
  const bool jpeg = part_after(parts, "format:") == "jpeg";
  // A non-JPEG download of 1000 bytes keeps the first 500; an odd size rounds down.
  const auto kept = jpeg ? bytes : bytes.first(bytes.size() / 2);
  {
    std::lock_guard lock(images_mutex_);
    images_[name].assign(kept.begin(), kept.end());
  }
  // Posted after the store, so base64_image can find the image as soon as the event is seen.
  post({{"action", "image"}, {"image", name}, {"extra", records_json(extra)}});
}

}  // namespace bk::vorn
