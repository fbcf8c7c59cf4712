// Secrets replaced by their length wherever they stand; everything else left as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/secrets.h"

namespace bk {
namespace {

using nlohmann::json;

TEST(Secrets, EachSecretIsReplacedByItsLengthAndNothingElseChanges) {
  struct Case {
    json given;
    json shown;
  };
  const std::vector<Case> cases = {
      {{{"cmd", "simprovision"}, {"ssid", "Range"}, {"password", "hunter22"}},
       {{"cmd", "simprovision"}, {"ssid", "Range"}, {"password", "<8 bytes>"}}},
      {{{"cmd", "vorn"}, {"setvar", "auth"}, {"value", "abc"}}, {{"cmd", "vorn"}, {"setvar", "auth"}, {"value", "<3 bytes>"}}},
      {{{"cmd", "vorn"}, {"setvar", "ssid"}, {"value", "abc"}}, {{"cmd", "vorn"}, {"setvar", "ssid"}, {"value", "abc"}}},
      {{{"var", "AUTH"}, {"value", "x"}}, {{"var", "AUTH"}, {"value", "<1 bytes>"}}},
      {{{"auth", "abcd"}}, {{"auth", "<4 bytes>"}}},
      {{{"Passphrase", "12345"}}, {{"Passphrase", "<5 bytes>"}}},
      {{{"vorn_ap_password", "12"}}, {{"vorn_ap_password", "<2 bytes>"}}},
      {{{"pop", "p0p"}, {"proof_of_possession", "xy"}}, {{"pop", "<3 bytes>"}, {"proof_of_possession", "<2 bytes>"}}},
      // At any depth, in arrays too; a non-text secret by the length of its JSON text.
      {{{"event", {{"list", json::array({{{"psk", "abcdef"}}})}}}}, {{"event", {{"list", json::array({{{"psk", "<6 bytes>"}}})}}}}},
      {{{"password", 123456}}, {{"password", "<6 bytes>"}}},
      // Null says there is none: kept, so the log shows that.
      {{{"password", nullptr}}, {{"password", nullptr}}},
      {json::array({"password", "auth"}), json::array({"password", "auth"})},
      {"password", "password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    EXPECT_EQ(redact_secrets(c.given), c.shown);
    EXPECT_EQ(redacted_text(c.given), c.shown.dump());
    EXPECT_EQ(fmt::format("{}", Redacted{c.given}), c.shown.dump());
  }
}

TEST(Secrets, DeviceLinesAreRedactedWhenTheyAreJsonAndKeptOtherwise) {
  EXPECT_EQ(redact_secrets_in_line(R"({"var":"auth","value":"hunter22"})" "\n"),
            R"({"value":"<8 bytes>","var":"auth"})");
  // Without a secret the line stays exactly as it came.
  EXPECT_EQ(redact_secrets_in_line(R"({ "var" : "ssid", "value":"Range" })"), R"({ "var" : "ssid", "value":"Range" })");
  EXPECT_EQ(redact_secrets_in_line("{garbage"), "{garbage");
}

}  // namespace
}  // namespace bk
