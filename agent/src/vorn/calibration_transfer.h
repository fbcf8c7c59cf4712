// Moving the calibration between the agent and the Vorn: the device keeps it as text in
// numbered chunks, read with "cal N" and written with "cal N TEXT".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bk::vorn {

inline constexpr std::size_t kCalibrationChunk = 120;

// The upload of a calibration value: its JSON text without surrounding double quotes, in
// chunks of 120 characters numbered from 1 ("cal N TEXT"), each extended over a run of
// backslashes that starts at its end so that no escape is split, then the empty closing
// chunk ("cal N " with the next number).
std::vector<std::string> calibration_upload_commands(const nlohmann::json& value);

// Reading the chunks back. The device is asked for one chunk at a time; a chunk that is
// not the one asked for is not kept and the missing one is asked for again, a bounded
// number of times. The read ends with the first empty chunk.
class CalibrationRead {
 public:
  // Requests that bring nothing new before the read gives up.
  static constexpr std::uint32_t kStaleLimit = 16;

  struct Step {
    std::optional<std::uint32_t> request;   // the chunk to ask for next
    std::optional<nlohmann::json> result;   // set when the read ended: the value or null
  };

  // Starts over; the first chunk to ask for.
  std::uint32_t start();
  Step on_chunk(std::uint32_t chunk, std::string_view data);
  bool active() const { return active_; }

 private:
  std::uint32_t expected_ = 1;
  std::uint32_t stale_ = 0;
  std::string text_;
  bool active_ = false;
};

// The calibration value of the text read: JSON, parsed once more when it is a JSON
// string (the pages store it double-encoded); null when it does not parse.
nlohmann::json calibration_value(std::string_view text);

}  // namespace bk::vorn
