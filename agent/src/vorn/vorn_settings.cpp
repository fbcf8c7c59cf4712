/*
 * Reads two optional entries of the parsed configuration over built-in defaults, and checks an
 * erase code against the configured digest. A bad entry never fails the load: it is logged and its
 * default stays, which for the digest means none at all.
 */
#include "vorn/vorn_settings.h"

#include <openssl/crypto.h>

#include "platform/log.h"

namespace bk::vorn {
namespace {

constexpr std::string_view kModule = "vorn::settings";

std::optional<Sha1Digest> parse_digest(std::string_view text) {
  Sha1Digest digest{};
  // Two digits per byte, so the 20 bytes of a SHA-1 need exactly 40 characters; this also keeps
  // the indexes below in range.
  if (text.size() != digest.size() * 2) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "af" gives 10 and 15, so 10 << 4 | 15 = 175.
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

}  // namespace

VornSettings vorn_settings_from(const std::optional<nlohmann::json>& config) {
  VornSettings settings;
  if (!config || !config->is_object()) return settings;
  if (const auto password = config->find("vorn_ap_password"); password != config->end()) {
    // An empty password is treated like a wrong type and leaves the factory one in place.
    if (password->is_string() && !password->get_ref<const std::string&>().empty()) {
      settings.ap_password = password->get<std::string>();
    } else {
      log::warn(kModule, "config.json: vorn_ap_password is not a text; the factory password stays");
    }
  }
  if (const auto digest = config->find("vorn_erase_digest"); digest != config->end()) {
    if (digest->is_string()) settings.erase_digest = parse_digest(digest->get_ref<const std::string&>());
    if (!settings.erase_digest) {
      log::warn(kModule, "config.json: vorn_erase_digest is not 40 hex digits; erasing stays refused");
    }
  }
  return settings;
}

bool erase_code_matches(std::string_view code, const Sha1Digest& digest) {
  // The code is hashed exactly as given, so a trailing space or newline makes it differ.
  const auto actual = sha1(std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
  return CRYPTO_memcmp(actual.data(), digest.data(), digest.size()) == 0;
}

}  // namespace bk::vorn
