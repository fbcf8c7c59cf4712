// Which origins config.json adds to the agent's own pages.
#include "lib/allowed_origins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Strings keep their order and entries of other types are skipped one by one: of the second case's
// five entries, two remain. A value that is not a list, a missing key or a root that is not an
// object gives an empty list, not an error.
TEST(AllowedOrigins, StringsOfTheListOnly) {
  const struct {
    const char* config;
    std::vector<std::string> origins;
  } cases[] = {
      {R"({"allowed_origins":["http://example.test:8080","https://b.test"]})",
       {"http://example.test:8080", "https://b.test"}},
      {R"({"allowed_origins":["http://a.test:1", 7, null, {"x":1}, "http://b.test:2"]})",
       {"http://a.test:1", "http://b.test:2"}},
      {R"({"allowed_origins":"http://a.test:1"})", {}},
      {R"({"allowed_origins":[]})", {}},
      {R"({"extra_ports":["/dev/ttyACM0"]})", {}},
      {R"(["http://a.test:1"])", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(bk::allowed_origins_from(nlohmann::json::parse(c.config)), c.origins);
  }
}

}  // namespace
