// The origin rule both servers apply to browsers: the agent's own pages and the listed
// origins pass, every other site is refused, clients without an Origin pass.
#include "server/origin_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using bk::origin_allowed;
using bk::OriginPolicy;

OriginPolicy machine() {
  OriginPolicy policy;
  policy.own_port = 11711;
  policy.host_names = {"Shooting-Range"};
  policy.addresses = {"127.0.0.1", "10.1.2.3", "fe80::1%eth0", "2001:db8::7"};
  policy.allowed = {"http://example.test:8080", "https://console.example.test"};
  return policy;
}

TEST(OriginPolicy, OwnPagesAndListedOriginsPassOthersAreRefused) {
  const struct {
    std::optional<std::string> origin;
    bool allowed;
  } cases[] = {
      // Not a browser.
      {std::nullopt, true},
      {"", true},
      // The agent's own pages, however the machine is named.
      {"http://localhost:11711", true},
      {"http://LocalHost:11711", true},
      {"HTTP://localhost:11711", true},
      {"http://127.0.0.1:11711", true},
      {"http://127.45.6.7:11711", true},
      {"http://[::1]:11711", true},
      {"http://[::ffff:7f00:1]:11711", true},
      {"http://shooting-range:11711", true},
      {"http://10.1.2.3:11711", true},
      {"http://[fe80::1]:11711", true},
      {"http://[2001:db8:0::7]:11711", true},
      // Listed, matched exactly.
      {"http://example.test:8080", true},
      {"https://console.example.test", true},
      {"http://example.test:8081", false},
      {"http://example.test", false},
      {"http://example.test:8080/", false},
      // Another port, scheme or site.
      {"http://localhost:8000", false},
      {"http://127.0.0.1:11772", false},
      {"http://localhost", false},
      {"https://localhost:11711", false},
      {"ws://localhost:11711", false},
      {"http://evil.example:11711", false},
      {"http://localhost.evil.example:11711", false},
      {"http://shooting-range.evil.example:11711", false},
      {"http://10.1.2.4:11711", false},
      {"http://128.0.0.1:11711", false},
      {"http://[2001:db8::8]:11711", false},
      {"null", false},
      {"file://", false},
      // Malformed.
      {"http://localhost:", false},
      {"http://localhost:11711x", false},
      {"http://localhost:+11711", false},
      {"http://localhost:711711", false},
      {"http://:11711", false},
      {"http://user@localhost:11711", false},
      {"http://localhost:11711/page", false},
      {"http://[::1:11711", false},
      {"http://::1:11711", false},
      {"http://[127.0.0.1]:11711", false},
      {"http://[localhost]:11711", false},
  };
  const OriginPolicy policy = machine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(no Origin)"));
    // The view points into the table's string, which outlives the call. An absent origin stays
    // absent instead of turning into an empty one.
    const std::optional<std::string_view> origin =
        c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt;
    EXPECT_EQ(origin_allowed(origin, policy), c.allowed);
  }
}

TEST(OriginPolicy, OwnPortComesFromThePolicy) {
  OriginPolicy policy = machine();
  // Only the port changes, so the refusal of 11711 below shows that the own port is neither fixed
  // in the rule nor accepted in addition.
  policy.own_port = 8000;
  EXPECT_TRUE(origin_allowed("http://localhost:8000", policy));
  EXPECT_FALSE(origin_allowed("http://localhost:11711", policy));
}

TEST(OriginPolicy, LocalPolicyKnowsLoopbackAndTheListedOrigins) {
  const auto policy = bk::local_origin_policy(11711, {"http://example.test:8080"});
  EXPECT_EQ(policy.own_port, 11711);
  EXPECT_TRUE(origin_allowed("http://127.0.0.1:11711", policy));
  EXPECT_TRUE(origin_allowed("http://example.test:8080", policy));
  // Listing an origin admits that exact host and port. It does not make example.test one of the
  // machine's own names, so the own port does not help it.
  EXPECT_FALSE(origin_allowed("http://example.test:11711", policy));
}

}  // namespace
