/*
 * Decides from a request's Origin header whether it may go on. A missing or empty origin passes,
 * then one on the allowed list; any other is cut into scheme, host and port, and must name this
 * machine and the agent's own port. The decision reads only the policy it is given, so names and
 * addresses are as fresh as the last call that built it.
 */
#include "server/origin_policy.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "platform/broadcasting.h"

namespace bk {
namespace {

namespace ip = boost::asio::ip;

// Folds ASCII letters only, so the outcome does not depend on the locale.
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The address an interface or a URL host names; a "%zone" suffix is not part of it.
std::optional<ip::address> address_of(std::string_view text) {
  text = text.substr(0, text.find('%'));
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool is_loopback(const ip::address& address) {
  if (address.is_loopback()) return true;
  // An IPv4 loopback address written as IPv6 ([::ffff:7f00:1]).
  return address.is_v6() && address.to_v6().is_v4_mapped() &&
         ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback();
}

bool names_this_machine(std::string_view host, const OriginPolicy& policy) {
  if (same_text_ignoring_case(host, "localhost")) return true;
  // A bracketed host is an IPv6 literal; anything else that parses is an IPv4 one.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  const std::string_view literal = bracketed ? host.substr(1, host.size() - 2) : host;
  // A host that parses in its proper form is settled by address alone and is not tried against
  // host_names. Parsed values are compared, so different spellings of one IPv6 address match.
  if (const auto address = address_of(literal); address && address->is_v6() == bracketed) {
    if (is_loopback(*address)) return true;
    return std::ranges::any_of(policy.addresses, [&](const std::string& own) {
      const auto own_address = address_of(own);
      return own_address && *own_address == *address;
    });
  }
  if (bracketed) return false;
  return std::ranges::any_of(policy.host_names, [&](const std::string& name) {
    return !name.empty() && same_text_ignoring_case(host, name);
  });
}

}  // namespace

bool origin_allowed(std::optional<std::string_view> origin, const OriginPolicy& policy) {
  if (!origin || origin->empty()) return true;
  if (std::ranges::find(policy.allowed, *origin) != policy.allowed.end()) return true;

  constexpr std::string_view kScheme = "http://";
  if (origin->size() < kScheme.size() ||
      !same_text_ignoring_case(origin->substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  const std::string_view authority = origin->substr(kScheme.size());
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  // The port follows the last colon outside an IPv6 literal's brackets.
  const auto closing_bracket = authority.rfind(']');
  // In "[::1]:8080" the bracket is at 4 and the colon at 5, so a port follows; in "[::1]" the last
  // colon, at 2, is part of the address.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos ||
      (closing_bracket != std::string_view::npos && colon < closing_bracket)) {
    return false;  // no port: 80, never the agent's own
  }
  const std::string_view port_text = authority.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be digits: "8080x" parses as 8080 but stops before the end and is refused.
  if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() ||
      port != policy.own_port) {
    return false;
  }
  return names_this_machine(authority.substr(0, colon), policy);
}

OriginPolicy local_origin_policy(std::uint16_t own_port, std::vector<std::string> allowed) {
  OriginPolicy policy;
  policy.own_port = own_port;
  policy.allowed = std::move(allowed);
  // The zeroed last byte is never offered to gethostname(), so a cut-off name still ends in a
  // null.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    policy.host_names.emplace_back(name);
  }
  for (const auto& interface : broadcasting::list_interfaces()) {
    policy.addresses.push_back(interface.address);
  }
  return policy;
}

}  // namespace bk
