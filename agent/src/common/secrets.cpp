/*
 * Masks secrets in two walks: holds_secret searches without changing anything, and redact_in_place
 * then overwrites what it finds in a copy. Both decide through is_secret_name and
 * names_secret_setting, so a new kind of secret added there reaches both.
 */
#include "common/secrets.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "common/json_parse.h"

namespace bk {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 4> kSecretNames = {"psk", "auth", "pop", "proof_of_possession"};
// Names ending so are secrets too ("vorn_ap_password").
constexpr std::array<std::string_view, 2> kSecretEndings = {"password", "passphrase"};
// Members that name a setting whose value travels beside them in "value".
constexpr std::array<std::string_view, 4> kSettingNamers = {"setvar", "getvar", "var", "name"};

// A string counts its own bytes without quotes, anything else its compact JSON text: "abc" gives
// <3 bytes>, 1234 gives <4 bytes>.
std::string length_of(const json& secret) {
  const std::size_t length =
      secret.is_string() ? secret.get_ref<const std::string&>().size() : secret.dump().size();
  return fmt::format("<{} bytes>", length);
}

bool names_secret_setting(const json& object) {
  return std::ranges::any_of(kSettingNamers, [&](std::string_view namer) {
    const auto named = object.find(namer);
    return named != object.end() && named->is_string() && is_secret_name(named->get_ref<const std::string&>());
  });
}

void redact_in_place(json& value) {
  if (value.is_array()) {
    for (auto& element : value) redact_in_place(element);
    return;
  }
  if (!value.is_object()) return;
  // Settled before the loop, because "value" is secret only through a sibling: {"name": "auth",
  // "value": "x"} keeps its name and shows <1 bytes> as the value.
  const bool setting_is_secret = names_secret_setting(value);
  for (auto& [key, member] : value.items()) {
    if (is_secret_name(key) && !member.is_null()) {
      member = length_of(member);
    } else if (setting_is_secret && key == "value" && !member.is_null()) {
      member = length_of(member);
    } else {
      redact_in_place(member);
    }
  }
}

// May say true where redact_in_place changes nothing, as for a null secret, which costs only a
// copy. It must not say false where that would mask something, since callers then pass the value
// on unmasked.
bool holds_secret(const json& value) {
  if (value.is_array()) return std::ranges::any_of(value, holds_secret);
  if (!value.is_object()) return false;
  if (names_secret_setting(value)) return true;
  for (const auto& [key, member] : value.items()) {
    if (is_secret_name(key) || holds_secret(member)) return true;
  }
  return false;
}

}  // namespace

bool is_secret_name(std::string_view name) {
  std::string lower(name);
  // The parameter is unsigned because std::tolower is undefined for negative char values other
  // than EOF.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::find(kSecretNames, lower) != kSecretNames.end() ||
         std::ranges::any_of(kSecretEndings, [&](std::string_view ending) { return lower.ends_with(ending); });
}

json redact_secrets(const json& value) {
  json shown = value;
  if (holds_secret(value)) redact_in_place(shown);
  return shown;
}

std::string redacted_text(const json& value) {
  constexpr auto kReplace = json::error_handler_t::replace;
  // Most values hold none: they are not copied.
  if (!holds_secret(value)) return value.dump(-1, ' ', false, kReplace);
  return redact_secrets(value).dump(-1, ' ', false, kReplace);
}

std::string redact_secrets_in_line(std::string_view line) {
  const auto parsed = parse_json(line);
  // Such a line keeps its exact bytes; one with a secret is serialised anew and may lose its
  // spacing.
  if (!parsed || !holds_secret(*parsed)) return std::string(line);
  return redacted_text(*parsed);
}

}  // namespace bk
