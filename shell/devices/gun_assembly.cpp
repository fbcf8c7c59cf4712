/*
 * Turns the adapter's notification bytes into stored settings, delegate calls and the next query
 * to write. receive() adds the bytes to the line buffer and passes each complete message to
 * handle(), which branches on the command word. A settings reply returns the query that follows
 * it, so the chain V, N, CFG, A, AM, AW moves on only as replies arrive and ends at the weights. A
 * GM reading waits in lastAccel_ until a GY message reports it together with its own values.
 */
#include "gun_assembly.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "gun_hex.h"

namespace bk::shell {

namespace {

using namespace std::chrono_literals;

// Taking each byte as unsigned char keeps std::toupper defined for bytes above 0x7F.
std::string upper(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return result;
}

// Gives at least one field, and keeps empty ones: "1,,2" becomes "1", "" and "2". The fields are
// views into the text, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

// Leaves the field alone when the text does not parse, so a default or an earlier value survives a
// bad reply.
void set_if_hex(std::int64_t& field, std::string_view text, std::int64_t scale = 1) {
  if (const auto value = parse_hex(text)) field = *value * scale;
}

// Carriage returns and line feeds shown as escapes, so one notification is one log line.
std::string escaped(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

// eval_hex reads twelve characters; a payload of fourteen carries two more, which it ignores.
bool is_motion_payload(const std::string& payload) { return payload.size() == 12 || payload.size() == 14; }

}  // namespace

// clock_ is declared before lastGyroTime_ and so is initialised first, which the last initialiser
// relies on.
GunAssembly::GunAssembly(GunAssemblyDelegate* delegate, LogSink log, Clock clock)
    : delegate_(delegate),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      lastGyroTime_(clock_()) {}

void GunAssembly::log(std::string line) const {
  if (log_) log_(line);
}

std::optional<std::string> GunAssembly::receive(std::span<const std::uint8_t> bytes) {
  buffer_.add(bytes);
  // The motion stream is too busy to log; everything else is worth seeing.
  const std::string& received = buffer_.pending();
  if (!received.starts_with("GM-") && !received.starts_with("GY-")) {
    log(fmt::format("RX data: {}", escaped(received)));
  }
  // take() changes the buffer that `received` refers to, so the logging above has to come first.
  const std::vector<GunMessage> messages = buffer_.take();
  std::optional<std::string_view> next;
  for (const GunMessage& message : messages) next = handle(message);
  if (!next) return std::nullopt;
  return std::string(*next);
}

std::optional<std::string_view> GunAssembly::handle(const GunMessage& message) {
  const std::string command = upper(message.command);
  const std::string& payload = message.payload;
  if (command == "V") {
    settings_.versionString = payload;
    // Only the text before the first space counts: "12 rev" gives 0x12, which is 18. Without a
    // space the whole payload is parsed, and a text that is not hex sets 0.
    settings_.versionNumber = parse_hex(std::string_view(payload).substr(0, payload.find(' '))).value_or(0);
    return gun_commands::kName;
  }
  if (command == "N") {
    // An unnamed adapter answers erased memory.
    settings_.unitName = !payload.empty() && static_cast<unsigned char>(payload[0]) == 0xFF ? "" : payload;
    return gun_commands::kConfiguration;
  }
  if (command == "CFG") {
    const auto fields = split_fields(payload);
    // With fewer than three fields no setting changes, yet the chain still moves on. The first
    // field is scaled by ten: "A" stores a pulse length of 100.
    if (fields.size() >= 3) {
      set_if_hex(settings_.laserPulseLength, fields[0], 10);
      set_if_hex(settings_.releaseFlags, fields[1]);
      set_if_hex(settings_.accelerometerSensitivity, fields[2]);
    }
    return gun_commands::kAutoFire;
  }
  if (command == "A") {
    set_if_hex(settings_.autoFireInterval, payload);
    return gun_commands::kMovementThreshold;
  }
  if (command == "AM") {
    set_if_hex(settings_.movementThreshold, payload);
    return gun_commands::kWeights;
  }
  if (command == "AW") {
    const auto fields = split_fields(payload);
    // The list is replaced as a whole, and a field that does not parse becomes 0 so that the
    // others keep their positions: "0,5,A" stores 0, 5, 10. A shorter reply keeps the old weights,
    // but the delegate is still told, as the chain ends here.
    if (fields.size() > 2) {
      settings_.accelWeights.clear();
      for (const std::string_view field : fields) settings_.accelWeights.push_back(parse_hex(field).value_or(0));
    }
    if (delegate_) delegate_->didReadWeights();
    return std::nullopt;
  }
  if (command == "GM") {
    if (is_motion_payload(payload)) lastAccel_ = eval_hex(payload);
    return std::nullopt;
  }
  if (command == "GY") {
    if (is_motion_payload(payload)) gyro_sample(payload);
    return std::nullopt;
  }
  if (command == "GX") {
    log(fmt::format("GX command: {} samples", sampleCount_));
    if (delegate_) delegate_->didCompleteCapture();
    return std::nullopt;
  }
  log(fmt::format("Unrecognised command: {}", message.command));
  return std::nullopt;
}

void GunAssembly::gyro_sample(const std::string& payload) {
  if (delegate_) delegate_->didReceiveSample(lastAccel_, eval_hex(payload));
  const auto now = clock_();
  // The first sample has no predecessor to be timed against, since lastGyroTime_ then still holds
  // the construction time.
  if (sampleCount_ > 0 && now - lastGyroTime_ > 500ms) log("WARNING: Sample rate is very slow");
  lastGyroTime_ = now;
  ++sampleCount_;
  if (sampleCount_ % 16 == 0) log(fmt::format("{} samples recorded", sampleCount_));
}

}  // namespace bk::shell
