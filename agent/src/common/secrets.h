// Secrets kept out of the log and away from other clients: network passwords and
// passphrases, the device's "auth" setting, proofs of possession. Every place that logs
// or shows command parameters or device messages passes them through here first, and
// sees each secret value replaced by its length ("<14 bytes>").
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bk {

// True for a member or setting name whose value is a secret ("password", "auth", ...).
[[nodiscard]] bool is_secret_name(std::string_view name);

// The value with every secret in it (at any depth) replaced by its length: the members
// with a secret name, and the "value" of an object whose "setvar", "getvar", "var" or
// "name" names a secret setting.
[[nodiscard]] nlohmann::json redact_secrets(const nlohmann::json& value);

// A device line for the log: a JSON line with its secrets replaced as above; any other
// line as it came.
[[nodiscard]] std::string redact_secrets_in_line(std::string_view line);

// The compact JSON text of the value with its secrets replaced (invalid UTF-8 replaced too).
[[nodiscard]] std::string redacted_text(const nlohmann::json& value);

// A value for a log line, redacted only when the line is written: log::debug("{}",
// Redacted{params}) costs nothing while nobody logs.
struct Redacted {
  const nlohmann::json& value;
};

}  // namespace bk

template <>
struct fmt::formatter<bk::Redacted> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const bk::Redacted& shown, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(bk::redacted_text(shown.value), ctx);
  }
};
