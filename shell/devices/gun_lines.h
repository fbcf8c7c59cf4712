// Splits the gun adapter's notification bytes into messages: an optional line feed, a
// command word, "-", a payload and a carriage return (normally with a line feed after
// it). Bytes of an unfinished message wait for the next notification.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bk::shell {

struct GunMessage {
  std::string command;
  std::string payload;
  bool operator==(const GunMessage&) const = default;
};

class GunLineBuffer {
 public:
  void add(std::span<const std::uint8_t> bytes);
  // Takes out every complete message, in order. Messages without a command ("-"
  // missing, or the carriage return in the first two bytes) are dropped.
  [[nodiscard]] std::vector<GunMessage> take();

  // What has been received and not yet consumed.
  [[nodiscard]] const std::string& pending() const { return buffer_; }

 private:
  std::string buffer_;
};

}  // namespace bk::shell
